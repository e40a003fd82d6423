// Temporary folders and small file helpers for tests.
#ifndef VARNGUARD_TESTS_SUPPORT_TEMP_DIR_H_
#define VARNGUARD_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace varnguard::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path` (creating parent folders); aborts the test on failure.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
// The bytes of `path`, or an empty string when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Holds an exclusive lock on a file, as another program of the system would
// while it has the file open.
class FileHolder {
 public:
  explicit FileHolder(const std::filesystem::path& path);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

 private:
  int fd_;
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SUPPORT_TEMP_DIR_H_
