// Stand-ins for the setup window's parts: a version query set to a code, a
// launcher that records what would be started, message boxes that answer
// as told and record what they said.
#ifndef VARNGUARD_TESTS_SETUP_SETUP_FAKES_H_
#define VARNGUARD_TESTS_SETUP_SETUP_FAKES_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "setup/dialogs.h"
#include "setup/process_launcher.h"
#include "setup/win_ver.h"

namespace varnguard::setup {

// Readable failures.
void PrintTo(const Command& command, std::ostream* os);
void PrintTo(const Box& box, std::ostream* os);

class FakeVersionQuery final : public VersionQuery {
 public:
  explicit FakeVersionQuery(VersionInfo info) : info_(info) {}
  VersionInfo Query() override { return info_; }

 private:
  VersionInfo info_;
};

// The version record that gives `code`.
VersionInfo VersionOf(int code);

class FakeLauncher final : public ProcessLauncher {
 public:
  bool Start(const Command& command, std::string* error, EndedCallback ended) override;
  // Ends the `index`th started command.
  void End(std::size_t index, const Ended& ended);

  std::optional<std::string> fail_with;  // set: Start fails with this reason
  std::vector<Command> started;

 private:
  std::vector<EndedCallback> callbacks_;
};

class FakeDialogs final : public Dialogs {
 public:
  Answer Show(const Box& box) override;
  Answer answer = Answer::kYes;  // to Yes/No boxes
  std::vector<Box> shown;
};

// Passes commands to a real launcher and keeps how each ended.
class ObservingLauncher final : public ProcessLauncher {
 public:
  explicit ObservingLauncher(ProcessLauncher& real) : real_(real) {}
  bool Start(const Command& command, std::string* error, EndedCallback ended) override;
  std::vector<Ended> ended;

 private:
  ProcessLauncher& real_;
};

// Runs the Qt event loop until `done` holds or `limit` has passed; returns
// `done()`.
bool ProcessEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

struct ProgramRun {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  std::string output;  // standard output and error together
};

// Runs `argv` to its end with this process's environment and `env` on top
// (an empty value unsets), its output going through the file `output`.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& output);

// Sets (or, with an empty value, unsets) variables for the life of the
// object.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

}  // namespace varnguard::setup

#endif  // VARNGUARD_TESTS_SETUP_SETUP_FAKES_H_
