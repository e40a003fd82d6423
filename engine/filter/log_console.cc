#include "engine/filter/log_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/ascii.h"
#include "common/console_check.h"
#include "engine/core/html.h"
#include "engine/core/log_files.h"
#include "engine/core/pages.h"
#include "engine/core/text.h"

namespace varnguard {
namespace {

using platform::EventType;

constexpr DWORD kCookieSize = 5120;
constexpr DWORD kAddressSize = 64;
constexpr DWORD kOriginSize = 2048;  // Origin, Referer, Host, Sec-Fetch-Site
constexpr std::size_t kMaxLoginPath = 200;
constexpr std::size_t kShowPiece = 1023;  // bytes per read of a shown log file

constexpr std::string_view kDirCommand = "/vgdReadLog/dir/";
constexpr std::string_view kDelCommand = "/vgdReadLog/del/";
constexpr std::string_view kFileCommand = "/vgdReadLog/file/";
constexpr std::string_view kLogoutCommand = "/vgdReadLog/logout/";

// The login cookie: nameless, as it always was, but sent by the browser only
// to the console.  HttpOnly keeps scripts from reading it; SameSite=Strict
// keeps other sites from sending it.
constexpr std::string_view kCookieAttributes = "; path=/vgdReadLog/; HttpOnly; SameSite=Strict";

// A command matches when the path begins with it, its final "/" left out.
bool MatchesCommand(std::string_view path, std::string_view command) {
  return StartsWithIgnoreAsciiCase(path, command.substr(0, command.size() - 1));
}

// Equal texts, compared in a time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

// The head of the console's list and not-found pages: two empty lines, then
// the generated page head.
std::string ConsolePageHead() { return "\r\n\r\n" + GeneratedPageHead(); }

// The scheme, host and port of an absolute URL or an Origin, lower-cased,
// without a port that is its scheme's default; empty when it is neither an
// http nor an https URL.
std::string SiteOf(std::string_view url) {
  std::string_view scheme;
  std::string_view default_port;
  if (StartsWithIgnoreAsciiCase(url, "http://")) {
    scheme = "http://";
    default_port = ":80";
  } else if (StartsWithIgnoreAsciiCase(url, "https://")) {
    scheme = "https://";
    default_port = ":443";
  } else {
    return std::string();
  }
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::string();
  std::string site = AsciiLower(authority);
  if (site.ends_with(default_port)) site.resize(site.size() - default_port.size());
  return std::string(scheme) + site;
}

// Whether `site` (from SiteOf) is the site the request was sent to, named by
// its Host header.
bool IsThisSite(std::string_view site, std::string_view host) {
  if (site.empty() || host.empty()) return false;
  const std::size_t scheme_end = site.find("://") + 3;
  const std::string_view default_port = site.starts_with("https") ? ":443" : ":80";
  std::string own = AsciiLower(host);
  if (own.ends_with(default_port)) own.resize(own.size() - default_port.size());
  return site.substr(scheme_end) == own;
}

class Console {
 public:
  Console(Engine& engine, ConsoleState& state, const FilterRequest& request, std::string_view path)
      : engine_(engine),
        state_(state),
        request_(request),
        path_(path),
        now_(engine.env().NowSeconds()) {}

  int Run();

 private:
  bool TryLogin();
  void List();
  void Delete();
  void Show();
  void Logout();
  // A request header by its server variable; nullopt when it was not sent.
  // One sent but too long to read is "" (never a match).
  std::optional<std::string> Header(const char* variable);
  // Whether a delete may have come from another site (see the header).
  bool CrossSite();
  const std::string& Client();

