// The server variables as filters and extensions read them, from a request
// state made by hand: no process, no socket.
#include "host/server_variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace varnguard::host {
namespace {

namespace http = boost::beast::http;

// Builds one request by hand (header fields, a site, a four-byte body, request state and
// connection data) and checks what LookUpServerVariable and GetServerVariable answer for it. The
// constructor fills every input, and each test changes only the fields it is about before it asks.
// Look wraps LookUpServerVariable and turns a false return into nullopt, so "not found" and "found
// but empty" stay distinct. The tests cover fixed names, names built from headers, the ALL_HTTP
// and ALL_RAW listings, the VG_PROXIED decision and the buffer-size rules of GetServerVariable.
class ServerVariablesTest : public ::testing::Test {
 protected:
  // The body "a=12" is four bytes, which is where CONTENT_LENGTH "4" comes from. X-Custom and
  // x-custom differ only in case, so HTTP_X_CUSTOM joins them, while ALL_HTTP and ALL_RAW keep
  // them as two lines. X_Under keeps its underscore so the tests can show that HTTP_X_UNDER does
  // not find it.
  ServerVariablesTest() : body_(std::string_view("a=12")) {
    // The Host header keeps its case and port for HTTP_HOST, while SERVER_NAME answers from
    // host_name below.
    headers_.insert(http::field::host, "Example.test:8080");
    headers_.insert("Accept-Encoding", "gzip");
    headers_.insert("X-Custom", "one");
    headers_.insert("x-custom", "two");
    headers_.insert("X_Under", "spelt with an underscore");
    headers_.insert(http::field::content_type, "application/x-www-form-urlencoded");
    site_.id = "3";
    site_.document_root = "/srv/www";
    request_.method = "POST";
    // target keeps the encoding and the query for UNENCODED_URL, whereas URL, PATH_INFO and
    // SCRIPT_NAME answer the decoded url.
    request_.target = "/a%20b.asp?x=1";
    request_.raw_path = "/a%20b.asp";
    request_.query = "x=1";
    request_.url = "/a b.asp";
    request_.physical = "/srv/www/a b.asp";
    request_.host_name = "example.test";
    // Both pointers refer to members of the fixture, which live for the whole test; a test sets
    // them to nullptr to check the fallbacks.
    request_.site = &site_;
    request_.body = &body_;
    connection_.remote_addr = "127.0.0.9";
    connection_.remote_port = "40001";
    connection_.local_addr = "127.0.0.1";
    connection_.local_port = "8080";
    connection_.local_port_number = 8080;
  }

  // value may point into scratch, which ends at return, so the answer is copied into a std::string
  // before scratch goes away.
  std::optional<std::string> Look(std::string_view name) {
    std::string scratch;
    std::string_view value;
    if (!LookUpServerVariable(name, headers_, request_, connection_, &scratch, &value)) {
      return std::nullopt;
    }
    return std::string(value);
  }

  http::fields headers_;
  Site site_;
  RequestBody body_;
  RequestState request_;
  ConnectionInfo connection_;
};

// The auth variables are found and answer empty strings, which differs from the nullopt of an
// unknown name. APPL_MD_PATH puts the site id "3" into the path, and APPL_PHYSICAL_PATH is
// document_root with a slash added.
TEST_F(ServerVariablesTest, EachNamedVariableAnswersFromTheRequestOrTheConnection) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "x=1"},
      {"URL", "/a b.asp"},
      {"PATH_INFO", "/a b.asp"},
      {"SCRIPT_NAME", "/a b.asp"},
      {"UNENCODED_URL", "/a%20b.asp?x=1"},
      {"SCRIPT_TRANSLATED", "/srv/www/a b.asp"},
      {"PATH_TRANSLATED", "/srv/www/a b.asp"},
      {"SERVER_NAME", "example.test"},
      {"SERVER_PORT", "8080"},
      {"LOCAL_ADDR", "127.0.0.1"},
      {"REMOTE_ADDR", "127.0.0.9"},
      {"REMOTE_HOST", "127.0.0.9"},
      {"REMOTE_PORT", "40001"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "vgdhost/0.1"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"HTTPS", "off"},
      {"SERVER_PORT_SECURE", "0"},
      {"CONTENT_LENGTH", "4"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"INSTANCE_ID", "3"},
      {"APPL_MD_PATH", "/LM/W3SVC/3/ROOT"},
      {"APPL_PHYSICAL_PATH", "/srv/www/"},
      {"AUTH_TYPE", ""},
      {"AUTH_USER", ""},
      {"LOGON_USER", ""},
      {"REMOTE_USER", ""},
      {"AUTH_PASSWORD", ""},
      {"server_port", "8080"},  // names are not case-sensitive
      {"HTTP_HOST", "Example.test:8080"},
      {"HTTP_ACCEPT_ENCODING", "gzip"},
      {"http_accept_encoding", "gzip"},
      {"HTTP_X_CUSTOM", "one, two"},  // several headers of one name are joined
      {"HEADER_X_Under", "spelt with an underscore"},
      {"HEADER_accept-encoding", "gzip"},
  };
  for (const auto& c : cases) {
    const auto value = Look(c.name);
    // ASSERT stops the test at the first name that is not found; the name is streamed so the
    // failing case can be identified.
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(*value, c.value) << c.name;
  }
}

