#include "engine/protect/block_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/code_page.h"

namespace varnguard::protect {
namespace {

std::mutex g_block_log_mutex;

// `text` as the body of a JSON string: UTF-8, cut, escaped.
void AppendJsonString(std::string_view text, std::string* out) {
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
  if (cut) *out += "...";
  out->push_back('"');
}

}  // namespace

std::string BlockLogLine(const BlockRecord& record, std::int64_t time) {
  char stamp[32] = "";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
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

void WriteBlockLog(Engine& engine, const BlockRecord& record) {
  if (engine.settings().blocklog != 1) return;
  const std::string line = BlockLogLine(record, engine.env().NowSeconds());
  const std::filesystem::path path = engine.log_dir() / std::string(kBlockLogName);
  bool written = false;
  {
    std::lock_guard lock(g_block_log_mutex);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      written = done == line.size();
      ::close(fd);
    }
  }
  if (!written) {
    engine.vgdwriteeventlog({"WriteBlockLog err", path.string(), ""}, platform::EventType::kError,
                            kEventLogWriter);
  }
}

}  // namespace varnguard::protect
