#include "host/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"

namespace varnguard::host {
namespace {

// OpenSSL's reason for the last failure, its queue emptied.
std::string OpenSslReason() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error " + std::to_string(code);
  }
  return reason.empty() ? "unknown error" : reason;
}

// Whether `path` can be opened for reading; else the system's reason.
bool Readable(const std::string& path, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *why = std::strerror(errno);
    return false;
  }
  std::fclose(file);
  return true;
}

}  // namespace

std::shared_ptr<ssl::context> MakeServerContext(const std::string& certificate,
                                                const std::string& key, std::string* error) {
  std::string why;
  if (!Readable(certificate, &why)) {
    *error = "the TLS certificate " + certificate + " cannot be read: " + why;
    return nullptr;
  }
  if (!Readable(key, &why)) {
    *error = "the TLS key " + key + " cannot be read: " + why;
    return nullptr;
  }
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use | ssl::context::no_compression);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    *error = "the TLS library refuses the protocol settings: " + OpenSslReason();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(native, certificate.c_str()) != 1) {
    *error = "the TLS certificate " + certificate +
             " is not a PEM certificate (chain) the TLS library accepts: " + OpenSslReason();
    return nullptr;
  }
  // Read first, then used: a key that is no key and one that belongs to
  // another certificate are told apart.
  EVP_PKEY* private_key = nullptr;
  if (std::FILE* file = std::fopen(key.c_str(), "rb")) {
    private_key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  if (!private_key) {
    *error = "the TLS key " + key +
             " is not a PEM private key the TLS library accepts: " + OpenSslReason();
    return nullptr;
  }
  const bool used = SSL_CTX_use_PrivateKey(native, private_key) == 1;
  EVP_PKEY_free(private_key);
  if (!used || SSL_CTX_check_private_key(native) != 1) {
    *error = "the TLS key " + key + " does not belong to the certificate " + certificate + ": " +
             OpenSslReason();
    return nullptr;
  }
  return context;
}

TlsEndpoint::TlsEndpoint(std::vector<Entry> entries) : entries_(std::move(entries)) {
  if (entries_.size() < 2) return;
  // Several sites on one address: the client's server name picks one.
  SSL_CTX* first = entries_.front().context->native_handle();
  SSL_CTX_set_tlsext_servername_callback(first, &TlsEndpoint::ServerName);
  SSL_CTX_set_tlsext_servername_arg(first, this);
}

int TlsEndpoint::ServerName(SSL* ssl, int*, void* arg) {
  const auto* self = static_cast<TlsEndpoint*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_OK;
  const std::string wanted = AsciiLower(name);
  for (const Entry& entry : self->entries_) {
    if (entry.host == wanted) {
      SSL_set_SSL_CTX(ssl, entry.context->native_handle());
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

bool CheckTlsFiles(const HostConfig& config, std::string* error) {
  for (const Site& site : config.sites) {
    if (!site.secure()) continue;
    std::string why;
    if (!MakeServerContext(site.tls_certificate, site.tls_key, &why)) {
      *error = config.source + ": site " + site.id + ": " + why;
      return false;
    }
  }
  return true;
}

Task<void> ClientStream::Handshake(boost::system::error_code& ec) {
  ec = {};
  if (tls_) co_await tls_->async_handshake(ssl::stream_base::server, Await(ec));
}

Task<void> ClientStream::ShutdownTls(std::chrono::milliseconds limit) {
  if (!tls_) co_return;
  // A peer that never answers close_notify must not hold the connection:
  // the wait ends with the timer.
  // The timer's handler may be queued already when the shutdown ends:
  // it touches the socket only while the shutdown is under way.
  auto waiting = std::make_shared<bool>(true);
  StrandTimer timer(socket_.get_executor(), limit);
  timer.async_wait([this, waiting](boost::system::error_code timer_ec) {
    boost::system::error_code ignored;
    if (!timer_ec && *waiting) socket_.cancel(ignored);
  });
  boost::system::error_code ec;
  co_await tls_->async_shutdown(Await(ec));
  *waiting = false;
  timer.cancel();
}

}  // namespace varnguard::host
