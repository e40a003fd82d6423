/*
 * Turns version information into the window's version codes. ServerVersionQuery reports NT 5.2
 * when its metabase path is a regular file and a zeroed record otherwise, which WinVerFor maps to
 * code 1. chkWin passes a query's answer through WinVerFor.
 */
#include "setup/win_ver.h"

#include <system_error>
#include <utility>

namespace varnguard::setup {
namespace {

class ServerVersionQuery final : public VersionQuery {
 public:
  explicit ServerVersionQuery(std::filesystem::path metabase) : metabase_(std::move(metabase)) {}
  VersionInfo Query() override {
    std::error_code ec;
    // When the status check fails, ec is set and the result counts as no file, so the error gives
    // code 1 instead of throwing.
    if (std::filesystem::is_regular_file(metabase_, ec)) return {kPlatformNt, 5, 2};
    return {};
  }

 private:
  std::filesystem::path metabase_;
};

}  // namespace

int WinVerFor(const VersionInfo& info) {
  if (info.platform_id != kPlatformNt) return 1;
  if (info.major == 5 && info.minor == 2) return 2003;
  if (info.major == 6 && info.minor == 0) return 2008;
  if (info.major == 5 && info.minor == 1) return 2002;
  if (info.major == 5 && info.minor == 0) return 2000;
  return 1;
}

int chkWin(VersionQuery& query) { return WinVerFor(query.Query()); }

std::unique_ptr<VersionQuery> NewServerVersionQuery(std::filesystem::path metabase) {
  return std::make_unique<ServerVersionQuery>(std::move(metabase));
}

}  // namespace varnguard::setup
