// Messages between the supervisor and a worker process over a SOCK_SEQPACKET
// socket pair: one message per datagram, a type byte, a text, and possibly
// one descriptor (a client connection being handed over).
#ifndef VARNGUARD_HOST_CHANNEL_H_
#define VARNGUARD_HOST_CHANNEL_H_

#include <string>
#include <string_view>

namespace varnguard::host {

enum class Message : char {
  kReady = 'R',       // worker -> supervisor: serving; text: its pid
  kError = 'E',       // worker -> supervisor: could not start; text: why
  kRetire = 'T',      // supervisor -> worker: stop accepting, hand connections on
  kStop = 'S',        // supervisor -> worker: stop accepting, close connections when idle
  kRetired = 'D',     // worker -> supervisor: no longer accepting, idle connections handed on
  kConnection = 'C',  // either way: a client connection; text: bytes read but not yet served
};

// Sends one message; `fd` (when >= 0) travels with it.  False on failure.
bool SendMessage(int channel, Message type, std::string_view text, int fd = -1);
// Receives one message, waiting for it.  False at the end of the channel or
// on failure.  *fd is the descriptor that came with it, or -1.
bool ReceiveMessage(int channel, Message* type, std::string* text, int* fd);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_CHANNEL_H_
