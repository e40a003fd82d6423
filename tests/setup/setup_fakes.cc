/*
 * Implements the helpers the setup tests share: gtest printers for commands and boxes, a version
 * record for each code, a launcher that records commands, dialogs that answer from a field, a
 * launcher wrapper that logs each end, a time-bounded Qt event pump, a child-process runner and a
 * scoped environment override. FakeLauncher keeps each end callback at the same index as its
 * command in started, so End(i) reports the end of started[i]. ScopedEnv's destructor restores
 * whatever its constructor changed.
 */
#include "tests/setup/setup_fakes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QThread>
#include <cerrno>
#include <cstdlib>

#include "tests/support/temp_dir.h"

// The process environment, which RunProgram copies as the base for the child's environment.
extern char** environ;

namespace varnguard::setup {

void PrintTo(const Command& command, std::ostream* os) {
  *os << command.program;
  for (const auto& arg : command.args) *os << " " << arg;
  *os << " in \"" << command.folder.string() << "\"";
  for (const auto& [name, value] : command.env) *os << " " << name << "=" << value;
}

void PrintTo(const Box& box, std::ostream* os) {
  *os << "box \"" << box.text << "\" buttons " << static_cast<int>(box.buttons) << " icon "
      << static_cast<int>(box.icon) << " default " << static_cast<int>(box.default_button);
  if (!box.details.empty()) *os << " details \"" << box.details << "\"";
}

// Any code other than the four listed gives NT 6.1. The window treats that record as code 1, the
// other-system case.
VersionInfo VersionOf(int code) {
  switch (code) {
    case 2003: return {kPlatformNt, 5, 2};
    case 2008: return {kPlatformNt, 6, 0};
    case 2002: return {kPlatformNt, 5, 1};
    case 2000: return {kPlatformNt, 5, 0};
    default: return {kPlatformNt, 6, 1};
  }
}

bool FakeLauncher::Start(const Command& command, std::string* error, EndedCallback ended) {
  // With fail_with set, Start records neither the command nor its callback, so started stays as it
  // was.
  if (fail_with) {
    *error = *fail_with;
    return false;
  }
  started.push_back(command);
  // callbacks_ grows in step with started, so both share one index.
  callbacks_.push_back(std::move(ended));
  return true;
}

// at() throws for an index that was never started. The same index may be ended more than once.
void FakeLauncher::End(std::size_t index, const Ended& ended) { callbacks_.at(index)(ended); }

Answer FakeDialogs::Show(const Box& box) {
  shown.push_back(box);
  // Only Yes/No boxes get the configured answer; every other box is answered Ok.
  return box.buttons == Buttons::kYesNo ? answer : Answer::kOk;
}

bool ObservingLauncher::Start(const Command& command, std::string* error, EndedCallback ended) {
  // The end is recorded before it is passed on, so ended already holds it when the caller's
  // callback runs. A null callback is allowed.
  return real_.Start(command, error, [this, ended](const Ended& end) {
    this->ended.push_back(end);
    if (ended) ended(end);
  });
}

bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each round handles up to 50 ms of events and then sleeps 10 ms. done is checked once more on
  // return, so a condition met right at the deadline still counts.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  return done();
}

ProgramRun RunProgram(const std::vector<std::string>& argv_text,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& output) {
  std::vector<std::string> env_text;
  // Keeps each inherited variable whose name is not in env. Only env entries with non-empty values
  // are added after it, so an empty value removes the variable: {"DISPLAY", ""} drops DISPLAY
  // entirely.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (env.count(text.substr(0, text.find('='))) == 0) env_text.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // argv must hold char* into strings that stay alive until the spawn, so it points into this
  // local copy.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, standard output goes to the truncated output file, and
  // standard error is duplicated onto it, so both streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ProgramRun run;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the spawn fails, the result keeps exit_code -1 and empty output.
  if (rc != 0) return run;
  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 reports 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = testing::ReadFile(output);
  return run;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Records the prior value, or nullopt if the variable was unset, before changing it.
    old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before the constructor is unset again, not set to an empty string.
  for (const auto& [name, value] : old_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace varnguard::setup
