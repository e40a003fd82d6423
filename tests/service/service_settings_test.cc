/*
 * Tests LoadServiceSettings, which reads VarnguardSer.ini from the given root into a
 * ServiceSettings and appends a text to the vector for each problem it finds. The cases cover a
 * missing file, keys written in any letter case, and numbers outside their range, each of which
 * falls back to its default and is reported.
 */
#include "service/service_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::service {
namespace {

// With no ini file every field keeps its default, and only the two keys without a usable default,
// consolekey and updatehost, are reported, in that order.
TEST(ServiceSettingsTest, MissingFileGivesTheDefaultsAndSaysWhatIsMissing) {
  testing::TempDir root;
  std::vector<std::string> problems;
  const ServiceSettings settings = LoadServiceSettings(root.path(), &problems);
  EXPECT_EQ(settings.console_key, "");
  EXPECT_EQ(settings.update_host, "");
  EXPECT_EQ(settings.listen_address, "");
  EXPECT_EQ(settings.port, 6688);
  EXPECT_EQ(settings.restart_command, "vgdhost reset");
  EXPECT_EQ(settings.max_connections, 64);
  EXPECT_EQ(settings.max_connections_per_address, 8);
  EXPECT_EQ(settings.first_command_timeout_seconds, 10);
  EXPECT_EQ(settings.idle_timeout_seconds, 600);
  EXPECT_EQ(settings.download_timeout_seconds, 300);
  EXPECT_EQ(settings.download_low_speed, 1024);
  EXPECT_EQ(settings.download_low_speed_seconds, 30);
  // 16 * 1024 * 1024 is 16777216 bytes, the default for downloadmaxbytes.
  EXPECT_EQ(settings.download_max_bytes, 16 * 1024 * 1024);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "VarnguardSer.ini - consolekey is empty: every chkhost is refused",
                          "VarnguardSer.ini - updatehost is empty: every download fails to fetch "
                          "its list"}));
}

TEST(ServiceSettingsTest, ReadsEveryKeyInAnyLetterCase) {
  testing::TempDir root;
  // The file name and the section are both lower case here, and lines end in CRLF; the loader
  // still finds them and matches each key ignoring case.
  testing::WriteFile(root / "varnguardser.ini",
                     "[varnguardser]\r\n"
                     "ConsoleKey = shared secret \r\n"
                     "UPDATEHOST=update.example:8080\r\n"
                     "ListenAddress=192.0.2.1\r\n"
                     "Port=7001\r\n"
                     "RestartCommand=\"/usr/local/bin/vgdhost\" reset\r\n"
                     "MaxConnections=8\r\n"
                     "IdleTimeout=30\r\n"
                     "MaxConnectionsPerAddress=3\r\n"
                     "FirstCommandTimeout=5\r\n"
                     "DownloadTimeout=60\r\n"
                     "DownloadLowSpeed=100\r\n"
                     "DownloadLowSpeedTime=10\r\n"
                     "DownloadMaxBytes=1048576\r\n");
  std::vector<std::string> problems;
  const ServiceSettings settings = LoadServiceSettings(root.path(), &problems);
  // Spaces around the value are trimmed; the one inside it is kept.
  EXPECT_EQ(settings.console_key, "shared secret");
  EXPECT_EQ(settings.update_host, "update.example:8080");
  EXPECT_EQ(settings.listen_address, "192.0.2.1");
  EXPECT_EQ(settings.port, 7001);
  // Quotes are part of the value and stay in it.
  EXPECT_EQ(settings.restart_command, "\"/usr/local/bin/vgdhost\" reset");
  EXPECT_EQ(settings.max_connections, 8);
  EXPECT_EQ(settings.idle_timeout_seconds, 30);
  EXPECT_EQ(settings.max_connections_per_address, 3);
  EXPECT_EQ(settings.first_command_timeout_seconds, 5);
  EXPECT_EQ(settings.download_timeout_seconds, 60);
  EXPECT_EQ(settings.download_low_speed, 100);
  EXPECT_EQ(settings.download_low_speed_seconds, 10);
  EXPECT_EQ(settings.download_max_bytes, 1048576);
  // With consolekey and updatehost set and every number in range, nothing is reported.
  EXPECT_TRUE(problems.empty());
}

// Each of the nine numeric keys gets a value outside its range: zero or negative, or above 65535
// for the port. Every one reverts to its default.
TEST(ServiceSettingsTest, NumbersOutsideTheirRangeFallBackToTheDefault) {
  testing::TempDir root;
  testing::WriteFile(root / "VarnguardSer.ini",
                     "[VarnguardSer]\nconsolekey=k\nupdatehost=h\n"
                     "port=70000\nmaxconnections=0\nidletimeout=-5\n"
                     "maxconnectionsperaddress=0\nfirstcommandtimeout=0\ndownloadtimeout=0\n"
                     "downloadlowspeed=-1\ndownloadlowspeedtime=0\ndownloadmaxbytes=0\n");
  std::vector<std::string> problems;
  const ServiceSettings settings = LoadServiceSettings(root.path(), &problems);
  EXPECT_EQ(settings.port, 6688);
  EXPECT_EQ(settings.max_connections, 64);
  EXPECT_EQ(settings.idle_timeout_seconds, 600);
  EXPECT_EQ(settings.max_connections_per_address, 8);
  EXPECT_EQ(settings.first_command_timeout_seconds, 10);
  EXPECT_EQ(settings.download_timeout_seconds, 300);
  EXPECT_EQ(settings.download_low_speed, 1024);
  EXPECT_EQ(settings.download_low_speed_seconds, 30);
  EXPECT_EQ(settings.download_max_bytes, 16 * 1024 * 1024);
  // Nine problems, one per numeric key; consolekey and updatehost are set, so they add none.
  ASSERT_EQ(problems.size(), 9u);
  // A problem names the key, the value read, the allowed range and the default put in its place.
  EXPECT_EQ(problems[0], "VarnguardSer.ini - port = 70000 is outside 1..65535, 6688 used");
}

}  // namespace
}  // namespace varnguard::service
