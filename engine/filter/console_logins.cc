/*
 * Keeps the console's shared state, each class behind its own mutex: login values with their last
 * use, and failure records by client address. Accepts and Remove match a value anywhere in a
 * Cookie header, while WithoutLogins drops only pairs equal to a value. Every change to the login
 * list republishes its size, so empty() can read it without the lock.
 */
#include "engine/filter/console_logins.h"

#include <algorithm>

#include "common/ascii.h"

namespace varnguard {

std::string LoginCookies::Add(platform::Env& env, std::int64_t now) {
  unsigned char random[16];
  // On failure nothing is appended, and the caller gets an empty string.
  if (!env.RandomBytes(random, sizeof(random))) return std::string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  // Each byte gives two digits, high half first, so 16 bytes make 32 characters; byte 0x3A gives
  // "3A".
  for (unsigned char byte : random) {
    value += kHex[byte >> 4];
    value += kHex[byte & 15];
  }
  // The value is built before the lock is taken, so the lock covers only the append and the count
  // update.
  std::lock_guard<std::mutex> lock(mutex_);
  arrLoginCookie.push_back(Login{value, now});
  StoreCountLocked();
  return value;
}

bool LoginCookies::Accepts(std::string_view cookie, std::int64_t now, std::int64_t idle_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expiry happens on every check: a login last used at 100 with idle 600 is kept at now 700 and
  // gone at 701.
  std::erase_if(arrLoginCookie,
                [&](const Login& login) { return now - login.last_use > idle_seconds; });
  StoreCountLocked();
  for (Login& login : arrLoginCookie) {
    if (cookie.find(login.value) != std::string_view::npos) {
      // max keeps last_use from moving back when `now` is earlier than a stored use.
      login.last_use = std::max(login.last_use, now);
      return true;
    }
  }
  return false;
}

std::size_t LoginCookies::Remove(std::string_view cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t removed = std::erase_if(arrLoginCookie, [&](const Login& login) {
    return cookie.find(login.value) != std::string_view::npos;
  });
  StoreCountLocked();
  return removed;
}

std::optional<std::string> LoginCookies::WithoutLogins(std::string_view cookie) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto is_login = [&](std::string_view pair) {
    // A pair "=value" is compared without its '='; a pair "name=value" never equals a value.
    if (pair.starts_with('=')) pair.remove_prefix(1);
    return std::any_of(arrLoginCookie.begin(), arrLoginCookie.end(),
                       [&](const Login& login) { return pair == login.value; });
  };
  std::string kept;
  bool removed = false;
  while (!cookie.empty()) {
    // find gives npos once no ';' is left, so the last pair runs to the end.
    const std::size_t end = std::min(cookie.find(';'), cookie.size());
    const std::string_view pair = TrimAsciiWhiteSpace(cookie.substr(0, end));
    cookie.remove_prefix(std::min(end + 1, cookie.size()));
    if (is_login(pair)) {
      removed = true;
    } else if (!pair.empty()) {
      if (!kept.empty()) kept += "; ";
      kept += pair;
    }
  }
  if (!removed) return std::nullopt;
  return kept;
}

bool LoginThrottle::Refused(std::string_view address, std::int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = records_.find(std::string(address));
  return it != records_.end() && now < it->second.locked_until;
}

bool LoginThrottle::Failed(std::string_view address, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(std::string(address));
  if (it == records_.end()) {
    MakeRoomLocked(now);
    it = records_.emplace(std::string(address), Record{now, 0, 0}).first;
  }
  Record& record = it->second;
  // The window restarts after kWindowSeconds, or when `now` is before its start, as it is during a
  // lock.
  if (now - record.window_start >= kWindowSeconds || now < record.window_start) {
    record.window_start = now;
    record.failures = 0;
  }
  if (++record.failures < kMaxFailures) return false;
  record.locked_until = now + kLockSeconds;
  record.failures = 0;
  // Counting starts fresh from the lock's end, so five new failures are needed to lock the address
  // again.
  record.window_start = record.locked_until;
  return true;
}

void LoginThrottle::Succeeded(std::string_view address) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase(std::string(address));
}

void LoginThrottle::MakeRoomLocked(std::int64_t now) {
  if (records_.size() < kMaxAddresses) return;
  std::erase_if(records_, [&](const auto& item) {
    const Record& record = item.second;
    // Only records that are neither locked nor inside a live window are dropped.
    return now >= record.locked_until && now - record.window_start >= kWindowSeconds;
  });
  if (records_.size() < kMaxAddresses) return;
  // If the map is still full, the earliest window start goes, so the new address always finds
  // room.
  const auto oldest = std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.window_start < b.second.window_start; });
  records_.erase(oldest);
}

}  // namespace varnguard
