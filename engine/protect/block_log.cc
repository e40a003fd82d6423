/*
 * Writes each blocked request as one JSON line to a file in the engine's log directory, and
 * renames the file to a ".1" name when appending would pass a size cap. BlockLogLine builds the
 * line: a UTC stamp, then eight fields, each converted to UTF-8, cut and escaped.
 * AppendToCappedFile locks the file, checks it is still the file at the path, then rotates or
 * appends. WriteBlockLog joins the two when blocklog is 1 and reports a failed write to the event
 * log.
 */
#include "engine/protect/block_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/code_page.h"
#include "platform/file_descriptor.h"

namespace varnguard::protect {
namespace {

// `text` as the body of a JSON string: UTF-8, cut, escaped.
void AppendJsonString(std::string_view text, std::string* out) {
  // Text that is not valid UTF-8 is read as ANSI code-page text and converted.
  std::string utf8 = platform::IsValidUtf8(text) ? std::string(text) : platform::AnsiToUtf8(text);
  bool cut = false;
  if (utf8.size() > kBlockLogFieldBytes) {
    std::size_t end = kBlockLogFieldBytes;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    utf8.resize(end);
    cut = true;
  }
  out->push_back('"');
  static const char kHex[] = "0123456789abcdef";
  for (char c : utf8) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F || c == '<' || c == '>' || c == '&') {
          *out += "\\u00";
          out->push_back(kHex[u >> 4]);
          out->push_back(kHex[u & 15]);
        } else {
          out->push_back(c);
        }
    }
  }
  // The "..." goes inside the quotes and marks a value that was cut.
  if (cut) *out += "...";
  out->push_back('"');
}

}  // namespace

std::string BlockLogLine(const BlockRecord& record, std::int64_t time) {
  char stamp[32] = "";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  // If gmtime_r fails, the stamp stays empty and "time" is written as "".
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = "{\"time\":\"";
  line += stamp;
  line += '"';
  const auto field = [&](const char* name, std::string_view value) {
    line += ",\"";
    line += name;
    line += "\":";
    AppendJsonString(value, &line);
  };
  field("client", record.client);
  field("host", record.host);
  field("method", record.method);
  field("url", record.url);
  field("check", record.check);
  field("rule", record.rule);
  field("location", record.location);
  field("excerpt", record.excerpt);
  line += "}\n";
  return line;
}

bool AppendToCappedFile(const std::filesystem::path& path, std::string_view text,
                        std::uint64_t cap_bytes) {
  std::filesystem::path rotated = path;
  rotated += ".1";
  // Each round either writes or finds the file moved on (by this writer or
  // another); a few rounds cover any number of writers racing for one move.
  for (int round = 0; round < 8; ++round) {
    const platform::FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (fd.get() < 0) return false;
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return false;
    struct stat opened{};
    struct stat named{};
    if (::fstat(fd.get(), &opened) != 0) return false;
    // A different inode or device means another writer renamed the file while this one waited for
    // the lock. The loop then reopens the path.
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
      continue;  // moved on while this writer waited for the lock
    }
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    // A file with size 0 always takes the line, so a line longer than the cap cannot force endless
    // renaming. With a cap of 100, a size of 90 and a 20-byte line, the file is rotated first.
    if (cap_bytes > 0 && size > 0 && size + text.size() > cap_bytes) {
      // rename replaces any earlier ".1" file, so only one old file is kept.
      if (::rename(path.c_str(), rotated.c_str()) != 0) return false;
      continue;  // the next round starts the new file
    }
    return platform::WriteAll(fd.get(), text);
  }
  // Eight rounds that never got to write give false.
  return false;
}

void WriteBlockLog(Engine& engine, const BlockRecord& record) {
  if (engine.settings().blocklog != 1) return;
  const std::string line = BlockLogLine(record, engine.env().NowSeconds());
  const std::filesystem::path path = engine.log_dir() / std::string(kBlockLogName);
  // blocklogmax is in MiB, so 5 gives a cap of 5242880 bytes. A value of 0 gives a cap of 0, and
  // the file is never rotated.
  const auto cap = static_cast<std::uint64_t>(engine.settings().blocklogmax) << 20;
  if (!AppendToCappedFile(path, line, cap)) {
    engine.vgdwriteeventlog({"WriteBlockLog err", path.string(), ""}, platform::EventType::kError,
                            kEventLogWriter);
  }
}

}  // namespace varnguard::protect
