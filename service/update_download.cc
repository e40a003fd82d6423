/*
 * Carries out the download command. UpdateDownloader::Run fetches the update server's file list,
 * then each listed file into the install root, replies over the channel and runs the restart
 * command. All fetches of one command share one deadline and go through Fetch, which retries and
 * stops once cancelled. Entries are screened by IsBareName and IsProtectedEntry and URL parts
 * escaped with EscapeUrlPart; download_mutex_ lets one command run at a time.
 */
#include "service/update_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "common/ascii.h"
#include "platform/install_root.h"
#include "service/service_log.h"
#include "service/service_texts.h"

namespace varnguard::service {
namespace {

// Lines shorter than this after trimming are skipped by ParseFileList, so "a.b" never becomes an
// entry.
constexpr std::size_t kShortestEntry = 4;

// Programs and libraries of the package, and the service's own files.
constexpr std::array<std::string_view, 8> kProtectedNames = {
    "Varnguard.so",   "VarnguardSer", "vgdhost",          "vgdIIsCmd",
    "VarnguardSetup", "PassWord.txt", "VarnguardSer.ini", "filelist.txt",
};

// "*.so" and versioned "*.so.1.2".
bool IsSharedLibraryName(std::string_view name) {
  const std::string lower = AsciiLower(name);
  // Each ".so" is tried from the right: "libx.so.1.2" has tail ".1.2", all digits and dots
  // starting with '.', so it matches; "a.so1" has tail "1" and does not.
  std::size_t pos = lower.rfind(".so");
  while (pos != std::string::npos) {
    const std::string_view tail = std::string_view(lower).substr(pos + 3);
    if (tail.find_first_not_of("0123456789.") == std::string_view::npos &&
        (tail.empty() || tail.front() == '.')) {
      // A name that is only ".so" or ".so.1" has nothing before the suffix and is not counted.
      return pos > 0;
    }
    if (pos == 0) break;
    // Moves on to the next earlier ".so"; the loop ends once position 0 has been tried.
    pos = lower.rfind(".so", pos - 1);
  }
  return false;
}

bool IsControlByte(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// `text` with every byte for which `encode` holds written as %HH.
template <typename Predicate>
std::string PercentEncode(std::string_view text, Predicate encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (encode(c)) {
      const unsigned char byte = static_cast<unsigned char>(c);
      out.push_back('%');
      // High nibble, then low nibble: byte 0x0A becomes "%0A".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The entry as the reply names it.  An entry holding a separator would put
// fields of the update server's choosing (a code of 1000) into the reply, and
// a zero byte would end it early for a reader of C strings: such an entry,
// or one with any control byte, is named with those bytes and '%'
// percent-encoded.  Any other entry is named as it is.
std::string EchoedEntry(std::string_view entry) {
  const auto unsafe = [](char c) { return c == '$' || IsControlByte(c); };
  if (std::none_of(entry.begin(), entry.end(), unsafe)) return std::string(entry);
  // '%' is encoded only on this path, so an entry echoed unchanged held no '$' or control byte,
  // and an encoded one decodes back exactly.
  return PercentEncode(entry, [&](char c) { return unsafe(c) || c == '%'; });
}

std::string FileUrlReply(std::string_view entry) {
  return Reply("download", EchoedEntry(entry), "1123");
}

}  // namespace

std::string MakeRandQuery(std::int64_t now) {
  std::uint32_t state = static_cast<std::uint32_t>(now);
  std::string query;
  for (int i = 0; i < 3; ++i) {
    // A linear congruential step modulo 2^32; bits 16..30 give each number 0..32767. The seed is
    // the current second, so calls within one second yield the same query.
    state = state * 214013u + 2531011u;
    query += std::to_string((state >> 16) & 0x7fff);
  }
  return query;
}

std::vector<std::string> ParseFileList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' is still taken.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = TrimAsciiWhiteSpace(line);
    if (line.size() >= kShortestEntry) entries.emplace_back(line);
  }
  return entries;
}

bool IsBareName(std::string_view entry) {
  for (const char c : entry) {
    // Separators, colons, the reply separator '$' and control bytes rule an entry out; the empty
    // entry is refused too.
    if (c == '\\' || c == '/' || c == ':' || c == '$' || IsControlByte(c)) return false;
  }
  return !entry.empty();
}

bool IsProtectedEntry(const std::filesystem::path& root, std::string_view entry) {
  for (std::string_view name : kProtectedNames) {
    // Compared ignoring ASCII case, so "vgdhost" and "VGDHOST" are both protected.
    if (EqualsIgnoreAsciiCase(entry, name)) return true;
  }
  if (IsSharedLibraryName(entry)) return true;
  struct stat st;
  const std::filesystem::path existing = platform::FindInFolder(root, entry);
  // stat follows links, so an entry naming a link to an executable regular file is protected too;
  // any execute bit counts.
  return stat(existing.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string EscapeUrlPart(std::string_view part) {
  // Everything but letters, digits and -._~ is encoded: "a b/c" gives "a%20b%2Fc".
  return PercentEncode(part, [](char c) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    return !unreserved;
  });
}

UpdateDownloader::UpdateDownloader(platform::Env* env, std::filesystem::path root,
                                   std::string update_host, std::string restart_command,
                                   std::chrono::milliseconds time_limit,
                                   platform::UrlFetcher* fetcher, platform::ProcessRunner* runner)
    : env_(env),
      root_(std::move(root)),
      update_host_(std::move(update_host)),
      restart_command_(std::move(restart_command)),
      time_limit_(time_limit),
      fetcher_(fetcher),
      runner_(runner) {}

bool UpdateDownloader::Fetch(const std::string& url, const std::filesystem::path& target,
                             platform::UrlFetcher::Clock::time_point deadline) {
  // Without an update host there is no URL to ask.
  if (update_host_.empty()) return false;
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    // Past the deadline, or once cancelled, an attempt fails without asking.
    if (cancelled_.load() || platform::UrlFetcher::Clock::now() >= deadline) return false;
    // A failed attempt is retried, up to kFetchAttempts in all, against the same deadline.
    if (fetcher_->FetchToFile(url, target, deadline)) return true;
  }
  return false;
}

void UpdateDownloader::Cancel() {
  // The flag stops attempts not yet begun; the fetcher is told as well.
  cancelled_.store(true);
  fetcher_->Cancel();
}

ConnectionAction UpdateDownloader::Run(const MsgFields& fields, ReplyChannel* channel) {
  // Held through the whole command, restart included, so a second download waits for this one.
  std::lock_guard<std::mutex> lock(download_mutex_);
  // One deadline for the list and every file together.
  const platform::UrlFetcher::Clock::time_point deadline =
      platform::UrlFetcher::Clock::now() + time_limit_;
  const std::string query = MakeRandQuery(env_->NowSeconds());
  const std::string base = "http://" + update_host_ + "/varnguard/userfiles/";

  const std::filesystem::path list_path = platform::FindInFolder(root_, kFileListName);
  // The list is written to filelist.txt in the install root before it is read.
  if (!Fetch(base + "def/filelist.txt?" + query, list_path, deadline)) {
    SvcLogError(env_, "download - get filelist.txt err");
    channel->Send(Reply("download", "NULL", "1121"));
    return ConnectionAction::kClose;
  }
  SvcLogInfo(env_, "download - get filelist.txt ok");

  std::ifstream in(list_path, std::ios::binary);
  if (!in) {
    SvcLogError(env_, "download - open filelist.txt err");
    channel->Send(Reply("download", "NULL", "1122"));
    return ConnectionAction::kClose;
  }
  std::ostringstream list;
  list << in.rdbuf();
  in.close();

  // at() throws std::out_of_range when fields has fewer than five entries; fields 3 and 4 pick the
  // file prefix, giving "<base>A_B_<entry>".
  const std::string prefix =
      base + EscapeUrlPart(fields.at(3)) + "_" + EscapeUrlPart(fields.at(4)) + "_";
  for (const std::string& entry : ParseFileList(list.str())) {
    // Short-circuit: a rejected entry is never fetched and fails the command just as a failed
    // fetch does.
    const bool fetched = IsBareName(entry) && !IsProtectedEntry(root_, entry) &&
                         Fetch(prefix + EscapeUrlPart(entry) + "?" + query,
                               platform::FindInFolder(root_, entry), deadline);
    if (!fetched) {
      SvcLogError(env_, "file " + entry + " download err");
      // Files fetched before this one stay written; the reply names the failing entry with code
      // 1123.
      channel->Send(FileUrlReply(entry));
      return ConnectionAction::kClose;
    }
  }

  // The success reply goes out before the restart, so the restart's outcome reaches only the event
  // log.
  channel->Send(Reply("download", "NULL", "1000"));
  if (RunIisReset()) {
    SvcLogInfo(env_, texts::kRestartDone);
  } else {
    SvcLogError(env_, texts::kRestartFailed);
  }
  // Only a completed download keeps the connection; each failure closes it.
  return ConnectionAction::kKeepOpen;
}

bool UpdateDownloader::RunIisReset() {
  // The command line is split into words and run without a shell.
  return runner_->RunAndWait(platform::SplitCommandLine(restart_command_));
}

}  // namespace varnguard::service
