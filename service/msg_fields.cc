/*
 * Splits a received message into entries, joins entries back into the text a digest covers,
 * compares a received digest with the computed one and builds the three-field replies.
 */
#include "service/msg_fields.h"

#include "common/ascii.h"

namespace varnguard::service {

// Example: "$$a$!!!$b" gives "a", "", "b" and the trailing empty entry, four in all.
MsgFields SplitMessage(std::string_view message) {
  MsgFields fields;
  std::size_t pos = 0;
  while (pos < message.size()) {
    if (message[pos] == '$') {
      ++pos;
      continue;
    }
    std::size_t end = message.find('$', pos);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view field = message.substr(pos, end - pos);
    fields.emplace_back(field == "!!!" ? std::string_view() : field);
    pos = end;
  }
  fields.emplace_back();
  return fields;
}

std::string JoinEntries(const MsgFields& fields, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count && i < fields.size(); ++i) {
    if (i > 0) text += kSeparator;
    text += fields[i];
  }
  return text;
}

// Only `received` is lower-cased, so an `expected` with upper-case letters never matches;
// differences are OR-ed so every byte is visited.
bool DigestMatches(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(AsciiToLower(received[i]) ^ expected[i]);
  }
  return difference == 0;
}

std::string Reply(std::string_view command, std::string_view detail, std::string_view code) {
  std::string reply(kProtocolTag);
  reply += kSeparator;
  reply += command;
  reply += kSeparator;
  reply += detail;
  reply += kSeparator;
  reply += code;
  return reply;
}

}  // namespace varnguard::service
