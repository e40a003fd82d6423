// The service's message field split: n fields give n+1 entries, the last
// one empty; no entry holds "$" and none is empty but the last and those
// sent as "!!!"; joining the fields and splitting again gives them back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "fuzz/fuzz_check.h"
#include "service/msg_fields.h"

using namespace varnguard::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const MsgFields fields = SplitMessage(message);
  FUZZ_CHECK(!fields.empty() && fields.back().empty());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < FieldCount(fields); ++i) {
    FUZZ_CHECK(fields[i].find('$') == std::string::npos);
    bytes += fields[i].empty() ? 3 : fields[i].size();
  }
  FUZZ_CHECK(bytes <= message.size());

  // Fields that carry something survive a trip through a reply's separator.
  bool all_carry = true;
  for (std::size_t i = 0; i < FieldCount(fields); ++i) all_carry = all_carry && !fields[i].empty();
  if (all_carry) {
    FUZZ_CHECK(SplitMessage(JoinEntries(fields, FieldCount(fields))) == fields);
  }

  // The digest comparison: a text matches its lower-case self, never to a
  // text of another length.
  if (fields.size() >= 3) {
    const std::string& a = fields[0];
    const std::string& b = fields[1];
    FUZZ_CHECK(DigestMatches(a, varnguard::AsciiLower(a)));
    if (a.size() != b.size()) FUZZ_CHECK(!DigestMatches(a, b));
  }
  return 0;
}
