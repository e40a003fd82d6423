// HTTPS in vgdhost: certificates made in the test with the openssl tool, a
// TLS client over 127.0.0.1, the record filters and the test upstream.
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_harness.h"
#include "tests/support/temp_dir.h"

namespace varnguard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A self-signed certificate for `host` with the common name `name`, and
// its key: <name>.crt and <name>.key in `dir`.
void MakeCertificate(const std::filesystem::path& dir, const std::string& name,
                     const std::string& host = "localhost") {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=" +
      name + " -addext subjectAltName=DNS:" + host + " -keyout '" +
      (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".crt")).string() +
      "' 2>/dev/null";
  // The paths are single-quoted and stderr is discarded, so only the exit status reports a
  // failure. A failed assertion here returns only from this helper, but the test is still marked
  // as failed.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() {
    MakeCertificate(dir_.path(), "first");
    // The files the site names; a test may replace them.
    std::filesystem::copy_file(dir_ / "first.crt", Certificate());
    std::filesystem::copy_file(dir_ / "first.key", Key());
  }

  std::string Certificate() const { return (dir_ / "site.crt").string(); }
  std::string Key() const { return (dir_ / "site.key").string(); }

  // One site on 127.0.0.1 (TLS with `tls_attributes`) that forwards to the
  // test upstream, with the record filters A (both port kinds) and B
  // (plain ports only).
  std::string Metabase(const std::string& tls_attributes,
                       const std::string& service_attributes = "") const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<MBProperty>\n"
           "<IIsWebService Location=\"/LM/W3SVC\" " +
           service_attributes +
           "/>\n"
           "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"B,A\"/>\n"
           "<IIsFilter Location=\"/LM/W3SVC/Filters/A\" FilterPath=\"" +
           TestLibrary("record_filter_a") +
           "\"/>\n"
           "<IIsFilter Location=\"/LM/W3SVC/Filters/B\" FilterPath=\"" +
           TestLibrary("record_filter_b") +
           "\"/>\n"
           "<IIsWebServer Location=\"/LM/W3SVC/1\" ServerBindings=\"127.0.0.1:0:\" " +
           tls_attributes +
           "/>\n"
           "<IIsWebVirtualDir Location=\"/LM/W3SVC/1/ROOT\" VgdUpstream=\"" +
           upstream_.url() + "\"/>\n</MBProperty>\n</configuration>\n";
  }
  std::string SiteTls() const {
    return "VgdTlsCertificate=\"" + Certificate() + "\" VgdTlsKey=\"" + Key() + "\"";
  }

  // VG_RECORD_FILE is set only in the server's environment; it names the record.log that RecordOf
  // parses.
  void Start(const std::string& service_attributes = "", const std::string& threads = "2") {
    WriteFile(dir_ / "MetaBase.xml", Metabase(SiteTls(), service_attributes));
    ASSERT_TRUE(host_.Start({"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", threads},
                            dir_.path(), {{"VG_RECORD_FILE", (dir_ / "record.log").string()}}))
        << host_.output();
  }

  TlsClientOptions Trusting(const std::string& name) const {
    // The client trusts only the named certificate, so a connection with Trusting("second") proves
    // the server presents the second pair.
    return {.ca_file = (dir_ / (name + ".crt")).string()};
  }

  // rfind with position 0 tests for a prefix. The whole file is read again on each call, so it
  // reflects everything recorded so far.
  std::vector<std::string> RecordOf(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ / "record.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  Upstream upstream_;
  VgdhostProcess host_;
};

