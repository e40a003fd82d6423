// The ini reader and writer.  Any text parses; GetString and GetInt read any
// value; and after WriteIniString sets a key in a file holding the text, the
// file reads back with that key at that value, whatever the text was.
//
// Input: the file's text.  The section and key read are "Fuzz" and "Key".
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/ini_file.h"

using varnguard::platform::IniFile;

namespace {

// The folder of the written files, removed when the fuzzer exits.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    // In memory where the machine has it: a file system on disk makes the
    // rename of every write cost milliseconds.
    char name[] = "/dev/shm/vg-fuzz-ini-XXXXXX";
    char fallback[] = "/tmp/vg-fuzz-ini-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      FUZZ_CHECK(mkdtemp(fallback) != nullptr);
      return std::filesystem::path(fallback);
    }
    return std::filesystem::path(name);
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return true;
  }();
  (void)removed_at_exit;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IniFile ini = IniFile::Parse(text);
  const auto value = ini.Find("Fuzz", "Key");
  FUZZ_CHECK(ini.GetString("Fuzz", "Key", "fallback").size() <= IniFile::kMaxStringLength);
  FUZZ_CHECK(ini.GetString("fuzz", "KEY", "", 3) == std::string(value.value_or("").substr(0, 3)));
  const std::int32_t number = ini.GetInt("Fuzz", "Key", 7);
  if (!value || value->empty()) FUZZ_CHECK(number == 7);

  const std::filesystem::path path = Folder() / "fuzz.ini";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  FUZZ_CHECK(varnguard::platform::WriteIniString(path, "Fuzz", "Key", "written value"));
  const IniFile written = IniFile::Load(path);
  const auto read_back = written.Find("Fuzz", "Key");
  FUZZ_CHECK(read_back && *read_back == "written value");
  return 0;
}