// "HTTP_" and "HEADER_" have nothing after the prefix, "" is the empty name, and "URLX" shows that
// a fixed name must match whole and not as a prefix.
TEST_F(ServerVariablesTest, UnknownNamesAndAbsentHeadersAreNotFound) {
  // An underscore in HTTP_x stands for a dash: the header spelt with an
  // underscore never answers there, so it cannot pass for X-Under.
  for (const char* name : {"NO_SUCH_VARIABLE", "HTTP_X_UNDER", "HTTP_REFERER", "HTTP_", "HEADER_",
                           "HEADER_X-Missing", "", "URLX"}) {
    EXPECT_FALSE(Look(name)) << name;
  }
}

// Each cleared field has its own fallback. Version 10 gives "HTTP/1.0". With no host_name,
// SERVER_NAME falls back to the local address. With no body, CONTENT_LENGTH is "0". With no site,
// APPL_PHYSICAL_PATH is "/" and INSTANCE_ID is empty.
TEST_F(ServerVariablesTest, TheRequestsStateDecidesVersionNameAndLength) {
  request_.version = 10;
  request_.host_name.clear();
  request_.body = nullptr;
  request_.site = nullptr;
  EXPECT_EQ(Look("SERVER_PROTOCOL"), "HTTP/1.0");
  EXPECT_EQ(Look("SERVER_NAME"), "127.0.0.1");  // no Host: the local address
  EXPECT_EQ(Look("CONTENT_LENGTH"), "0");
  EXPECT_EQ(Look("APPL_PHYSICAL_PATH"), "/");
  EXPECT_EQ(Look("INSTANCE_ID"), "");
}

// VG_PROXIED tells a filter whether an application behind an upstream
// answers the URL (so no file of the host's is what the client gets).
TEST_F(ServerVariablesTest, ProxiedSaysWhetherAnUpstreamAnswersTheUrl) {
  const Upstream app{"127.0.0.1", 8000, "http://127.0.0.1:8000"};
  // Each map pairs an extension (or "*" for every URL) with either a library path or an upstream,
  // never both here.
  const ScriptMap extension_everywhere{"*", "/opt/ext.so", std::nullopt, 0};
  const ScriptMap php_upstream{".php", "", app, 0};
  const ScriptMap asp_extension{".asp", "/opt/asp.so", std::nullopt, 0};
  const ScriptMap upstream_everywhere{"*", "", app, 0};
  const struct {
    const char* name;
    std::optional<Upstream> site_upstream;
    std::vector<ScriptMap> maps;
    const char* url;
    const char* proxied;
  } cases[] = {
      {"files only", std::nullopt, {}, "/etc/hosts", "0"},
      {"the site's upstream", app, {}, "/etc/hosts", "1"},
      {"after a wildcard extension", app, {extension_everywhere}, "/index.html", "1"},
      {"an upstream map for its extension", std::nullopt, {php_upstream}, "/a.php", "1"},
      {"another extension of that site", std::nullopt, {php_upstream}, "/a.html", "0"},
      {"an extension map wins over the site's upstream", app, {asp_extension}, "/a.asp", "0"},
      {"a wildcard upstream map",
       std::nullopt,
       {extension_everywhere, upstream_everywhere},
       "/a.asp",
       "1"},
  };
  // Each case overwrites the site's upstream, its maps and the URL, so nothing carries over from
  // the case before.
  for (const auto& c : cases) {
    site_.upstream = c.site_upstream;
    site_.script_maps = c.maps;
    request_.url = c.url;
    EXPECT_EQ(Look("VG_PROXIED"), c.proxied) << c.name;
  }
  // With no site, the answer is "0" even though site_ still holds the last case's upstream map.
  request_.site = nullptr;
  EXPECT_EQ(Look("VG_PROXIED"), "0");
}

