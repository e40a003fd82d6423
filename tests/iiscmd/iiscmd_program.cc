/*
 * Starts the built vgdIIsCmd, whose path comes from the VGDIISCMD macro, through posix_spawn. Its
 * standard input reads /dev/null, standard output and error go to pipes, and the display variables
 * are cleared unless overridden. Finish reads both pipes with poll until both close or 60 seconds
 * pass. It kills the child if a pipe is still open, then reaps it and turns the wait status into
 * an exit code. Running reaps without blocking and keeps the status for Finish. The destructor
 * kills and reaps a child not yet reaped and closes leftover pipe ends.
 */
#include "tests/iiscmd/iiscmd_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

// The POSIX list of this process's variables, as "NAME=value" strings.
extern char** environ;

namespace varnguard::testing {
namespace {

// Overrides go on top of three display variables set to empty. Every name in that merged map is
// dropped from the inherited list and added back only with a nonempty value. Example: {"LANG",
// "C"} gives LANG=C, and DISPLAY ends up unset.
std::vector<std::string> Environment(const EnvOverrides& env) {
  EnvOverrides all = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is the text before the first '='. An entry without '=' is compared whole.
    if (all.count(text.substr(0, text.find('='))) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : all) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

int ExitCode(int status) {
  // A normal exit gives its own code, and a death by signal gives 128 plus the signal. For
  // example, SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

IisCmdProcess::IisCmdProcess(const std::vector<std::string>& args, const EnvOverrides& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, and the dup2 actions give the child
  // plain copies on 1 and 2. On an early return pid_ stays -1, so Finish reports exit code -1.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawn does not search PATH, so the program path must be usable as given; it also serves
  // as the child's argv[0].
  std::vector<std::string> argv_text = {VGDIISCMD};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = Environment(env);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // After the spawn the parent closes its write ends, so the pipes only reach end of file once the
  // child has closed its copies.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "vgdIIsCmd cannot be started: " << rc;
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
}

// The SIGKILL makes sure the waitpid cannot hang on a child that never ends.
IisCmdProcess::~IisCmdProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool IisCmdProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  // waitpid returns 0 while the child runs. An error result is also treated as still running.
  if (done != pid_) return true;
  status_ = status;
  pid_ = -1;
  return false;
}

IisCmdRun IisCmdProcess::Finish() {
  IisCmdRun run;
  // Both pipes are read until the program closes them (it ends), so a full
  // pipe can never stop it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // poll skips entries whose fd is negative, so pipes closed during the loop can stay in the
  // array.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = (out_fd_ >= 0) + (err_fd_ >= 0);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of 0 bytes (end of file) or an error closes that pipe; a hang-up with no data left
      // ends up here too.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The closed ends are written back as -1, so the destructor does not close them again.
  out_fd_ = fds[0].fd;
  err_fd_ = fds[1].fd;
  if (pid_ > 0) {
    if (open > 0) ::kill(pid_, SIGKILL);  // ran past the limit
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    pid_ = -1;
  }
  // status_ is still -1 only when the child never started.
  run.exit_code = status_ < 0 ? -1 : ExitCode(status_);
  return run;
}

IisCmdRun RunIisCmd(const std::vector<std::string>& args, const EnvOverrides& env) {
  // The temporary is destroyed after Finish has reaped the child, so its destructor only closes
  // descriptors.
  return IisCmdProcess(args, env).Finish();
}

}  // namespace varnguard::testing
