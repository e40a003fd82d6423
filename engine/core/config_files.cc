// Reading the rule files and page texts of the install root.
#include <string>
#include <unordered_set>

#include "engine/core/engine.h"
#include "engine/core/text.h"
#include "platform/exclusive_file.h"

namespace varnguard {
namespace {

using platform::EventType;
using platform::ExclusiveFile;
using platform::FileCause;

// With these two values a file that another program holds is tried 51 times, with 50 waits of 100
// ms between the tries, so a read gives up after about five seconds.
constexpr int kSharingRetries = 50;
constexpr int kSharingWaitMs = 100;

struct OpenOutcome {
  ExclusiveFile file;
  FileCause cause = FileCause::kNone;
  // On giving up this is 51. After any other failure it counts the sharing violations that came
  // before it.
  int sharing_failures = 0;  // "nopentime" of the cause text
};

// Opens `path` for reading with exclusive sharing.  While another holder has
// the file, waits 100 ms and tries again; the 51st sharing violation gives up.
OpenOutcome OpenConfigFile(const std::filesystem::path& path, platform::Env& env) {
  OpenOutcome outcome;
  for (;;) {
    outcome.file = ExclusiveFile::Open(path, ExclusiveFile::Mode::kRead, &outcome.cause);
    // Only a sharing violation is retried. A missing file, a denied access or any other cause
    // returns at once, without a wait.
    if (outcome.file || outcome.cause != FileCause::kSharingViolation) return outcome;
    if (++outcome.sharing_failures > kSharingRetries) return outcome;
    env.SleepForMilliseconds(kSharingWaitMs);
  }
}

// Reports a failed open: `what` names the routine.
void ReportOpenFailure(Engine& engine, std::string_view what, const std::filesystem::path& path,
                       const OpenOutcome& outcome) {
  const std::string cause =
      Format("m_cause = %d,m_strFileName = %s,nopentime = %d", static_cast<int>(outcome.cause),
             path.c_str(), outcome.sharing_failures);
  // The open loop ends on a sharing violation only after the count has passed kSharingRetries, so
  // this text always fits that case.
  if (outcome.cause == FileCause::kSharingViolation) {
    engine.vgdwriteeventlog({what, "CFileException::sharingViolation > 50", cause},
                            EventType::kError, kEventEngine);
  } else {
    engine.vgdwriteeventlog({what, cause, ""}, EventType::kError, kEventEngine);
  }
}

// Calls `line_fn` with each line of `text`, without its line end ("\n" or
// "\r\n"); a last line without a line end counts too.
template <typename LineFn>
void ForEachLine(std::string_view text, LineFn line_fn) {
  // An empty text calls `line_fn` for nothing. A text that ends in "\n" gives no empty last line,
  // because the loop stops once the text is used up. `line_fn` returning false stops the walk.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The "\r" is dropped only in front of a "\n". A lone "\r" at the very end of the text stays
    // in the last line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line_fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Why an open failed, for the load report.
std::string CauseText(FileCause cause) {
  switch (cause) {
    case FileCause::kFileNotFound: return "missing";
    case FileCause::kAccessDenied: return "permission denied";
    case FileCause::kSharingViolation: return "held open by another program";
    case FileCause::kBadPath: return "bad path";
    case FileCause::kTooManyOpenFiles: return "too many open files";
    // Causes without a text of their own are reported by their number.
    default: return "cause " + std::to_string(static_cast<int>(cause));
  }
}

}  // namespace

int Engine::ReadConfigFile(const std::filesystem::path& path, int file_type) {
  // The lock is held through the open retries, so another configuration read can wait up to five
  // seconds behind this one.
  std::lock_guard<std::mutex> lock(ConfigFileMutex);
  OpenOutcome opened = OpenConfigFile(path, *env_);
  if (!opened.file) {
    ReportOpenFailure(*this, "Varnguard - ReadConfigFile() Err", path, opened);
    AddLoadProblem(false, path.string() + " cannot be read (" + CauseText(opened.cause) +
                              "): its list is empty");
    return 0;
  }
  std::string text;
  const bool read_whole = opened.file.ReadToEnd(&text);
  if (!read_whole) {
    // Lines read before the failure count; a cut-off last line does not.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }

  RuleList* list = lists_.ListForFileType(file_type);
  // Seeding the set with the entries already listed makes a second run of the start-up routine, or
  // a repeated line, add nothing. The first occurrence keeps its place in the list.
  std::unordered_set<std::string> present;
  if (list != nullptr) present.insert(list->begin(), list->end());
  bool bad_type = false;
  ForEachLine(text, [&](std::string_view line) {
    std::string entry = NormalizeRuleLine(UpToNul(line));
    // Lines that IsRuleEntry rejects are skipped and do not end the walk.
    if (!IsRuleEntry(entry)) return true;
    // An unknown file type stops the walk at its first entry line. A file with no entries never
    // reports the bad type.
    if (list == nullptr) {
      bad_type = true;
      return false;
    }
    if (present.insert(entry).second) list->push_back(std::move(entry));
    return true;
  });

  if (bad_type) {
    vgdwriteeventlog({"Varnguard - ReadConfigFile - intfileytpe Err", path.c_str(), ""},
                     EventType::kError, kEventEngine);
  }
  if (!read_whole) {
    vgdwriteeventlog({"Varnguard - ReadConfigFile() catch(...) err", path.c_str(), ""},
                     EventType::kError, kEventEngine);
    AddLoadProblem(false, path.string() + " could not be read to its end");
  }
  // The result is 0 on every path; failures show only in the event log and the load problems.
  return 0;
}

std::string Engine::vgdReadTxtFile(const std::filesystem::path& path) {
  // This information entry is written before ConfigFileMutex is taken.
  vgdwriteeventlog({"Varnguard - vgdReadTxtFile()...", path.c_str(), ""}, EventType::kInformation,
                   kEventEngine);
  std::lock_guard<std::mutex> lock(ConfigFileMutex);
  OpenOutcome opened = OpenConfigFile(path, *env_);
  if (!opened.file) {
    ReportOpenFailure(*this, "Varnguard - vgdReadTxtFile() Err", path, opened);
    AddLoadProblem(false, path.string() + " cannot be read (" + CauseText(opened.cause) +
                              "): its text is \"err\"");
    return "err";
  }
  std::string raw;
  if (!opened.file.ReadToEnd(&raw)) {
    vgdwriteeventlog({"Varnguard - vgdReadTxtFile() catch(...) err", path.c_str(), ""},
                     EventType::kError, kEventEngine);
    AddLoadProblem(false, path.string() + " could not be read: its text is \"err\"");
    return "err";
  }
  std::string text;
  // The extra sixteenth is only an estimate of the room that the added CRs take; the string grows
  // past it when needed.
  text.reserve(raw.size() + raw.size() / 16);
  // Every line, the last included, gets "\r\n". Example: "a\nb" becomes "a\r\nb\r\n", and a text
  // that already uses "\r\n" comes out unchanged.
  ForEachLine(raw, [&](std::string_view line) {
    text.append(line);
    text.append("\r\n");
    return true;
  });
  vgdwriteeventlog({"Varnguard - vgdReadTxtFile() OK", path.c_str(), ""}, EventType::kInformation,
                   kEventEngine);
  return text;
}

}  // namespace varnguard
