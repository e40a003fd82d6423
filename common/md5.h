// MD5 message digest (RFC 1321).  The engine's log console and the
// management service both check logins with it; both use this routine.
#ifndef VARNGUARD_COMMON_MD5_H_
#define VARNGUARD_COMMON_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnguard {

// Incremental MD5.  Not thread-safe; one object per digest.
class Md5 {
 public:
  Md5();
  void Update(const void* data, std::size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // Ends the digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 16> Final();

 private:
  void Transform(const std::uint8_t block[64]);

  std::array<std::uint32_t, 4> state_;
  std::uint64_t length_ = 0;  // bytes fed so far
  std::array<std::uint8_t, 64> buffer_{};
};

// The digest of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace varnguard

#endif  // VARNGUARD_COMMON_MD5_H_