TEST_F(TlsTest, FiltersSeeTheDecryptedRequestAndResponse) {
  Start();
  HttpClient client(host_.port(), Trusting("first"));
  ASSERT_TRUE(client.connected()) << client.tls_error();

  // Proxied, and the connection stays alive for the next request.
  auto page = client.Request("GET", "/x?y=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "upstream page /x?y=1");
  // Exactly one upstream request so far, with its query kept, shows the request was forwarded and
  // not served from files.
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].request_line, "GET /x?y=1 HTTP/1.1");

  // The filter reads the request in the clear, and the response's bytes on
  // their way out: it blanks a page that holds its keyword.
  auto blanked = client.Request("GET", "/keyword");
  ASSERT_TRUE(blanked);
  EXPECT_THAT(blanked->body, HasSubstr("blanked by A"));
  EXPECT_THAT(blanked->body, Not(HasSubstr("KEYWORD-STOP")));

  // The blocked request is sent on a new connection, apart from the first client's.
  HttpClient second(host_.port(), Trusting("first"));
  ASSERT_TRUE(second.connected()) << second.tls_error();
  auto blocked = second.Request("GET", "/blockA");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->body, "<html>blocked by A</html>");

  const auto vars = RecordOf("A VARS");
  ASSERT_FALSE(vars.empty());
  // These fields come from the first request A recorded, the /x?y=1 one, made over TLS.
  EXPECT_THAT(vars[0], HasSubstr("HTTPS=on SERVER_PORT_SECURE=1 secure-port"));
  EXPECT_THAT(vars[0], HasSubstr("QUERY_STRING=y=1"));
  // B asked for plain ports only: it is loaded, and sees nothing.
  for (const auto& line : RecordOf("B ")) EXPECT_THAT(line, HasSubstr("loaded"));
}

TEST_F(TlsTest, OnlyTls12And13AreAccepted) {
  Start();
  const struct {
    int version;
    const char* name;  // empty: refused
  } cases[] = {
      {TLS1_VERSION, ""},
      {TLS1_1_VERSION, ""},
      {TLS1_2_VERSION, "TLSv1.2"},
      {TLS1_3_VERSION, "TLSv1.3"},
  };
  for (const auto& c : cases) {
    TlsClientOptions options = Trusting("first");
    // Setting both bounds to one version forces the client to offer only that version.
    options.min_version = c.version;
    options.max_version = c.version;
    HttpClient client(host_.port(), options);
    // An empty name marks a version the server must refuse.
    if (*c.name == '\0') {
      EXPECT_FALSE(client.connected()) << c.version;
      // The server's refusal, not the client's own: it offered the version.
      EXPECT_THAT(client.tls_error(), HasSubstr("protocol version")) << c.version;
      continue;
    }
    ASSERT_TRUE(client.connected()) << c.name << ": " << client.tls_error();
    EXPECT_EQ(client.tls_version(), c.name);
    auto page = client.Request("GET", "/v");
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->body, "upstream page /v");
  }
  // A plain HTTP request on the TLS port gets no answer in the clear.
  HttpClient plain(host_.port());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Whatever arrives within 5 seconds must not hold an HTTP status line.
  EXPECT_THAT(plain.ReadUntilClosed(std::chrono::seconds(5)), Not(HasSubstr("HTTP/1.1")));
}

TEST_F(TlsTest, AStalledHandshakeIsCutOffWithoutHoldingTheThread) {
  // With one thread and a 1-second header wait, the TLS client below is served only if the stalled
  // handshake does not hold that thread.
  Start("HeaderWaitTimeout=\"1\"", "1");
  HttpClient stalled(host_.port());  // TCP only: no ClientHello
  ASSERT_TRUE(stalled.connected());
  HttpClient client(host_.port(), Trusting("first"));
  ASSERT_TRUE(client.connected()) << client.tls_error();
  auto page = client.Request("GET", "/while-stalled");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The stalled connection must be closed within 8 seconds, well after the 1-second wait.
  EXPECT_TRUE(stalled.ClosedByServer(std::chrono::seconds(8)));
}

