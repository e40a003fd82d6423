// Starting the package's scripts and other programs from the window.
//
// The wizard starts a program and goes on at once: it never waits for it.
// It is told later, on the thread that runs the Qt event loop, how the
// program ended, so that a script that failed is not passed over in silence.
// No shell ever sees a command: the program is started with its arguments
// as they are.
#ifndef VARNGUARD_SETUP_PROCESS_LAUNCHER_H_
#define VARNGUARD_SETUP_PROCESS_LAUNCHER_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnguard::setup {

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::filesystem::path folder;                          // working folder; empty: the wizard's
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the wizard's
  bool operator==(const Command&) const = default;
};

struct Ended {
  int exit_code = 0;   // 128 + the signal when a signal ended it
  std::string output;  // the end of what it wrote on standard output and error
  bool operator==(const Ended&) const = default;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  using EndedCallback = std::function<void(const Ended&)>;

  // Starts `command` and returns at once.  False, with `error` saying why,
  // when it could not be started; otherwise `ended` is called once it has
  // ended (never from within Start).
  virtual bool Start(const Command& command, std::string* error, EndedCallback ended) = 0;
};

// posix_spawnp in a session of its own, standard input from /dev/null and
// the output into an anonymous file; a Qt timer looks for its end.
// Programs still running when the launcher goes keep running.
std::unique_ptr<ProcessLauncher> NewPosixProcessLauncher();

// The most output Ended carries: its last bytes.
inline constexpr std::size_t kOutputTail = 4096;

}  // namespace varnguard::setup

#endif  // VARNGUARD_SETUP_PROCESS_LAUNCHER_H_
