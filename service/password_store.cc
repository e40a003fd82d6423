/*
 * Keeps the management password in memory under mutex_ and in a one-line file in the install root.
 * Load fills it at start. RefreshForChkhost either rereads the file, or, when no name exists
 * there, creates the file once with a fresh password from MakePassword. Current hands out copies,
 * and every access to password_ takes mutex_, so one chkhost's create-or-read step cannot
 * interleave with another's.
 */
#include "service/password_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

#include "platform/install_root.h"

namespace varnguard::service {

std::string vgdReadPassFile(const std::filesystem::path& root) {
  std::ifstream in(platform::FindInFolder(root, kPasswordFileName), std::ios::binary);
  std::string line;
  // A missing file and an empty first line both give the empty string, which Current then reports
  // as no password.
  if (!in || !std::getline(in, line)) return {};
  // Drops one trailing CR so a file saved with CRLF line ends reads the same: "1234\r\n5678" gives
  // "1234".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> MakePassword(platform::Env* env) {
  std::uint16_t numbers[6];
  if (!env->RandomBytes(numbers, sizeof(numbers))) return std::nullopt;
  std::string password;
  // Each 16-bit value is cut to 15 bits, so 0x8001 gives "1"; six such numbers are joined into the
  // password.
  for (const std::uint16_t number : numbers) password += std::to_string(number & 0x7fff);
  return password;
}

PasswordStore::PasswordStore(platform::Env* env, std::filesystem::path root)
    : env_(env), root_(std::move(root)) {}

void PasswordStore::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  password_ = vgdReadPassFile(root_);
}

std::optional<std::string> PasswordStore::RefreshForChkhost() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::filesystem::path path = platform::FindInFolder(root_, kPasswordFileName);
  struct stat st;
  // lstat, not stat: any entry under that name, a symbolic link included, takes the read path and
  // is never replaced.
  if (lstat(path.c_str(), &st) == 0) {
    password_ = vgdReadPassFile(root_);
    return password_;
  }

  const std::optional<std::string> made = MakePassword(env_);
  if (!made) return std::nullopt;
  // O_EXCL: a name that appeared meanwhile (a link planted there included)
  // is never written through.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // A short write counts as a failure, and so does a failing close below.
  bool ok = write(fd, made->data(), made->size()) == static_cast<ssize_t>(made->size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    // A password the console learns but the file lacks would stop working
    // at the next start: leave no half-written file.
    const int error = errno;
    unlink(path.c_str());
    errno = error;
    return std::nullopt;
  }
  // password_ changes only after the file holds the same text, so memory and file agree.
  password_ = *made;
  return password_;
}

std::string PasswordStore::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return password_;
}

}  // namespace varnguard::service