  Engine& engine_;
  ConsoleState& state_;
  const FilterRequest& request_;
  std::string_view path_;
  std::int64_t now_;
  std::string cookie_;
  std::optional<std::string> client_;
};

const std::string& Console::Client() {
  if (!client_) {
    client_.emplace();
    request_.GetServerVariable("REMOTE_ADDR", kAddressSize, &*client_);
  }
  return *client_;
}

std::optional<std::string> Console::Header(const char* variable) {
  std::string value;
  const VariableRead read = request_.GetServerVariable(variable, kOriginSize, &value);
  if (read.ok) return value;
  if (read.error == ERROR_INSUFFICIENT_BUFFER) return std::string();
  return std::nullopt;
}

bool Console::CrossSite() {
  // Browsers say where a request came from; a console page's own links come
  // from the site itself (and, through the menu's no-referrer policy, often
  // without a Referer).  What is not sent is not held against the request.
  if (const std::optional<std::string> fetch_site = Header("HTTP_SEC_FETCH_SITE")) {
    if (!EqualsIgnoreAsciiCase(*fetch_site, "same-origin")) return true;
  }
  const std::optional<std::string> origin = Header("HTTP_ORIGIN");
  const std::optional<std::string> referer = Header("HTTP_REFERER");
  if (!origin && !referer) return false;
  const std::string host = Header("HTTP_HOST").value_or(std::string());
  if (origin && !IsThisSite(SiteOf(*origin), host)) return true;
  if (referer && !IsThisSite(SiteOf(*referer), host)) return true;
  return false;
}

int Console::Run() {
  const std::string logged_path(PathForLog(path_));
  engine_.Debugf("vgdReadLogFilter - strURL = %s,%d", logged_path.c_str(), int(path_.size()));
  const bool console_path = StartsWithIgnoreAsciiCase(path_, kConsolePrefix);
  if (!console_path && !engine_.debug_enabled()) return kNotConsole;  // the cookie is not needed

  const VariableRead cookie_read = request_.GetServerVariable("HTTP_COOKIE", kCookieSize, &cookie_);
  if (!cookie_read.ok) {
    engine_.Debugf("vgdReadLogFilter - pCtxt->GetServerVariable HTTP_COOKIE GetLastError = %d",
                   int(cookie_read.error));
    engine_.vgdwritedebuglog("vgdReadLogFilter - pCtxt->GetServerVariable HTTP_COOKIE err");
  }

  if (StartsWithIgnoreAsciiCase(path_, kConsoleLoginPath)) {
    if (path_.size() > kMaxLoginPath) {
      engine_.vgdwritedebuglog("vgdReadLogFilter - strURL > 200");
      return kConsoleHandled;
    }
    // An address that guessed wrong too often gets the login page, whatever
    // it sends, until its time is over.
    if (state_.throttle.Refused(Client(), now_)) {
      engine_.vgdwritedebuglog("vgdReadLogFilter - login refused, too many failures");
      vgdSendPage(engine_, request_, kPageLogin);
      return kConsoleHandled;
    }
    if (TryLogin()) return kConsoleHandled;
  }
  if (!console_path) return kNotConsole;

  if (!state_.logins.Accepts(cookie_, now_, std::int64_t{engine_.settings().loginidle} * 60)) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - /vgdReadLog password err show login screen");
    vgdSendPage(engine_, request_, kPageLogin);
    return kConsoleHandled;
  }
  engine_.vgdwritedebuglog("vgdReadLogFilter - /vgdReadLog password ok");

  const struct {
    std::string_view command;
    const char* label;
    void (Console::*run)();
  } commands[] = {
      {kDirCommand, "/vgdReadLog/dir/", &Console::List},
      {kDelCommand, "/vgdRadLog/del/", &Console::Delete},
      {kFileCommand, "/vgdReadLog/file/", &Console::Show},
      {kLogoutCommand, "/vgdReadLog/logout/", &Console::Logout},
  };
  for (const auto& c : commands) {
    engine_.Debugf("vgdReadLogFilter - %s - strReadLog = %s,%d,%d", c.label,
                   std::string(c.command).c_str(), int(c.command.size()), int(path_.size()));
    if (MatchesCommand(path_, c.command)) {
      (this->*c.run)();
      return kConsoleHandled;
    }
  }
  engine_.vgdwritedebuglog("vgdReadLogFilter - C - 不存在的命令!");
  vgdSendPage(engine_, request_, kPageNoSuchCommand);
  return kConsoleHandled;
}

bool Console::TryLogin() {
  const std::string digest =
      AsciiLower(TrimAsciiWhiteSpace(path_.substr(kConsoleLoginPath.size())));
  const std::string check = AsciiUpper(ConsoleCheckValue(digest));
  const std::string address = "REMOTE_ADDR = " + Client();
  if (!ConstantTimeEquals(check, AsciiUpper(engine_.settings().password))) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - password err");
    const bool locked = state_.throttle.Failed(Client(), now_);
    engine_.vgdwriteeventlog({locked ? "vgdReadLogFilter - login err, address refused for 60 s"
                                     : "vgdReadLogFilter - login err",
                              address, ""},
                             EventType::kWarning, kEventEngine);
    return false;
  }
  engine_.vgdwritedebuglog("vgdReadLogFilter - password ok - show menu");
  state_.throttle.Succeeded(Client());
  engine_.vgdwriteeventlog({"vgdReadLogFilter - login ok", address, ""}, EventType::kInformation,
                           kEventEngine);
  const std::string value = state_.logins.Add(engine_.env(), now_);
  if (value.empty()) return false;
  const std::string headers =
      "Connection: close\r\nContent-Type: text/html\r\nSet-Cookie: " + value +
      std::string(kCookieAttributes) + "\r\n\r\n";
  request_.SendResponseHeader(kPageStatus, headers.c_str());
  request_.WriteClient(vgdGetRes2(engine_, kPageMenu));
  return true;
}

void Console::List() {
  engine_.vgdwritedebuglog("vgdReadLogFilter - 显示日志文件列表...");
  request_.SendResponseHeader(kPageStatus, kPageHeaders);
  request_.WriteClient(ConsolePageHead());
  std::vector<std::string> names;
  ListAttackLogs(engine_.log_dir(), &names);
  if (names.empty()) {
    request_.WriteClient("<br>没有查询到日志文件！");
  } else {
    std::string list;
    for (const std::string& name : names) {
      const std::string shown = HtmlEscape(name);
      list += "<br>\r\n <a target='_blank' href='/vgdReadLog/file/" + shown + "'>" + shown + "</a>";
    }
    request_.WriteClient(list);
  }
  request_.WriteClient("\r\n</body>\r\n</html>");
}

