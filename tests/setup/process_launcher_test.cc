// The real launcher: programs started without a shell and without waiting,
// and how they ended, reported through the Qt event loop.
#include "setup/process_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/setup/setup_fakes.h"
#include "tests/support/temp_dir.h"

namespace varnguard::setup {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Filled by Launch with whether Start accepted the command, its error text, and the end report
// once the callback has run.
struct Outcome {
  bool started = false;
  std::string error;
  std::optional<Ended> ended;
};

// Start must return before the callback fires. Only then does the Qt event loop run until the end
// report arrives; a refused start is returned without waiting.
Outcome Launch(ProcessLauncher& launcher, const Command& command) {
  Outcome outcome;
  outcome.started = launcher.Start(command, &outcome.error,
                                   [&outcome](const Ended& ended) { outcome.ended = ended; });
  EXPECT_FALSE(outcome.ended) << "reported from within Start";
  if (outcome.started) ProcessEventsUntil([&] { return outcome.ended.has_value(); });
  return outcome;
}

// Standard output and error arrive as one output in the order written, and words reach the program
// without shell expansion. The signal case expects 128 + 15 = 143 for SIGTERM.
TEST(ProcessLauncherTest, ReportsHowEachProgramEnded) {
  TempDir dir;
  const auto launcher = NewPosixProcessLauncher();
  const std::string folder = dir.path().string();
  const struct {
    const char* what;
    Command command;
    int exit_code;
    std::string output;
  } cases[] = {
      {"exit code and both outputs",
       {"sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}},
       3,
       "out\nerr\n"},
      {"working folder and environment",
       {"/bin/sh", {"-c", "pwd; echo \"$VG_TEST_VALUE\""}, dir.path(), {{"VG_TEST_VALUE", "a b"}}},
       0,
       folder + "\na b\n"},
      {"no shell: the words reach the program as they are",
       {"printf", {"%s|", "$HOME", "a;b", "*"}, {}, {}},
       0,
       "$HOME|a;b|*|"},
      {"standard input is empty", {"sh", {"-c", "cat; echo read"}, {}, {}}, 0, "read\n"},
      {"ended by a signal", {"sh", {"-c", "kill -TERM $$"}, {}, {}}, 128 + 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Launch(*launcher, c.command);
    ASSERT_TRUE(outcome.started) << outcome.error;
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.ended->exit_code, c.exit_code);
    EXPECT_EQ(outcome.ended->output, c.output);
  }
}

// 100000 a's followed by END exceed the tail size, so only the last kOutputTail bytes are kept,
// ending in aEND and a newline.
TEST(ProcessLauncherTest, KeepsOnlyTheEndOfALongOutput) {
  const auto launcher = NewPosixProcessLauncher();
  const Outcome outcome =
      Launch(*launcher, {"sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' a; echo END"}, {}, {}});
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.ended->output.size(), kOutputTail);
  EXPECT_EQ(outcome.ended->output.substr(kOutputTail - 5), "aEND\n");
}

// Start itself reports each failure with the system error text: a missing program, no match on
// PATH, a file without execute permission, a missing working folder, or an empty name.
TEST(ProcessLauncherTest, AProgramThatCannotStartIsRefusedAtOnce) {
  TempDir dir;
  testing::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  const auto launcher = NewPosixProcessLauncher();
  const struct {
    Command command;
    const char* error;
  } cases[] = {
      {{"/no/such/program", {}, {}, {}}, "No such file or directory"},
      {{"no-such-program-on-path", {}, {}, {}}, "No such file or directory"},
      {{(dir / "not-executable").string(), {}, {}, {}}, "Permission denied"},
      {{"sh", {"-c", "true"}, dir / "no-such-folder", {}}, "No such file or directory"},
      {{"", {}, {}, {}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    const Outcome outcome = Launch(*launcher, c.command);
    EXPECT_FALSE(outcome.started);
    EXPECT_THAT(outcome.error, HasSubstr(c.error));
  }
}

// The launcher is destroyed right after Start, with no callback given, yet the program still runs
// and writes the mark after 0.3 s. sh -c passes the word after the script as $0, which is how the
// path reaches the echo.
TEST(ProcessLauncherTest, AProgramOutlivesTheLauncher) {
  TempDir dir;
  const auto mark = dir / "mark";
  {
    const auto launcher = NewPosixProcessLauncher();
    std::string error;
    ASSERT_TRUE(launcher->Start(
        {"sh", {"-c", "sleep 0.3; echo done > \"$0\"", mark.string()}, {}, {}}, &error, nullptr));
  }
  // Polled for up to ten seconds.
  EXPECT_TRUE(ProcessEventsUntil([&] { return testing::ReadFile(mark) == "done\n"; },
                                 std::chrono::seconds(10)));
}

}  // namespace
}  // namespace varnguard::setup
