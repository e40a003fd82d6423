#include "engine/core/pattern_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"

namespace varnguard::pattern_cache {
namespace {

// An entry: the magic line, then the input and the database, each after
// its length (8 bytes, this machine's order: a database only loads on the
// kind of machine that compiled it anyway).
constexpr std::string_view kMagic = "VGPATTERNS1\n";
constexpr std::string_view kSuffix = ".hsdb";
constexpr std::string_view kTempPrefix = ".tmp-";
// A temporary file this old was left by a writer that died.
constexpr std::int64_t kStaleTempSeconds = 600;
constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 30;

// The folder lives in a function: the engine loads its settings while the
// library's static objects are still being made, maybe before this file's.
struct FolderSetting {
  std::mutex mutex;
  std::filesystem::path folder;
};
FolderSetting& TheFolder() {
  static FolderSetting setting;
  return setting;
}
std::atomic<unsigned> g_temp_counter{0};

// Nobody but this user (or root) can have written it.
bool Trusted(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder, open, when it is there (or could be made) and can be trusted.
int OpenFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)) {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !Trusted(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The entry's file name: a hash of the input (FNV-1a).  Only a lookup key:
// the entry itself says what it was compiled from.
std::string EntryName(std::string_view input) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : input) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(name) + std::string(kSuffix);
}

void PutLength(std::string* out, std::uint64_t length) {
  out->append(reinterpret_cast<const char*>(&length), sizeof length);
}

// Takes a length and that many bytes from the front of `in`.
bool TakeField(std::string_view* in, std::string_view* field) {
  std::uint64_t length = 0;
  if (in->size() < sizeof length) return false;
  std::memcpy(&length, in->data(), sizeof length);
  in->remove_prefix(sizeof length);
  if (length > in->size()) return false;
  *field = in->substr(0, length);
  in->remove_prefix(length);
  return true;
}

std::int64_t ModifiedNanoseconds(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Keeps the newest kMaxEntries entries and removes temporary files that
// writers which died left behind.
void Prune(int folder_fd) {
  const int walk_fd = ::dup(folder_fd);
  if (walk_fd < 0) return;
  DIR* dir = ::fdopendir(walk_fd);
  if (!dir) {
    ::close(walk_fd);
    return;
  }
  std::vector<std::pair<std::int64_t, std::string>> entries;
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    const bool entry = name.size() > kSuffix.size() && name.ends_with(kSuffix);
    const bool temp = name.starts_with(kTempPrefix);
    if (!entry && !temp) continue;
    struct stat st{};
    if (::fstatat(folder_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (temp) {
      if (now - static_cast<std::int64_t>(st.st_mtim.tv_sec) > kStaleTempSeconds) {
        ::unlinkat(folder_fd, item->d_name, 0);
      }
      continue;
    }
    entries.emplace_back(ModifiedNanoseconds(st), std::string(name));
  }
  ::closedir(dir);
  if (entries.size() <= kMaxEntries) return;
  std::sort(entries.begin(), entries.end());
  for (std::size_t i = 0; i + kMaxEntries < entries.size(); ++i) {
    ::unlinkat(folder_fd, entries[i].second.c_str(), 0);
  }
}

}  // namespace

void SetFolder(const std::filesystem::path& folder) {
  FolderSetting& setting = TheFolder();
  std::lock_guard lock(setting.mutex);
  setting.folder = folder;
}

std::filesystem::path Folder() {
  FolderSetting& setting = TheFolder();
  std::lock_guard lock(setting.mutex);
  return setting.folder;
}

std::optional<std::string> Load(std::string_view input) {
  const std::filesystem::path folder = Folder();
  if (folder.empty()) return std::nullopt;
  const platform::FileDescriptor folder_fd(OpenFolder(folder));
  if (folder_fd.get() < 0) return std::nullopt;
  const platform::FileDescriptor fd(
      ::openat(folder_fd.get(), EntryName(input).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxEntryBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  std::string_view rest = bytes;
  std::string_view stored_input;
  std::string_view database;
  if (!rest.starts_with(kMagic)) return std::nullopt;
  rest.remove_prefix(kMagic.size());
  if (!TakeField(&rest, &stored_input) || stored_input != input) return std::nullopt;
  if (!TakeField(&rest, &database) || !rest.empty() || database.empty()) return std::nullopt;
  ::futimens(fd.get(), nullptr);  // used now: pruned last
  return std::string(database);
}

void Store(std::string_view input, std::string_view database) {
  const std::filesystem::path folder = Folder();
  if (folder.empty()) return;
  const platform::FileDescriptor folder_fd(OpenFolder(folder));
  if (folder_fd.get() < 0) return;
  std::string entry(kMagic);
  PutLength(&entry, input.size());
  entry += input;
  PutLength(&entry, database.size());
  entry += database;
  const std::string temp = std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(g_temp_counter.fetch_add(1));
  bool written = false;
  {
    const platform::FileDescriptor fd(::openat(
        folder_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    written = platform::WriteAll(fd.get(), entry);
  }
  if (!written ||
      ::renameat(folder_fd.get(), temp.c_str(), folder_fd.get(), EntryName(input).c_str()) != 0) {
    ::unlinkat(folder_fd.get(), temp.c_str(), 0);
    return;
  }
  Prune(folder_fd.get());
}

}  // namespace varnguard::pattern_cache