void Console::Delete() {
  engine_.vgdwritedebuglog("vgdReadLogFilter - 删除日志文件...");
  // A delete is a plain GET link; one a page of another site made the
  // browser send is refused.
  if (CrossSite()) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - delete refused, request from another site");
    vgdSendPage(engine_, request_, kPageNoSuchCommand);
    return;
  }
  if (!request_.SendResponseHeader(kPageStatus, kPageHeaders)) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - pCtxt->ServerSupportFunction err");
    return;
  }
  std::string head = PageHeadStart();
  head += "<title>OrlentaIIS防火墙系统 - 删除日志文件</title>\r\n";
  head += StyleBlock(11);
  head += "</head>\r\n<body>\r\n";
  if (!request_.WriteClient(head)) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - pCtxt->WriteClient err");
    return;
  }
  std::vector<std::string> names;
  ListAttackLogs(engine_.log_dir(), &names);
  if (names.empty()) {
    if (!request_.WriteClient("<br>没有查询到日志文件，请返回重试！")) {
      engine_.vgdwritedebuglog("vgdReadLogFilter - pCtxt->WriteClient err");
      return;
    }
  }
  for (const std::string& name : names) {
    std::error_code ec;
    const bool deleted = std::filesystem::remove(engine_.log_dir() / name, ec) && !ec;
    if (!request_.WriteClient("<br>\r\n 日志文件：" + HtmlEscape(name) +
                              (deleted ? " 删除成功！" : " 删除失败！"))) {
      engine_.vgdwritedebuglog("vgdReadLogExt - pCtxt->WriteClient err");
      return;
    }
  }
  if (!request_.WriteClient("\r\n</body>\r\n</html>")) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - pCtxt->WriteClient err");
  }
}

void Console::Show() {
  engine_.vgdwritedebuglog("vgdReadLogFilter - 显示指定日志文件...");
  if (path_.size() > kMaxLoginPath) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - strURL > 200");
    return;
  }
  const std::string name(path_.substr(std::min(path_.size(), kFileCommand.size())));
  const std::filesystem::path full = engine_.log_dir() / name;

  // Only an attack log named as the engine names them is shown: no other
  // file of the folder (a debug log holds raw request text), never through a
  // link, never a FIFO or a folder.
  int fd = -1;
  if (KindOfLogFile(name) == LogFileKind::kAttackLog) {
    // Shares the file with writers.
    fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    request_.SendResponseHeader(kPageStatus, kPageHeaders);
    request_.WriteClient(ConsolePageHead() + "HTTP 404 错误，日志文件（" +
                         HtmlEscape(full.string()) +
                         "）没有找到，请核对！\r\n\r\n</body>\r\n</html>");
    return;
  }
  request_.SendResponseHeader(kPageStatus, kPageHeaders);
  request_.WriteClient("\r\n\r\n");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    engine_.vgdwritedebuglog("vgdReadLogFilter - 6 - 操作文件时发生错误 catch(...)");
    return;
  }
  char piece[kShowPiece + 1];
  while (std::fgets(piece, sizeof(piece), file) != nullptr) {
    request_.WriteClient(piece);
  }
  if (std::ferror(file)) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - 6 - 操作文件时发生错误 catch(...)");
  }
  std::fclose(file);
}

void Console::Logout() {
  engine_.vgdwritedebuglog("vgdReadLogFilter - logout");
  state_.logins.Remove(cookie_);
  // The browser drops its cookie: the same nameless cookie, expired.
  const std::string headers = "Connection: close\r\nContent-Type: text/html\r\nSet-Cookie: x" +
                              std::string(kCookieAttributes) + "; Max-Age=0\r\n\r\n";
  request_.SendResponseHeader(kPageStatus, headers.c_str());
  request_.WriteClient(vgdGetRes2(engine_, kPageLogin));
}

}  // namespace

bool KeepsLoginCookie(std::string_view url) {
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  return StartsWithIgnoreAsciiCase(path, kConsolePrefix) &&
         path.find_first_of("%\\") == std::string_view::npos &&
         path.find("//") == std::string_view::npos && path.find("/.") == std::string_view::npos;
}

std::string_view PathForLog(std::string_view path) {
  if (StartsWithIgnoreAsciiCase(path, kConsoleLoginPath))
    return path.substr(0, kConsoleLoginPath.size());
  return path;
}

std::string_view TextForLog(std::string_view text, std::string_view path) {
  if (!StartsWithIgnoreAsciiCase(path, kConsoleLoginPath)) return text;
  const std::string lower = AsciiLower(text);
  const std::size_t at = lower.find(AsciiLower(kConsoleLoginPath));
  if (at == std::string::npos) return text.substr(0, 0);
  return text.substr(0, at + kConsoleLoginPath.size());
}

int vgdReadLogFilter(Engine& engine, ConsoleState& console, const FilterRequest& request,
                     std::string_view path) {
  // Everything the console sends is a page of the engine's own.
  const OwnPageScope own_page;
  return Console(engine, console, request, path).Run();
}

}  // namespace varnguard
