/*
 * Makes and removes temporary folders, reads and writes whole files, and holds flock locks for
 * tests. Removal and folder creation ignore errors through error_code overloads.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace varnguard::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnguard-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a mutable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // In a void function, ASSERT_TRUE returns from WriteFile only, but the test is still marked
  // failed.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

FileHolder::FileHolder(const std::filesystem::path& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  // With LOCK_NB, a file someone else already holds fails at once instead of blocking.
  if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("cannot hold " + path.string());
  }
}

FileHolder::~FileHolder() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace varnguard::testing
