// Test entry point: every test runs with local time = UTC, so that the
// ten-minute file names follow from the times the tests set.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  unsetenv("VARNGUARD_EVENTLOG");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
