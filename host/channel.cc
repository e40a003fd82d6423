/*
 * Sends and receives supervisor-worker messages, each as one sendmsg or recvmsg. A message is a
 * type byte followed by the text, and it may carry one descriptor as SCM_RIGHTS ancillary data.
 * Both sides use the same kMaxMessage bound, so the receiver's fixed buffer holds any message the
 * sender lets out.
 */
#include "host/channel.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace varnguard::host {

// Larger than any request head a worker keeps (VgdMaxRequestBytes has no
// use beyond this) with room for the type byte.
constexpr std::size_t kMaxMessage = 256 * 1024;

bool SendMessage(int channel, Message type, std::string_view text, int fd) {
  std::string payload(1, static_cast<char>(type));
  payload.append(text);
  // The receiver's buffer is kMaxMessage bytes, so a longer payload is refused here rather than
  // sent.
  if (payload.size() > kMaxMessage) return false;
  iovec iov{payload.data(), payload.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  // The control buffer is attached only when a descriptor goes along; otherwise msg_control stays
  // null from msghdr{}.
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
    // Success needs every byte of the payload accepted; a short count counts as failure.
    if (n >= 0) return static_cast<std::size_t>(n) == payload.size();
    if (errno != EINTR) return false;
  }
}

bool ReceiveMessage(int channel, Message* type, std::string* text, int* fd) {
  std::vector<char> buffer(kMaxMessage);
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  *fd = -1;
  ssize_t n;
  do {
    n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // 0 means the peer closed the channel. Any accepted message has at least the type byte, so n - 1
  // below is never negative.
  if (n <= 0) return false;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
      std::memcpy(fd, CMSG_DATA(cmsg), sizeof(int));
    }
  }
  *type = static_cast<Message>(buffer[0]);
  text->assign(buffer.data() + 1, static_cast<std::size_t>(n) - 1);
  return true;
}

}  // namespace varnguard::host
