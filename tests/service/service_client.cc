/*
 * Implements the test-side console. TestClient wraps one loopback TCP socket whose descriptor is
 * -1 whenever it is closed; Send and Receive are the raw halves and Ask pairs them. The free
 * functions build chkhost and download messages whose last field is an MD5 hex digest over the
 * fields plus a shared secret. They also pull the password out of a chkhost reply and write a
 * helper script. Most failures are reported through gtest, but ConnectWithin returns false and
 * FreeLoopbackPort throws instead.
 */
#include "tests/service/service_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/md5.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {

namespace {

// The port is converted to network order; port 0 asks the kernel for any free port when the socket
// is bound.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

TestClient::TestClient(int port) : TestClient(port, "127.0.0.1") {}

TestClient::TestClient(int port, const char* source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Loopback(0);
  // Binding to `source` with port 0 before connecting fixes the peer address the service sees,
  // while the kernel still chooses the local port. A failure here is only recorded, and the
  // connect below still runs.
  if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ADD_FAILURE() << "cannot bind the client to " << source << ": errno " << errno;
  }
  const sockaddr_in address = Loopback(port);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port << ": errno " << errno;
  }
}

bool TestClient::ConnectWithin(int port, int timeout_ms) {
  const sockaddr_in address = Loopback(port);
  // Retries every 10 ms, so a 10000 ms limit gives 1001 tries. Each try closes the previous socket
  // and opens a new one rather than reusing a socket whose connect failed.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return true;
    }
    poll(nullptr, 0, 10);
  }
  return false;
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TestClient::Send(std::string_view bytes) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A fatal failure
  // here returns only from Send.
  ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TestClient::Received TestClient::Receive(int timeout_ms) {
  pollfd fds{fd_, POLLIN, 0};
  // A timeout or a poll error gives kTimedOut; readable data, end of stream and recv errors all go
  // through the single recv below.
  if (poll(&fds, 1, timeout_ms) <= 0) return {Outcome::kTimedOut, ""};
  char buffer[8192];
  const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
  // Zero (an orderly close) and recv errors both count as kClosed. A reply is whatever one recv
  // returns, up to 8192 bytes.
  if (n <= 0) return {Outcome::kClosed, ""};
  return {Outcome::kReply, std::string(buffer, static_cast<std::size_t>(n))};
}

std::string TestClient::Ask(std::string_view message) {
  Send(message);
  const Received received = Receive();
  EXPECT_EQ(received.outcome, Outcome::kReply) << "no reply to " << message;
  return received.bytes;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof(address);
  // Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
  // closed before returning, so the port was free only at that moment.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "a free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string ChkhostMessage(std::string_view a, std::string_view b, std::string_view key) {
  // The digest covers the fields as given, empty ones included, while the sent text replaces an
  // empty field with "!!!". For example, a = "" sends "varnguard$$$chkhost$$$!!!$$$b$$$<md5>" but
  // hashes "varnguard$$$chkhost$$$$$$b" followed by the key.
  const std::string entries = "varnguard$$$chkhost$$$" + std::string(a) + "$$$" + std::string(b);
  const std::string sent = "varnguard$$$chkhost$$$" + std::string(a.empty() ? "!!!" : a) + "$$$" +
                           std::string(b.empty() ? "!!!" : b);
  return sent + "$$$" + Md5Hex(entries + std::string(key));
}

std::string DownloadMessage(std::string_view x, std::string_view part1, std::string_view part2,
                            std::string_view password) {
  const std::string entries = "varnguard$$$download$$$" + std::string(x) + "$$$" +
                              std::string(part1) + "$$$" + std::string(part2);
  // No "!!!" substitution here, so empty parts are sent as empty fields.
  return entries + "$$$" + Md5Hex(entries + std::string(password));
}

std::string PasswordOf(std::string_view chkhost_reply) {
  // The password is the text after the last "$$$": "...$$$ab$$$pw" gives "pw", and a reply without
  // "$$$" gives "".
  const std::size_t last = chkhost_reply.rfind("$$$");
  return last == std::string_view::npos ? "" : std::string(chkhost_reply.substr(last + 3));
}

std::string WriteRunRecorder(const std::filesystem::path& script,
                             const std::filesystem::path& log) {
  // The log path is single-quoted inside the script, and the execute bits set by chmod let it be
  // run as a command.
  WriteFile(script, "#!/bin/sh\necho \"run $*\" >> '" + log.string() + "'\n");
  chmod(script.c_str(), 0755);
  return script.string();
}

}  // namespace varnguard::testing
