/*
 * Checks InstallRoot, which takes VARNGUARD_HOME or /opt/varnguard when that is unset or empty.
 * Also checks FindInFolder, which resolves each part of a relative name inside a folder without
 * regard to letter case.
 */
#include "platform/install_root.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

TEST(InstallRootTest, ComesFromTheEnvironmentOrTheDefault) {
  setenv("VARNGUARD_HOME", "/tmp/vg-root", 1);
  EXPECT_EQ(InstallRoot(), "/tmp/vg-root");
  // An empty value counts as unset, not as the current folder.
  setenv("VARNGUARD_HOME", "", 1);
  EXPECT_EQ(InstallRoot(), "/opt/varnguard");
  unsetenv("VARNGUARD_HOME");
  EXPECT_EQ(InstallRoot(), "/opt/varnguard");
}

TEST(InstallRootTest, NamesAreFoundWithoutRegardToCase) {
  testing::TempDir dir;
  testing::WriteFile(dir / "BlockIp.txt", "x");
  testing::WriteFile(dir / "Log" / "a.html", "x");
  testing::WriteFile(dir / "exact.txt", "x");
  testing::WriteFile(dir / "EXACT.txt", "x");
  // An exact spelling is preferred; among case variants the first in name order wins. A part with
  // no match is kept as written, and so is every part after it.
  const struct {
    const char* name;
    std::filesystem::path expected;
  } cases[] = {
      {"blockip.txt", dir / "BlockIp.txt"},
      {"BLOCKIP.TXT", dir / "BlockIp.txt"},
      {"log/A.HTML", dir / "Log" / "a.html"},
      {"exact.txt", dir / "exact.txt"},  // the exact spelling wins
      {"Exact.txt", dir / "EXACT.txt"},  // else the first in name order
      {"missing.txt", dir / "missing.txt"},
      {"missing/inner.txt", dir / "missing" / "inner.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindInFolder(dir.path(), c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace varnguard::platform
