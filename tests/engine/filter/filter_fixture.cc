/*
 * Implements FilterTest. The constructor sets the fake clock, creates the log directory and builds
 * an engine on the temporary root. StartFilter then builds the filter on that engine. UrlMap
 * recompiles the lists, fills the fake's server variables and sends one URL-map notification.
 * PageBody and PageResponse rebuild the exact bytes a page should be sent as, so tests compare
 * whole answers. AttackLogEntries and DebugLog read the files named for the fake clock's current
 * time.
 */
#include "tests/engine/filter/filter_fixture.h"

#include <cstdarg>

#include "engine/core/log_files.h"
#include "tests/support/attack_log_entries.h"

namespace varnguard::testing {

FilterTest::FilterTest() {
  // Log files are deleted by their real age when the engine loads, so the
  // clock starts at the real time.
  env_.now = std::time(nullptr);
  std::filesystem::create_directories(root_ / "log");
  engine_ = std::make_unique<Engine>(root_.path(), &env_);
}

void FilterTest::StartFilter() { filter_ = std::make_unique<CVarnguardFilter>(*engine_); }

// SERVER_NAME and HTTP_HOST both carry the host. The two optional headers are set only when given,
// so an absent one stays absent rather than empty.
void FilterTest::Describe(const TestRequest& request, FakeFilterContext* fake) {
  fake->variables["REQUEST_METHOD"] = request.method;
  fake->variables["SERVER_NAME"] = request.host;
  fake->variables["HTTP_HOST"] = request.host;
  fake->variables["PATH_INFO"] = request.path;
  fake->variables["URL"] = request.path;
  fake->variables["QUERY_STRING"] = request.query;
  fake->variables["REMOTE_ADDR"] = request.client;
  fake->variables["LOCAL_ADDR"] = request.server;
  fake->variables["SCRIPT_TRANSLATED"] =
      request.physical.empty() ? "/srv/www" + request.path : request.physical;
  if (request.forwarded_for) fake->variables["HTTP_X_FORWARDED_FOR"] = *request.forwarded_for;
  if (request.cookie) fake->variables["HTTP_COOKIE"] = *request.cookie;
}

DWORD FilterTest::UrlMap(const TestRequest& request, FakeFilterContext* fake) {
  engine_->CompileLists();  // the tests change lists after the load
  Describe(request, fake);
  // Computed the same way as in Describe, so the notification's physical path and
  // SCRIPT_TRANSLATED agree.
  const std::string physical =
      request.physical.empty() ? "/srv/www" + request.path : request.physical;
  return filter_->HttpFilterProc(fake->pfc(), SF_NOTIFY_URL_MAP,
                                 fake->url_map(request.path, physical));
}

std::string FilterTest::PageBody(int number, ...) {
  const std::string format = vgdGetRes2(*engine_, number);
  // A page sent as stored is no format: the login page's script holds "%".
  if (PageSentUnformatted(number)) return format;
  char buffer[kPageBufferSize];
  std::va_list args;
  va_start(args, number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::vsnprintf(buffer, sizeof(buffer), format.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
  // vsnprintf returns the length it would have written, so a longer result is cut to the buffer
  // size minus one, dropping the terminator.
  return std::string(buffer, std::min<std::size_t>(length, sizeof(buffer) - 1));
}

std::string FilterTest::PageResponse(const std::string& body) {
  return std::string("HTTP/1.1 ") + kPageStatus + "\r\n" + kPageHeaders + body;
}

std::vector<std::string> FilterTest::AttackLogEntries() {
  return testing::AttackLogEntries(root_ / "log" / AttackLogFileName(env_.now));
}

// Like the attack log, the debug log's file name comes from env_.now, so moving the clock moves to
// another file.
std::string FilterTest::DebugLog() { return ReadFile(root_ / "log" / DebugLogFileName(env_.now)); }

}  // namespace varnguard::testing