// A secure connection changes only HTTPS and SERVER_PORT_SECURE; SERVER_PROTOCOL still comes from
// the request's version.
TEST_F(ServerVariablesTest, AnHttpsConnectionSaysSoAndKeepsTheProtocol) {
  connection_.secure = true;
  EXPECT_EQ(Look("HTTPS"), "on");
  EXPECT_EQ(Look("SERVER_PORT_SECURE"), "1");
  EXPECT_EQ(Look("SERVER_PROTOCOL"), "HTTP/1.1");
}

// ALL_HTTP uppercases each name, turns dashes into underscores, adds HTTP_ and ends each line with
// a newline. ALL_RAW keeps the received spelling, ": " and CRLF. Duplicate names keep separate
// lines in insertion order, and X_Under appears as HTTP_X_UNDER here even though that name is not
// found by lookup.
TEST_F(ServerVariablesTest, AllHttpAndAllRawListEveryHeaderInOrder) {
  EXPECT_EQ(Look("ALL_HTTP"),
            "HTTP_HOST:Example.test:8080\n"
            "HTTP_ACCEPT_ENCODING:gzip\n"
            "HTTP_X_CUSTOM:one\n"
            "HTTP_X_CUSTOM:two\n"
            "HTTP_X_UNDER:spelt with an underscore\n"
            "HTTP_CONTENT_TYPE:application/x-www-form-urlencoded\n");
  EXPECT_EQ(Look("ALL_RAW"),
            "Host: Example.test:8080\r\n"
            "Accept-Encoding: gzip\r\n"
            "X-Custom: one\r\n"
            "x-custom: two\r\n"
            "X_Under: spelt with an underscore\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n");
}

TEST_F(ServerVariablesTest, GetServerVariableReportsTheSizeNeededAndTheErrors) {
  const std::string value = "example.test";
  // "example.test" has 12 characters, so needed is 13 with the terminating zero.
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  const struct {
    const char* what;
    bool with_buffer;
    DWORD size;
    BOOL ok;
    DWORD error;
    DWORD size_after;
  } cases[] = {
      {"size probe without a buffer", false, 0, FALSE, ERROR_INSUFFICIENT_BUFFER, needed},
      {"one byte too small for the zero", true, needed - 1, FALSE, ERROR_INSUFFICIENT_BUFFER,
       needed},
      {"exactly large enough", true, needed, TRUE, 0, needed},
      {"larger than needed", true, 64, TRUE, 0, needed},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The 'x' fill shows whether a failed call wrote anything at all into the buffer.
    std::memset(buffer, 'x', sizeof buffer);
    DWORD size = c.size;
    DWORD error = 0;
    EXPECT_EQ(GetServerVariable("SERVER_NAME", headers_, request_, connection_,
                                c.with_buffer ? buffer : nullptr, &size, &error),
              c.ok)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // size is set to 13 in every case: as the size to ask for after a failure, and as the bytes
    // written after a success.
    EXPECT_EQ(size, c.size_after) << c.what;
    if (c.ok) {
      EXPECT_STREQ(buffer, value.c_str()) << c.what;
    } else {
      EXPECT_EQ(buffer[0], 'x') << c.what << ": nothing written";
    }
  }

  char buffer[16];
  DWORD size = sizeof buffer;
  DWORD error = 0;
  // An unknown name fails with ERROR_INVALID_INDEX even though the buffer would be large enough.
  EXPECT_FALSE(GetServerVariable("NO_SUCH_VARIABLE", headers_, request_, connection_, buffer, &size,
                                 &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_INDEX));
  // A null size pointer is refused with ERROR_INVALID_PARAMETER before any lookup can write.
  EXPECT_FALSE(
      GetServerVariable("SERVER_NAME", headers_, request_, connection_, buffer, nullptr, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace varnguard::host