TEST_F(TlsTest, ResetReadsTheCertificateFilesAnew) {
  Start();
  // Kept alive across the reset: its TLS state cannot move to the new
  // worker, so it is closed, cleanly, instead of handed over.
  HttpClient idle(host_.port(), Trusting("first"));
  ASSERT_TRUE(idle.connected()) << idle.tls_error();
  EXPECT_EQ(idle.peer_subject(), "/CN=first");
  ASSERT_TRUE(idle.Request("GET", "/before-reset"));
  // The second pair overwrites the site's files under the same names, so only a fresh read of the
  // files can pick it up.
  MakeCertificate(dir_.path(), "second");
  std::filesystem::copy_file(dir_ / "second.crt", Certificate(),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(dir_ / "second.key", Key(),
                             std::filesystem::copy_options::overwrite_existing);
  const RunResult reset = host_.Reset();
  ASSERT_EQ(reset.exit_code, 0) << reset.output;
  // The idle connection is closed by the server instead of being served by the new worker.
  EXPECT_TRUE(idle.ClosedByServer(std::chrono::seconds(5)));
  HttpClient client(host_.port(), Trusting("second"));
  ASSERT_TRUE(client.connected()) << client.tls_error();
  EXPECT_EQ(client.peer_subject(), "/CN=second");
  auto page = client.Request("GET", "/after-reset");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "upstream page /after-reset");

  // A reset that cannot read the new key keeps the running worker.
  std::filesystem::remove(Key());
  const RunResult failed = host_.Reset();
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_THAT(failed.output, HasSubstr(Key()));
  // Trusting "second" again shows the worker still running is the one from the successful reset.
  HttpClient still(host_.port(), Trusting("second"));
  EXPECT_TRUE(still.connected()) << still.tls_error();
}

TEST_F(TlsTest, BadCertificatesOrKeysAreReportedByCheckAndStart) {
  MakeCertificate(dir_.path(), "other");
  WriteFile(dir_ / "garbage.pem", "not a certificate\n");
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string other_key = (dir_ / "other.key").string();
  const std::string garbage = (dir_ / "garbage.pem").string();
  const struct {
    std::string attributes;
    std::string message;
  } cases[] = {
      {"VgdTlsCertificate=\"" + missing + "\" VgdTlsKey=\"" + Key() + "\"",
       "the TLS certificate " + missing + " cannot be read: No such file"},
      {"VgdTlsCertificate=\"" + Certificate() + "\" VgdTlsKey=\"" + missing + "\"",
       "the TLS key " + missing + " cannot be read: No such file"},
      {"VgdTlsCertificate=\"" + garbage + "\" VgdTlsKey=\"" + Key() + "\"",
       "the TLS certificate " + garbage + " is not a PEM certificate"},
      {"VgdTlsCertificate=\"" + Certificate() + "\" VgdTlsKey=\"" + garbage + "\"",
       "the TLS key " + garbage + " is not a PEM private key"},
      {"VgdTlsCertificate=\"" + Certificate() + "\" VgdTlsKey=\"" + other_key + "\"",
       "the TLS key " + other_key + " does not belong to the certificate " + Certificate()},
      {"VgdTlsCertificate=\"" + Certificate() + "\"", "VgdTlsKey is missing"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / "MetaBase.xml", Metabase(c.attributes));
    const std::string metabase = (dir_ / "MetaBase.xml").string();
    // -t only checks the configuration; it must fail with exit code 1 and the same message as the
    // start below.
    const RunResult check = RunVgdhost({"-t", "--metabase", metabase});
    EXPECT_EQ(check.exit_code, 1) << c.attributes;
    EXPECT_THAT(check.output, HasSubstr(c.message)) << c.attributes;
    // The start gets its own control socket in the test folder and must fail before it reports
    // being ready.
    const RunResult start = RunVgdhost(
        {"--metabase", metabase, "--threads", "1", "--control", (dir_ / "control").string()});
    EXPECT_EQ(start.exit_code, 1) << c.attributes;
    EXPECT_THAT(start.output, HasSubstr(c.message)) << c.attributes;
    EXPECT_THAT(start.output, Not(HasSubstr("ready"))) << c.attributes;
  }
}

