// The management protocol's messages: fields, replies and digests.
//
// A message is `$`-separated fields.  A run of `$` counts as one separator
// and `$` at either end gives no field, so no field is ever empty as sent; a
// field of exactly "!!!" stands for an empty one.  After the last field one
// empty entry is always appended: n fields give n+1 entries.  Replies are
// fields joined by "$$$", sent without terminator.
#ifndef VARNGUARD_SERVICE_MSG_FIELDS_H_
#define VARNGUARD_SERVICE_MSG_FIELDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace varnguard::service {

inline constexpr std::string_view kProtocolTag = "varnguard";
inline constexpr std::string_view kSeparator = "$$$";

using MsgFields = std::vector<std::string>;

// The entries of `message` (always at least one: the trailing empty entry).
MsgFields SplitMessage(std::string_view message);

// Number of fields the message carried (entries without the trailing one).
inline std::size_t FieldCount(const MsgFields& fields) { return fields.size() - 1; }

// The entries [0, count) joined by "$$$": the text a digest covers before
// its secret is appended.
std::string JoinEntries(const MsgFields& fields, std::size_t count);

// True when `received` is the hexadecimal digest `expected` (lower case),
// ignoring the letter case of `received`.  The time taken does not depend on
// where the two differ, so a peer cannot find the digest byte by byte.
bool DigestMatches(std::string_view received, std::string_view expected);

// "varnguard$$$<command>$$$<detail>$$$<code>".
std::string Reply(std::string_view command, std::string_view detail, std::string_view code);

// Where a command sends its replies: one connection.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Sends `reply` in one piece.  Its outcome is not examined: what follows a
  // reply runs whether or not the peer got it.
  virtual void Send(std::string_view reply) = 0;
};

// What becomes of the connection after a message.
enum class ConnectionAction {
  kKeepOpen,  // go on receiving
  kClose,     // close it (after the reply, if any)
};

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_MSG_FIELDS_H_
