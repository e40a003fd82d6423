// SetNTFS on a temporary folder: the worker group's entry in the folder's
// POSIX access list.
#include "iiscmd/folder_right.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iiscmd/commands.h"
#include "tests/support/temp_dir.h"

namespace varnguard::iiscmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

class NoMessages final : public Reporter {
 public:
  void Show(Message message) override { messages.push_back(message); }
  void ShowFailure(const std::string& text) override { failures.push_back(text); }
  void Note(const std::string& line) override { notes.push_back(line); }
  std::vector<Message> messages;
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

// The access list of `path` (ACL_TYPE_ACCESS or ACL_TYPE_DEFAULT) as
// "tag:id:perms" lines with numeric ids, or "error" when it cannot be read.
std::vector<std::string> AccessList(const std::filesystem::path& path,
                                    acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return {"error"};
  char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
  std::vector<std::string> lines;
  std::string rest = text ? text : "";
  acl_free(text);
  acl_free(acl);
  std::size_t start = 0;
  while (start < rest.size()) {
    const std::size_t end = rest.find('\n', start);
    lines.push_back(rest.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void SetAccessList(const std::filesystem::path& path, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl), 0) << text;
  acl_free(acl);
}

class FolderRightTest : public ::testing::Test {
 protected:
  FolderRightTest() {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0750);
    settings_.metabase = (dir_ / "MetaBase.xml").string();
    settings_.engine_path = "/opt/varnguard/Varnguard.so";
    settings_.folder = folder_;
    settings_.group = "4242";
  }

  int Run() {
    reporter_ = NoMessages();
    return RunCommand("SetNTFS", settings_, reporter_);
  }

  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "opt";
  Settings settings_;
  NoMessages reporter_;
};

TEST_F(FolderRightTest, SetNtfsTwiceAddsOneSearchEntryForTheGroup) {
  ASSERT_EQ(Run(), kExitOk);
  EXPECT_TRUE(reporter_.messages.empty());
  const auto once = AccessList(folder_);
  EXPECT_THAT(once,
              ElementsAre("user::rwx", "group::r-x", "group:4242:--x", "mask::r-x", "other::---"));
  ASSERT_EQ(Run(), kExitOk);
  EXPECT_EQ(AccessList(folder_), once);
  // The entry covers the folder alone: nothing is inherited by what it holds.
  EXPECT_TRUE(AccessList(folder_, ACL_TYPE_DEFAULT).empty());
  // The owner's bits stay as they were.
  struct stat st;
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(FolderRightTest, AnEntryWithAnotherRightGetsTheSearchRightAdded) {
  const struct {
    const char* before;
    std::vector<std::string> after;
  } cases[] = {
      // Read only: the search right is added (a POSIX list holds one entry
      // per group, so it joins the group's entry).
      {"u::rwx,g::r-x,g:4242:r--,m::r-x,o::---",
       {"user::rwx", "group::r-x", "group:4242:r-x", "mask::r-x", "other::---"}},
      // The right itself, but the mask takes it away: the mask gains it.
      {"u::rwx,g::---,g:4242:--x,m::---,o::---",
       {"user::rwx", "group::---", "group:4242:--x", "mask::--x", "other::---"}},
      // Another group's entry is not the worker's.
      {"u::rwx,g::r-x,g:4343:--x,m::r-x,o::---",
       {"user::rwx", "group::r-x", "group:4242:--x", "group:4343:--x", "mask::r-x", "other::---"}},
      // Exactly the right: nothing changes.
      {"u::rwx,g::r-x,g:4242:--x,m::r-x,o::---",
       {"user::rwx", "group::r-x", "group:4242:--x", "mask::r-x", "other::---"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    SetAccessList(folder_, c.before);
    EXPECT_EQ(Run(), kExitOk);
    EXPECT_EQ(AccessList(folder_), c.after);
  }
}

TEST_F(FolderRightTest, GroupsAreNamesOrNumbers) {
  EXPECT_EQ(WorkerGroupId("root"), 0u);
  EXPECT_EQ(WorkerGroupId("4242"), 4242u);
  EXPECT_EQ(WorkerGroupId("no-such-group-here"), std::nullopt);
  EXPECT_EQ(WorkerGroupId("42x"), std::nullopt);
  EXPECT_EQ(WorkerGroupId(""), std::nullopt);

  settings_.group = "root";
  ASSERT_EQ(Run(), kExitOk);
  EXPECT_THAT(AccessList(folder_), ::testing::Contains("group:0:--x"));
}

TEST_F(FolderRightTest, WhatCannotBeDoneShowsMessage1AndChangesNothing) {
  const auto before = AccessList(folder_);
  const struct {
    const char* name;
    std::string group;
    std::filesystem::path folder;
    const char* note;
  } cases[] = {
      {"unknown group", "no-such-group-here", folder_, "no group"},
      {"missing folder", "4242", dir_ / "none", "No such file"},
      {"a file, not a folder", "4242", dir_ / "file", "not a folder"},
  };
  testing::WriteFile(dir_ / "file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.group = c.group;
    settings_.folder = c.folder;
    EXPECT_EQ(Run(), kExitFailed);
    EXPECT_THAT(reporter_.messages, ElementsAre(Message::kFolderRight));
    EXPECT_THAT(reporter_.notes, ElementsAre(HasSubstr(c.note)));
  }
  EXPECT_EQ(AccessList(folder_), before);
}

}  // namespace
}  // namespace varnguard::iiscmd
