// HTTPS for the sites that name a certificate and key: the server contexts
// (protocol versions, ciphers, the PEM files), the choice among several
// sites on one address by the name the client asks for (SNI), and the
// client connection that is either a plain socket or TLS over it.
//
// The contexts are made by each worker process when it starts, so a reset
// reads the files anew.
#ifndef VARNGUARD_HOST_TLS_H_
#define VARNGUARD_HOST_TLS_H_

#include <utility>  // before Asio, for g++ 12 with coroutines

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "host/async_io.h"
#include "host/host_config.h"

namespace varnguard::host {

namespace ssl = asio::ssl;

// A server context for one certificate and key: TLS 1.2 and 1.3 only,
// ECDHE with AEAD ciphers for 1.2, the server's cipher order, no
// compression, no renegotiation.
// Null with a message naming the file and the fault when a file is missing,
// unreadable, not PEM, or the key does not belong to the certificate.
std::shared_ptr<ssl::context> MakeServerContext(const std::string& certificate,
                                                const std::string& key, std::string* error);

// The TLS contexts of a listening address: the first site's serves clients
// that name no host or one no site binds; SNI picks another site's.
class TlsEndpoint {
 public:
  struct Entry {
    std::string host;  // the binding's host name; empty: any
    std::shared_ptr<ssl::context> context;
  };
  // `entries` not empty; each context is this endpoint's own.
  explicit TlsEndpoint(std::vector<Entry> entries);
  TlsEndpoint(const TlsEndpoint&) = delete;
  TlsEndpoint& operator=(const TlsEndpoint&) = delete;
  ssl::context& context() { return *entries_.front().context; }

 private:
  static int ServerName(SSL* ssl, int* alert, void* arg);
  std::vector<Entry> entries_;
};

// Whether every secure site's certificate and key make a context; false
// with a message naming the site and the file when one does not.
bool CheckTlsFiles(const HostConfig& config, std::string* error);

// A client connection: a plain socket, or TLS over it.  Each operation
// checks which once; a plain connection pays no virtual call and no copy.
// Not movable: the TLS stream refers to the socket beside it.
class ClientStream {
 public:
  using executor_type = Strand;
  ClientStream(ClientSocket socket, ssl::context* tls)
      : socket_(std::move(socket)),
        tls_(tls ? std::make_unique<ssl::stream<ClientSocket&>>(socket_, *tls) : nullptr) {}
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  ClientSocket& socket() { return socket_; }
  bool secure() const { return tls_ != nullptr; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }
  // For WriteNow: a plain socket sends what it takes at once; TLS takes
  // nothing here (its records go out through the asynchronous write).
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (tls_) {
      ec = asio::error::would_block;
      return 0;
    }
    return socket_.write_some(buffers, ec);
  }

  // The TLS handshake; nothing to do on a plain connection.
  Task<void> Handshake(boost::system::error_code& ec);
  // Sends TLS's close_notify, waiting at most `limit` for the peer's.
  Task<void> ShutdownTls(std::chrono::milliseconds limit);

 private:
  ClientSocket socket_;
  std::unique_ptr<ssl::stream<ClientSocket&>> tls_;
};

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_TLS_H_
