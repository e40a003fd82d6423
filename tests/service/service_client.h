// The management console's side of the protocol, for tests: a TCP client on
// 127.0.0.1 and the messages it sends.  Free of <chrono>, so that tests
// compiled for GBK texts can use it.
#ifndef VARNGUARD_TESTS_SERVICE_SERVICE_CLIENT_H_
#define VARNGUARD_TESTS_SERVICE_SERVICE_CLIENT_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace varnguard::testing {

// Long enough for any answer on a loaded machine; reached only when a test fails.
inline constexpr int kAnswerTimeoutMs = 10'000;

// One TCP connection to 127.0.0.1.
class TestClient {
 public:
  TestClient() = default;         // not connected; see ConnectWithin
  explicit TestClient(int port);  // connects; a failure fails the test
  // Connects from `source`, another address of the loopback net (127.0.0.2),
  // so that the service sees a second peer.
  TestClient(int port, const char* source);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Tries to connect to `port` until it succeeds or `timeout_ms` have passed.
  bool ConnectWithin(int port, int timeout_ms);

  void Send(std::string_view bytes);

  enum class Outcome { kReply, kClosed, kTimedOut };
  struct Received {
    Outcome outcome;
    std::string bytes;
  };
  // Waits up to `timeout_ms` for bytes, the peer's close, or neither.
  Received Receive(int timeout_ms = kAnswerTimeoutMs);
  // Sends `message` and returns the reply; "" (and a test failure) when the
  // connection closed or nothing came.
  std::string Ask(std::string_view message);
  void Close();

 private:
  int fd_ = -1;
};

// A 127.0.0.1 port nothing listened on a moment ago.
int FreeLoopbackPort();

// "varnguard$$$chkhost$$$<a>$$$<b>$$$<digest>" with the digest of the
// entries followed by `key` (arguments as stored: "" is sent as "!!!").
std::string ChkhostMessage(std::string_view a, std::string_view b, std::string_view key);
std::string DownloadMessage(std::string_view x, std::string_view part1, std::string_view part2,
                            std::string_view password);
// The password carried by an accepted chkhost reply.
std::string PasswordOf(std::string_view chkhost_reply);

// A shell script that appends "run <arguments>" to `log` each time it runs.
std::string WriteRunRecorder(const std::filesystem::path& script, const std::filesystem::path& log);

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SERVICE_SERVICE_CLIENT_H_
