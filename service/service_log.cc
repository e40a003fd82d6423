/*
 * Both entry points go through SvcLog, which captures errno first, builds the text with
 * FormatServiceLogText and restores errno after reporting, so logging leaves the caller's error
 * value as it found it.
 */
#include "service/service_log.h"

#include <cerrno>
#include <vector>

namespace varnguard::service {
namespace {

void SvcLog(platform::Env* env, platform::EventType type, std::string_view text) {
  // Read before any allocation or call that could overwrite it.
  const int error = errno;
  const std::string formatted = FormatServiceLogText(text, error);
  const std::vector<std::string_view> texts = {kServiceName, formatted};
  env->ReportEvent({kServiceName, type, kServiceEventId, texts});
  errno = error;
}

}  // namespace

std::string FormatServiceLogText(std::string_view text, int error) {
  std::string formatted(text);
  formatted += "; GetLastError() = ";
  formatted += std::to_string(error);
  // For example ("x", 2) gives "x; GetLastError() = 2"; only texts over 1023 bytes are cut.
  if (formatted.size() > kMaxLogTextLength) formatted.resize(kMaxLogTextLength);
  return formatted;
}

void SvcLogError(platform::Env* env, std::string_view text) {
  SvcLog(env, platform::EventType::kError, text);
}

void SvcLogInfo(platform::Env* env, std::string_view text) {
  SvcLog(env, platform::EventType::kInformation, text);
}

}  // namespace varnguard::service
