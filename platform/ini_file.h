// Reading and writing ini files by the rules of the Windows profile
// functions, which is how the system's settings files have always been read:
// section and key names ignore the case of ASCII letters; white space around
// names and values is dropped; a value wrapped in a matching pair of double
// or single quotes loses them; the first section and the first key of a name
// win; lines that are neither "[section]" nor "key=value" are ignored.
// Values are bytes in the ANSI code page (GBK); nothing is converted.
#ifndef VARNGUARD_PLATFORM_INI_FILE_H_
#define VARNGUARD_PLATFORM_INI_FILE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnguard::platform {

class IniFile {
 public:
  // Longest string value handed out (a 256-byte buffer with its terminator).
  static constexpr std::size_t kMaxStringLength = 255;

  IniFile() = default;
  static IniFile Parse(std::string_view text);
  // A file that cannot be read gives an empty IniFile (every key missing).
  static IniFile Load(const std::filesystem::path& path);

  // The value of `key` in `section`, or nullopt when it is missing.
  std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

  // GetPrivateProfileString: the value, or `fallback` when the key is
  // missing; cut at `max_length` bytes.
  std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                        std::size_t max_length = kMaxStringLength) const;

  // GetPrivateProfileInt: `fallback` when the key is missing or its value is
  // empty; otherwise the decimal number at the start of the value (an
  // optional sign, then digits, read up to the first other character; 0 when
  // there are none), wrapped to 32 bits.
  std::int32_t GetInt(std::string_view section, std::string_view key, std::int32_t fallback) const;

 private:
  struct Entry {
    int section_index;  // which "[section]" line, counted from 0
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

// WritePrivateProfileString: sets `key` of `section` to `value` in the file
// at `path`, keeping every other line as it is.  The key is replaced where it
// stands, or added at the end of its section; a missing section is added at
// the end of the file, a missing file is created (mode 0600 when `private_file`).
// The file is replaced through a temporary file and a rename, so readers never
// see half of it.  False when it cannot be written.
bool WriteIniString(const std::filesystem::path& path, std::string_view section,
                    std::string_view key, std::string_view value, bool private_file = false);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_INI_FILE_H_
