// The install's copy step on real temporary folders.
#include "setup/setup_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/ascii.h"
#include "tests/support/temp_dir.h"

namespace varnguard::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SetupFilesTest : public ::testing::Test {
 protected:
  fs::path source() const { return dir_ / "package"; }
  fs::path root() const { return dir_ / "root"; }
  TempDir dir_;
};

TEST_F(SetupFilesTest, CopiesWhatTheRootLacksAndKeepsWhatItHas) {
  WriteFile(source() / "Varnguard.ini", "[varnguard]\n");
  WriteFile(source() / "BlockIp.txt", "10.*\n");
  WriteFile(source() / "keysql.txt", "*union*\n");
  WriteFile(source() / "vgdIIsCmd", "#!/bin/sh\n");
  fs::permissions(source() / "vgdIIsCmd", fs::perms(0755));
  WriteFile(source() / "unlisted.txt", "not in the package list\n");
  // The administrator's settings, and a list spelt in another case.
  WriteFile(root() / "Varnguard.ini", "[varnguard]\nblocksql=0\n");
  WriteFile(root() / "blockip.txt", "192.168.*\n");

  const InstallReport report = InstallPackage(source(), root());
  EXPECT_THAT(report.failures, IsEmpty());
  EXPECT_THAT(report.copied, ElementsAre("keysql.txt", "vgdIIsCmd"));
  EXPECT_THAT(Names(root()),
              ElementsAre("Varnguard.ini", "blockip.txt", "keysql.txt", "log", "vgdIIsCmd"));
  EXPECT_EQ(ReadFile(root() / "Varnguard.ini"), "[varnguard]\nblocksql=0\n");
  EXPECT_EQ(ReadFile(root() / "blockip.txt"), "192.168.*\n");
  EXPECT_EQ(ReadFile(root() / "keysql.txt"), "*union*\n");
  EXPECT_EQ(fs::status(root() / "vgdIIsCmd").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Again: nothing left to copy.
  EXPECT_THAT(InstallPackage(source(), root()).copied, IsEmpty());
}

TEST_F(SetupFilesTest, CreatesTheRootAndItsLogFolderOnlyWhereMissing) {
  WriteFile(source() / "keysql.txt", "*union*\n");
  // No root at all: both folders.
  EXPECT_THAT(InstallPackage(source(), root()).failures, IsEmpty());
  EXPECT_TRUE(fs::is_directory(root() / "log"));
  // A root without its log folder: only the log folder.
  fs::remove_all(root() / "log");
  WriteFile(root() / "mine.txt", "kept");
  EXPECT_THAT(InstallPackage(source(), root()).failures, IsEmpty());
  EXPECT_THAT(Names(root()), ElementsAre("keysql.txt", "log", "mine.txt"));
  // A log folder spelt in another case is the log folder.
  fs::rename(root() / "log", root() / "Log");
  EXPECT_THAT(InstallPackage(source(), root()).failures, IsEmpty());
  EXPECT_THAT(Names(root()), ElementsAre("Log", "keysql.txt", "mine.txt"));
}

TEST_F(SetupFilesTest, NamesMissingFromThePackageAreSkippedSilently) {
  fs::create_directories(source());
  const InstallReport report = InstallPackage(source(), root());
  EXPECT_THAT(report.failures, IsEmpty());
  EXPECT_THAT(report.copied, IsEmpty());
  EXPECT_THAT(Names(root()), ElementsAre("log"));
}

TEST_F(SetupFilesTest, EveryFailureIsNamedAndTheOthersAreStillCopied) {
  WriteFile(source() / "getdna.txt", "www.example.com\n");
  fs::create_directories(source() / "keysql.txt");  // not a file
  WriteFile(source() / "scriptname.txt", ".asp\n");
  InstallReport report = InstallPackage(source(), root());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_THAT(report.failures[0], HasSubstr("keysql.txt: "));
  EXPECT_THAT(report.copied, ElementsAre("getdna.txt", "scriptname.txt"));
  EXPECT_THAT(Names(root()), ElementsAre("getdna.txt", "log", "scriptname.txt"));  // no part left

  // A root that cannot be a folder: the folders and every copy fail.
  WriteFile(dir_ / "file", "a file");
  report = InstallPackage(source(), dir_ / "file");
  EXPECT_EQ(report.failures.size(), 5u);
  EXPECT_THAT(report.failures[0], HasSubstr((dir_ / "file").string() + ": "));
  EXPECT_THAT(report.failures.back(), HasSubstr("scriptname.txt: "));
}

// The list must carry every file the package ships, or an install from a
// package folder leaves the engine without it.
TEST(SetupFileListTest, HoldsEveryFileOfThePackage) {
  for (const auto& entry : fs::directory_iterator(VARNGUARD_PACKAGE_DIR)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".")) continue;  // .gitattributes and the like
    bool listed = false;
    for (const auto file : SetupFiles()) listed |= EqualsIgnoreAsciiCase(file, name);
    EXPECT_TRUE(listed) << name;
  }
  for (const char* name : {"Varnguard.so", "VarnguardSetup", "vgdIIsCmd", "VarnguardSer",
                           "addIsapi_IIS_6.0.sh", "delIsapi_IIS_7.0.sh", "readme.txt"}) {
    bool listed = false;
    for (const auto file : SetupFiles()) listed |= file == name;
    EXPECT_TRUE(listed) << name;
  }
}

}  // namespace
}  // namespace varnguard::setup
