#include "platform/process_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

TEST(SplitCommandLineTest, SplitsOnBlanksAndKeepsQuotedTextTogether) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"vgdhost reset", {"vgdhost", "reset"}},
      {"  vgdhost \t reset  ", {"vgdhost", "reset"}},
      {"\"/opt/my tools/vgdhost\" reset", {"/opt/my tools/vgdhost", "reset"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"unbalanced rest", {"unbalanced rest"}},
      // Nothing a shell would act on means anything here.
      {"vgdhost reset;rm -rf / $(id) `id` >f",
       {"vgdhost", "reset;rm", "-rf", "/", "$(id)", "`id`", ">f"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
  }
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // A script that writes its arguments, one a line, and its blocked-signal
  // mask into `out`.
  std::string WriteRecorder() {
    const std::string script = (dir_ / "recorder").string();
    testing::WriteFile(script,
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do echo \"$a\"; done > '" +
                           (dir_ / "out").string() +
                           "'\n"
                           // Read by the shell itself: a child it forks would show
                           // the mask the shell sets around its own waits.
                           "while read -r line; do case $line in SigBlk*) echo \"$line\";; esac; "
                           "done < /proc/$$/status >> '" +
                           (dir_ / "out").string() + "'\n");
    chmod(script.c_str(), 0755);
    return script;
  }

  testing::TempDir dir_;
  std::unique_ptr<ProcessRunner> runner_ = NewPosixProcessRunner();
};

TEST_F(ProcessRunnerTest, RunsTheProgramWithItsArgumentsAsTheyAreAndWaitsForIt) {
  const std::string script = WriteRecorder();
  ASSERT_TRUE(runner_->RunAndWait({script, "reset", "a;b", "$(id)", "two words"}));
  // The file is complete when RunAndWait returns: it waited for the end.
  EXPECT_EQ(testing::ReadFile(dir_ / "out"),
            "reset\na;b\n$(id)\ntwo words\nSigBlk:\t0000000000000000\n");
}

TEST_F(ProcessRunnerTest, ChildDoesNotInheritTheServicesBlockedStopSignals) {
  const std::string script = WriteRecorder();
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const bool ran = runner_->RunAndWait({script});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ran);
  EXPECT_EQ(testing::ReadFile(dir_ / "out"), "SigBlk:\t0000000000000000\n");
}

TEST_F(ProcessRunnerTest, ChildGetsNoDescriptorBeyondStandardError) {
  // A descriptor without close-on-exec, as a file stream's may be; a high
  // number, which the shell of the script does not use itself.
  const int opened = open((dir_ / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(dup2(opened, 50), 50);
  close(opened);
  const std::string script = (dir_ / "fds").string();
  testing::WriteFile(
      script, "#!/bin/sh\nif [ -e /proc/$$/fd/50 ]; then echo open; else echo closed; fi > '" +
                  (dir_ / "out").string() + "'\n");
  chmod(script.c_str(), 0755);
  const bool ran = runner_->RunAndWait({script});
  close(50);
  ASSERT_TRUE(ran);
  EXPECT_EQ(testing::ReadFile(dir_ / "out"), "closed\n");
}

TEST_F(ProcessRunnerTest, ProgramThatCannotBeStartedIsReported) {
  errno = 0;
  EXPECT_FALSE(runner_->RunAndWait({(dir_ / "missing").string()}));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(runner_->RunAndWait({"varnguard-no-such-program-on-path"}));
  EXPECT_FALSE(runner_->RunAndWait({}));
  testing::WriteFile(dir_ / "not-executable", "#!/bin/sh\n");
  EXPECT_FALSE(runner_->RunAndWait({(dir_ / "not-executable").string()}));
  // Found on PATH, and a failing exit status still counts as run.
  EXPECT_TRUE(runner_->RunAndWait({"false"}));
}

}  // namespace
}  // namespace varnguard::platform
