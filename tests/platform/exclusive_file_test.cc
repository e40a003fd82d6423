/*
 * Checks ExclusiveFile, which opens a file to read or append and refuses any second open of that
 * file until the first is closed. It reports why an open failed as a FileCause. FileCreationTime
 * is checked here too.
 */
#include "platform/exclusive_file.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

using testing::TempDir;

TEST(ExclusiveFileTest, SecondOpenWhileHeldIsASharingViolation) {
  TempDir dir;
  const auto path = dir / "rules.txt";
  testing::WriteFile(path, "a\n");
  FileCause cause;
  ExclusiveFile first = ExclusiveFile::Open(path, ExclusiveFile::Mode::kRead, &cause);
  ASSERT_TRUE(first);
  EXPECT_EQ(cause, FileCause::kNone);

  // Even a different mode is refused while the first handle is open, so the exclusion covers the
  // file, not the mode. Closing it lets the next open succeed.
  ExclusiveFile second = ExclusiveFile::Open(path, ExclusiveFile::Mode::kAppend, &cause);
  EXPECT_FALSE(second);
  EXPECT_EQ(cause, FileCause::kSharingViolation);

  first.Close();
  second = ExclusiveFile::Open(path, ExclusiveFile::Mode::kRead, &cause);
  EXPECT_TRUE(second);
}

// A missing folder in the path counts as not found. A regular file used as a folder is a bad path.
// A folder opened as a file is access denied.
TEST(ExclusiveFileTest, FailuresCarryTheirCauseNumbers) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  const struct {
    std::filesystem::path path;
    ExclusiveFile::Mode mode;
    FileCause cause;
  } cases[] = {
      {dir / "missing.txt", ExclusiveFile::Mode::kRead, FileCause::kFileNotFound},
      {dir / "missing" / "x.txt", ExclusiveFile::Mode::kAppend, FileCause::kFileNotFound},
      {dir / "file" / "x.txt", ExclusiveFile::Mode::kRead, FileCause::kBadPath},
      {dir.path(), ExclusiveFile::Mode::kRead, FileCause::kAccessDenied},
  };
  for (const auto& c : cases) {
    FileCause cause = FileCause::kNone;
    EXPECT_FALSE(ExclusiveFile::Open(c.path, c.mode, &cause)) << c.path;
    EXPECT_EQ(cause, c.cause) << c.path;
  }
}

TEST(ExclusiveFileTest, AppendCreatesKeepsAndReportsSize) {
  TempDir dir;
  const auto path = dir / "log.html";
  FileCause cause;
  {
    // The braces close the file by destruction. The reopen then sees 3 bytes, which shows append
    // keeps content and Size gives the length before writing.
    ExclusiveFile file = ExclusiveFile::Open(path, ExclusiveFile::Mode::kAppend, &cause);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.Size(), 0u);
    EXPECT_TRUE(file.Write("one"));
  }
  ExclusiveFile file = ExclusiveFile::Open(path, ExclusiveFile::Mode::kAppend, &cause);
  EXPECT_EQ(file.Size(), 3u);
  EXPECT_TRUE(file.Write("two"));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(testing::ReadFile(path), "onetwo");

  file = ExclusiveFile::Open(path, ExclusiveFile::Mode::kRead, &cause);
  std::string text;
  // The reopened read handle sees both appends in order.
  EXPECT_TRUE(file.ReadToEnd(&text));
  EXPECT_EQ(text, "onetwo");
}

TEST(ExclusiveFileTest, CreationTimeOfAFreshFileIsNow) {
  TempDir dir;
  testing::WriteFile(dir / "a", "x");
  const auto created = FileCreationTime(dir / "a");
  ASSERT_TRUE(created);
  // Allows five seconds between creation and this check for a slow run; a missing file gives no
  // value.
  EXPECT_NEAR(static_cast<double>(*created), static_cast<double>(time(nullptr)), 5.0);
  EXPECT_FALSE(FileCreationTime(dir / "missing"));
}

}  // namespace
}  // namespace varnguard::platform