TEST_F(TlsTest, TheQuickStartServesHttpsWithItsFlags) {
  ASSERT_TRUE(host_.Start({"--listen", "127.0.0.1:0", "--upstream", upstream_.url(), "--tls-cert",
                           Certificate(), "--tls-key", Key(), "--threads", "1"},
                          dir_.path()))
      << host_.output();
  HttpClient client(host_.port(), Trusting("first"));
  ASSERT_TRUE(client.connected()) << client.tls_error();
  auto page = client.Request("GET", "/quick");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "upstream page /quick");

  // A missing partner flag is a flag error with exit code 2, while an unreadable key is a
  // configuration error with exit code 1.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--tls-cert", Certificate()}, 2, "--tls-cert needs --tls-key FILE"},
      {{"--tls-key", Key()}, 2, "--tls-key needs --tls-cert FILE"},
      {{"--tls-cert", Certificate(), "--tls-key", (dir_ / "nothing.key").string()},
       1,
       "the TLS key " + (dir_ / "nothing.key").string() + " cannot be read"},
  };
  for (const auto& c : cases) {
    // Every run uses -t, so the flags are only checked.
    std::vector<std::string> args = {"-t", "--listen", "127.0.0.1:8443", "--upstream",
                                     upstream_.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunVgdhost(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.message;
    EXPECT_THAT(result.output, HasSubstr(c.message));
  }
}

TEST_F(TlsTest, SitesOnOneAddressAreChosenByTheNameTheClientAsksFor) {
  MakeCertificate(dir_.path(), "a", "a.test");
  MakeCertificate(dir_.path(), "b", "b.test");
  std::string xml;
  for (const std::string site : {"a", "b"}) {
    xml +=
        "<IIsWebServer Location=\"/LM/W3SVC/" + site + "\" ServerBindings=\"127.0.0.1:0:" + site +
        ".test\" VgdTlsCertificate=\"" + (dir_ / (site + ".crt")).string() + "\" VgdTlsKey=\"" +
        (dir_ / (site + ".key")).string() + "\"/>\n" + "<IIsWebVirtualDir Location=\"/LM/W3SVC/" +
        site + "/ROOT\" VgdUpstream=\"" + upstream_.url() + "\"/>\n";
  }
  WriteFile(dir_ / "MetaBase.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n"
            "<MBProperty>\n<IIsWebService Location=\"/LM/W3SVC\"/>\n" +
                xml + "</MBProperty>\n</configuration>\n");
  ASSERT_TRUE(
      host_.Start({"--metabase", (dir_ / "MetaBase.xml").string(), "--threads", "1"}, dir_.path()))
      << host_.output();
  // The two sites share one listening port, so only the name the client sends can tell them apart.
  ASSERT_EQ(host_.ports().size(), 1u);
  const struct {
    std::string server_name;  // sent by the client
    std::string subject;      // of the certificate it gets
  } cases[] = {
      {"a.test", "/CN=a"}, {"b.test", "/CN=b"}, {"", "/CN=a"},  // no name: the first site's
  };
  for (const auto& c : cases) {
    // substr(4) drops "/CN=", so "/CN=a" gives a.crt: the client trusts only the certificate it
    // expects.
    TlsClientOptions options{.ca_file = (dir_ / (c.subject.substr(4) + ".crt")).string(),
                             .server_name = c.server_name};
    HttpClient client(host_.port(), options);
    ASSERT_TRUE(client.connected()) << c.server_name << ": " << client.tls_error();
    EXPECT_EQ(client.peer_subject(), c.subject) << c.server_name;
  }
}

TEST_F(TlsTest, OneAddressCannotServeBothPlainAndTls) {
  std::string xml = Metabase(SiteTls());
  const std::string plain_site =
      "<IIsWebServer Location=\"/LM/W3SVC/2\" ServerBindings=\"127.0.0.1:8443:plain.example\"/>\n"
      "<IIsWebVirtualDir Location=\"/LM/W3SVC/2/ROOT\" VgdUpstream=\"" +
      upstream_.url() + "\"/>\n";
  // The plain site is put just before the closing MBProperty tag, next to the TLS site.
  xml.insert(xml.find("</MBProperty>"), plain_site);
  // The TLS site on the same port as the plain one.
  const std::string from = "ServerBindings=\"127.0.0.1:0:\"";
  // Moving the TLS site from port 0 to 8443 puts it on the plain site's port, which the check must
  // refuse with exit code 1.
  xml.replace(xml.find(from), from.size(), "ServerBindings=\"127.0.0.1:8443:\"");
  WriteFile(dir_ / "MetaBase.xml", xml);
  const RunResult check = RunVgdhost({"-t", "--metabase", (dir_ / "MetaBase.xml").string()});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_THAT(check.output,
              HasSubstr("port 8443 serves HTTPS for site 1 and plain HTTP for site 2"));
}

}  // namespace
}  // namespace varnguard::testing
