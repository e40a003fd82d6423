// The management password: the file PassWord.txt in the install root and
// its copy in memory (strSerPassWord), both behind the password lock.
//
// The first accepted chkhost on a server without the file makes a password
// of six random numbers from the strong random source and creates the file;
// every later one reads the file again, so an administrator can change the
// password by editing it.  The file is created readable and writable by its
// owner only: whoever reads it can order downloads and restarts.
#ifndef VARNGUARD_SERVICE_PASSWORD_STORE_H_
#define VARNGUARD_SERVICE_PASSWORD_STORE_H_

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace varnguard::service {

inline constexpr std::string_view kPasswordFileName = "PassWord.txt";

// vgdReadPassFile: the first line of the password file under `root` (found
// without regard to letter case), without its line end; empty when the file
// is missing, unreadable or empty.
std::string vgdReadPassFile(const std::filesystem::path& root);

// Six numbers 0..32767 from env->RandomBytes, in decimal, joined: 6 to 30
// digits.  nullopt when the random source fails (no weaker source is used).
std::optional<std::string> MakePassword(platform::Env* env);

class PasswordStore {
 public:
  PasswordStore(platform::Env* env, std::filesystem::path root);
  PasswordStore(const PasswordStore&) = delete;
  PasswordStore& operator=(const PasswordStore&) = delete;

  // At service start: holds the file's password (empty without a file).
  void Load();

  // The password step of an accepted chkhost, all under the lock: reads the
  // file when it exists, else makes a password and creates the file (mode
  // 0600, never through an existing name).  Returns the password now held,
  // or nullopt when the file could not be created or written (nothing is
  // left behind and the held password is unchanged).
  std::optional<std::string> RefreshForChkhost();

  // The password held now; empty while there is none.
  std::string Current() const;

 private:
  platform::Env* const env_;
  const std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::string password_;  // guarded by mutex_
};

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_PASSWORD_STORE_H_
