// The built vgdIIsCmd, run as a program by the tests.
#ifndef VARNGUARD_TESTS_IISCMD_IISCMD_PROGRAM_H_
#define VARNGUARD_TESTS_IISCMD_IISCMD_PROGRAM_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace varnguard::testing {

struct IisCmdRun {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  std::string out;
  std::string err;
};

// The environment the program runs with: this process's, without any
// display (so messages go to standard error), with `env` on top; an empty
// value unsets the variable.
using EnvOverrides = std::map<std::string, std::string>;

// Runs `vgdIIsCmd args...` to its end (at most 60 s).
IisCmdRun RunIisCmd(const std::vector<std::string>& args, const EnvOverrides& env = {});

// Starts it and returns at once; FinishIisCmd waits for its end.
class IisCmdProcess {
 public:
  IisCmdProcess(const std::vector<std::string>& args, const EnvOverrides& env = {});
  ~IisCmdProcess();
  IisCmdProcess(const IisCmdProcess&) = delete;
  IisCmdProcess& operator=(const IisCmdProcess&) = delete;
  // Whether it is still running.
  bool Running();
  IisCmdRun Finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_IISCMD_IISCMD_PROGRAM_H_
