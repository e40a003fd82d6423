/*
 * Checks the two request wrappers. FilterRequest reads server variables into a buffer of a given
 * size and writes the response through the filter context. ExtensionRequest exposes the fields of
 * the extension block and passes its service requests on. The fakes record each call, so the tests
 * can read back what reached the server and in which order. A failed read comes back as a
 * VariableRead carrying the error code and the size that would have been needed.
 */
#include "engine/core/request_context.h"

#include <gtest/gtest.h>

#include "tests/support/fake_extension_block.h"
#include "tests/support/fake_filter_context.h"

namespace varnguard::testing {
namespace {

TEST(FilterRequestTest, ReadsVariablesThatFitTheirBuffer) {
  FakeFilterContext fake;
  // 2047 bytes plus the terminator fill a 2048-byte buffer exactly, while the 2048 bytes of
  // PATH_INFO are one too many.
  fake.variables["QUERY_STRING"] = std::string(2047, 'q');
  fake.variables["PATH_INFO"] = std::string(2048, 'p');
  const FilterRequest request(fake.pfc());

  std::string value;
  VariableRead read = request.GetServerVariable("QUERY_STRING", 2048, &value);
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(value.size(), 2047u);

  read = request.GetServerVariable("PATH_INFO", 2048, &value);  // no room for the terminator
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // needed_size counts the terminator, 2048 + 1 = 2049. The output string is left empty rather
  // than cut short.
  EXPECT_EQ(read.needed_size, 2049u);
  EXPECT_TRUE(value.empty());

  // A variable the server does not have fails with ERROR_INVALID_INDEX, which sets it apart from a
  // variable that is only too long.
  read = request.GetServerVariable("HTTP_X_FORWARDED_FOR", 128, &value);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_INVALID_INDEX));
}

TEST(FilterRequestTest, SendsHeadersAndBytes) {
  FakeFilterContext fake;
  const FilterRequest request(fake.pfc());
  EXPECT_TRUE(request.SendResponseHeader("200 OK", "Connection: close\r\n\r\n"));
  EXPECT_TRUE(request.WriteClient(std::string("a\0b", 3)));
  EXPECT_TRUE(request.AddHeadersOnDenial(nullptr));
  // The status gains an "HTTP/1.1 " prefix. The length 41 keeps the zero byte: 17 for the status
  // line, 21 for the header text and 3 for the body.
  EXPECT_EQ(fake.Response(), std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\na\0b", 41));
  EXPECT_EQ(fake.denial_header_calls, 1);

  // Once the fake refuses writes, WriteClient reports false instead of succeeding.
  fake.fail_write = true;
  EXPECT_FALSE(request.WriteClient("x"));
}

TEST(ExtensionRequestTest, ExposesTheBlockAndItsServices) {
  FakeExtensionBlock fake;
  fake.method = "post";
  fake.query_string = "a=1";
  fake.body = "x=1&y=2";
  fake.total_bytes = 100;
  fake.variables["URL"] = "/form.asp";
  const ExtensionRequest request(fake.ecb());

  EXPECT_EQ(request.method(), "post");
  EXPECT_EQ(request.query_string(), "a=1");
  EXPECT_EQ(request.available(), "x=1&y=2");
  EXPECT_EQ(request.total_bytes(), 100u);

  // A probe asks only for the size. "/form.asp" is 9 bytes, so the probe fails and reports 10
  // needed, the terminator included.
  const VariableRead probe = request.ProbeServerVariable("URL");
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(probe.needed_size, 10u);

  int context = 0;
  EXPECT_TRUE(request.SendResponseHeader("200 OK", "Content-Type: text/html\r\n\r\n"));
  EXPECT_TRUE(request.SetIoCompletion(nullptr, &context));
  HSE_EXEC_URL_INFO info{};
  info.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  EXPECT_TRUE(request.ExecUrl(&info));
  HSE_EXEC_URL_STATUS status{};
  EXPECT_TRUE(request.GetExecUrlStatus(&status));
  EXPECT_TRUE(request.DoneWithSession());

  // The recorded codes follow the order of the wrapper calls above, one service request per call.
  EXPECT_EQ(
      fake.service_requests,
      (std::vector<DWORD>{HSE_REQ_SEND_RESPONSE_HEADER, HSE_REQ_IO_COMPLETION, HSE_REQ_EXEC_URL,
                          HSE_REQ_GET_EXEC_URL_STATUS, HSE_REQ_DONE_WITH_SESSION}));
  EXPECT_EQ(fake.sent_headers[0].headers, "Content-Type: text/html\r\n\r\n");
  EXPECT_EQ(fake.completion_context, &context);
  EXPECT_EQ(fake.exec_url_calls[0].flags, HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR);
  // The status is the one the block hands back, copied into the caller's structure.
  EXPECT_EQ(status.uHttpStatusCode, 200);
  EXPECT_EQ(fake.done_with_session_calls, 1);
}

}  // namespace
}  // namespace varnguard::testing
