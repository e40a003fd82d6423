/*
 * Checks Md5Hex against known digests. It also checks that feeding Md5 in two Update calls gives
 * the same digest as hashing the whole input at once. The lengths sit around the 64-byte block
 * edges and around 55/56 bytes, the point past which MD5's padding and 8-byte length no longer fit
 * in the same block.
 */
#include "common/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace varnguard {
namespace {

TEST(Md5Test, MatchesTheReferenceSuite) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("\xD6\xD0\xCE\xC4"), "bcce109775e8e1972e9f5fcda3e12895"},  // GBK bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;
}

TEST(Md5Test, PiecewiseUpdatesGiveTheSameDigestAcrossBlockEdges) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 7));
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    const std::string whole = Md5Hex(std::string_view(data).substr(0, length));
    // Splits step by 13 from 0. For length 55 that gives 0, 13, 26, 39 and 52. Split 0 makes the
    // first Update empty, and length 65 reaches split 65, which makes the second Update empty.
    for (std::size_t split = 0; split <= length; split += 13) {
      Md5 md5;
      md5.Update(std::string_view(data).substr(0, split));
      md5.Update(std::string_view(data).substr(split, length - split));
      std::string hex;
      // Final's raw bytes are turned into lowercase hex by hand, high nibble first, so they can be
      // compared with Md5Hex's text.
      for (unsigned char byte : md5.Final()) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
      }
      EXPECT_EQ(hex, whole) << "length " << length << " split " << split;
    }
  }
}

}  // namespace
}  // namespace varnguard
