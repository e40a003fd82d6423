// demo_app: the small web application of the demo site.  vgdhost forwards
// the site's script pages (.asp, .php) to it; it answers them the way a
// simple dynamic site would, so the firewall in front has something real to
// protect.  HTTP/1.1 with keep-alive, one thread per connection.
//
//   demo_app --listen 127.0.0.1:38080
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* kUsage =
    "Usage: demo_app [--listen HOST:PORT]\n"
    "The demo site's application (default 127.0.0.1:38080).\n";

// Replaces the five characters special in HTML text and quoted attributes with entities. Every
// other byte, UTF-8 sequences included, is copied as it is, so "a<b" becomes "a&lt;b".
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form or query component: '+' becomes a blank, and '%' followed by two hex digits
// becomes that byte, so "a+b%3Dc" gives "a b=c". A '%' without two valid digits after it is kept
// literally.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&', then on the first '=' of each pair, decoding both sides. A pair without '=' gets
// an empty value, and a repeated name keeps its last value, so "id=1&x&id=2" gives id "2" and x
// "".
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    fields[FormDecode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    // Drops the pair and its '&'. When no '&' is left, the whole rest is dropped, which ends the
    // loop.
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
  }
  return fields;
}

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n<h1>" + title + "</h1>\n" + body +
         "\n<p><a href=\"/\">Home</a></p>\n</body></html>\n";
}

// Routes on the part of the target before '?'. The GET pages read the parsed query, while the
// guestbook reads its POST fields from the body. Request values pass through Escape before they
// enter a page, and an unknown path gets a 404 page.
http::response<http::string_body> Handle(const http::request<http::string_body>& request) {
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const auto query = ParseForm(question == std::string::npos ? "" : target.substr(question + 1));
  const auto get = [&](const std::map<std::string, std::string>& fields, const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };

  http::status status = http::status::ok;
  std::string body;
  if (path == "/news.asp") {
    // A missing or empty id falls back to "1". The next link uses atoi, so id "7abc" links to 8
    // and a non-numeric id links to 1.
    const std::string id = get(query, "id").empty() ? "1" : get(query, "id");
    body = Page("News " + Escape(id),
                "<p>Article number " + Escape(id) +
                    ": the site is protected by Varnguard.</p>\n<p><a href=\"/news.asp?id=" +
                    std::to_string(std::atoi(id.c_str()) + 1) + "\">Next article</a></p>");
  } else if (path == "/search.php") {
    body = Page("Search", "<p>You searched for: <b>" + Escape(get(query, "q")) + "</b></p>");
  } else if (path == "/guestbook.asp") {
    if (request.method() == http::verb::post) {
      const auto form = ParseForm(request.body());
      body = Page("Guestbook", "<p>Thank you, " + Escape(get(form, "name")) +
                                   ". Your message was saved:</p>\n<blockquote>" +
                                   Escape(get(form, "message")) + "</blockquote>");
    } else {
      body = Page("Guestbook",
                  "<form method=\"POST\" action=\"/guestbook.asp\">\n"
                  "<p>Name <input name=\"name\"></p>\n"
                  "<p>Message <textarea name=\"message\" rows=\"4\" cols=\"40\"></textarea></p>\n"
                  "<p><input type=\"submit\" value=\"Post\"></p>\n</form>");
    }
  } else if (path == "/promo.asp") {
    // A page someone defaced with an advertisement the rules forbid.
    body = Page("Special offers", "<p>Today only: play at our online-casino and win!</p>");
  } else if (path == "/health") {
    body = "ok\n";
  } else {
    status = http::status::not_found;
    body = Page("Not found", "<p>No page " + Escape(path) + " here.</p>");
  }

  // The reply keeps the request's HTTP version and keep-alive choice, and prepare_payload sets
  // Content-Length from the body.
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "demo_app");
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// Answers the requests of one connection in turn until a read or write fails or a reply is not
// keep-alive. The buffer is reused across requests, so bytes read past one request start the next.
void Serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    const http::response<http::string_body> response = Handle(request);
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// Returns 0 for help and 2 for bad arguments. Otherwise it accepts forever, and returns 1 when an
// exception escapes, as for a bad address or port.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:38080";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::cerr << "demo_app: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "demo_app: --listen needs HOST:PORT\n";
    return 2;
  }
  // Without this, writing to a peer that has closed raises SIGPIPE and ends the process; ignored,
  // the write fails with an error and only that connection's loop ends.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    boost::asio::io_context io;
    tcp::acceptor acceptor(
        io, tcp::endpoint(boost::asio::ip::make_address(listen.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(listen.substr(colon + 1)))));
    std::cerr << "demo_app: listening on " << listen << "\n";
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      // The thread owns the moved socket. Detached, it is joined by nothing and lives until Serve
      // returns.
      std::thread(Serve, std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "demo_app: " << e.what() << "\n";
    return 1;
  }
}
