// The log console's shared state: the accepted logins and the count of
// failed logins by client address.  Both classes lock themselves; neither
// takes another lock while it holds its own.
#ifndef VARNGUARD_ENGINE_FILTER_CONSOLE_LOGINS_H_
#define VARNGUARD_ENGINE_FILTER_CONSOLE_LOGINS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/env.h"

namespace varnguard {

// The values of accepted logins (arrLoginCookie): 32 upper-case hexadecimal
// digits each, appended by every successful login.  A login lasts while it
// is used: one not used for the idle time the caller gives goes, and the
// list goes with the worker process.
class LoginCookies {
 public:
  // Makes a fresh login value from `env`'s strong random source and appends
  // it, used at `now`.  Empty when no random bytes could be had.
  std::string Add(platform::Env& env, std::int64_t now);

  // True when the value of a login used within the last `idle_seconds`
  // occurs anywhere in `cookie` (exact case); that login's last use becomes
  // `now`.  Logins idle longer are removed.
  bool Accepts(std::string_view cookie, std::int64_t now, std::int64_t idle_seconds);

  // Removes every login whose value occurs in `cookie`; how many went.
  std::size_t Remove(std::string_view cookie);

  // `cookie` (a Cookie header) without the pairs that are login values (a
  // nameless cookie: the value alone, or "=" and the value), the others
  // joined by "; "; nullopt when it holds none.
  std::optional<std::string> WithoutLogins(std::string_view cookie) const;

  // No login is held; read without the lock.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  struct Login {
    std::string value;
    std::int64_t last_use;
  };
  void StoreCountLocked() { count_.store(arrLoginCookie.size(), std::memory_order_release); }

  mutable std::mutex mutex_;
  std::vector<Login> arrLoginCookie;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};
};

// Failed logins by client address.  After kMaxFailures failures within
// kWindowSeconds an address is refused every try, the right one included,
// for kLockSeconds.  At most kMaxAddresses addresses are followed; when a
// new one finds no room, those whose window and lock are over go, and if
// that is not enough the one followed longest.
class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::int64_t kWindowSeconds = 60;
  static constexpr std::int64_t kLockSeconds = 60;
  static constexpr std::size_t kMaxAddresses = 10000;

  // Whether `address` is refused at `now`.
  bool Refused(std::string_view address, std::int64_t now) const;
  // Counts a failed try; true when it makes the address refused.
  bool Failed(std::string_view address, std::int64_t now);
  // A successful login forgets the address's failures.
  void Succeeded(std::string_view address);

 private:
  struct Record {
    std::int64_t window_start = 0;
    int failures = 0;
    std::int64_t locked_until = 0;
  };
  void MakeRoomLocked(std::int64_t now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;  // guarded by mutex_
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_FILTER_CONSOLE_LOGINS_H_
