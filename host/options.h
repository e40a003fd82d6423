// The command line of vgdhost.
#ifndef VARNGUARD_HOST_OPTIONS_H_
#define VARNGUARD_HOST_OPTIONS_H_

#include <string>
#include <vector>

#include "host/host_config.h"

namespace varnguard::host {

struct Options {
  enum class Mode { kServe, kWorker, kReset, kCheck, kHelp, kVersion };
  Mode mode = Mode::kServe;
  std::string metabase;  // --metabase, VGDHOST_METABASE, or the default
  bool quick_start = false;
  QuickStart quick;
  int threads = 0;         // 0: the number of cores
  std::string control;     // control socket
  std::string access_log;  // overrides VgdAccessLog
  int grace_seconds = 30;
  // Worker processes only: the channel to the supervisor and the inherited
  // listening sockets.
  int channel_fd = -1;
  std::vector<int> listen_fds;
  // The arguments a worker is started with (everything but the mode).
  std::vector<std::string> worker_args;
};

// Parses argv; false with a message on a bad command line.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
std::string HelpText();

// The default control socket: VGDHOST_CONTROL, else for users other than
// root $XDG_RUNTIME_DIR/vgdhost.sock, else /run/vgdhost.sock.
std::string DefaultControlPath();

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_OPTIONS_H_

namespace varnguard::host {
// The configuration the options name: the metabase file, or the quick
// start's one site.  False with a message naming the file, node and fault.
bool LoadConfig(const Options& options, HostConfig* config, std::string* error);
}  // namespace varnguard::host
