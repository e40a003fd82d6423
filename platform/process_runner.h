// Starting another program and waiting for it, without a shell.
//
// The management service restarts the web server with a command line that
// the administrator sets.  It is split into words here and handed to
// posix_spawnp directly: no shell ever sees it, so no quoting, globbing or
// redirection in it can have an effect beyond naming a program and its
// arguments.
#ifndef VARNGUARD_PLATFORM_PROCESS_RUNNER_H_
#define VARNGUARD_PLATFORM_PROCESS_RUNNER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard::platform {

// Splits a command line into words: blanks and tabs separate words, and a
// pair of double quotes keeps the text between them (blanks included) in one
// word; the quotes themselves are dropped.  An unbalanced quote runs to the
// end of the line.  No other character is special.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program argv[0] (looked up on PATH when it holds no '/') with
  // the arguments `argv`, the caller's environment, working folder and
  // standard input, output and error (no other descriptor), and
  // waits without a time limit until it has ended.  Returns false, with
  // errno set, when it could not be started (empty argv, program missing or
  // not executable); its exit status is not examined.  Thread-safe.
  virtual bool RunAndWait(const std::vector<std::string>& argv) = 0;
};

// The real runner: posix_spawnp with the signal mask cleared, the usual
// signal dispositions restored and every descriptor above standard error
// closed in the child, then waitpid.
std::unique_ptr<ProcessRunner> NewPosixProcessRunner();

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_PROCESS_RUNNER_H_
