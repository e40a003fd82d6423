#include "engine/filter/log_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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
constexpr std::size_t kMaxLoginPath = 200;
constexpr std::size_t kShowPiece = 1023;  // bytes per read of a shown log file

constexpr std::string_view kDirCommand = "/vgdReadLog/dir/";
constexpr std::string_view kDelCommand = "/vgdReadLog/del/";
constexpr std::string_view kFileCommand = "/vgdReadLog/file/";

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

class Console {
 public:
  Console(Engine& engine, LoginCookies& logins, const FilterRequest& request, std::string_view path)
      : engine_(engine), logins_(logins), request_(request), path_(path) {}

  int Run();

 private:
  bool TryLogin();
  void List();
  void Delete();
  void Show();

  Engine& engine_;
  LoginCookies& logins_;
  const FilterRequest& request_;
  std::string_view path_;
};

int Console::Run() {
  const std::string logged_path(PathForLog(path_));
  engine_.Debugf("vgdReadLogFilter - strURL = %s,%d", logged_path.c_str(), int(path_.size()));
  const bool console_path = StartsWithIgnoreAsciiCase(path_, kConsolePrefix);
  if (!console_path && !engine_.debug_enabled()) return kNotConsole;  // the cookie is not needed

  std::string cookie;
  const VariableRead cookie_read = request_.GetServerVariable("HTTP_COOKIE", kCookieSize, &cookie);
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
    if (TryLogin()) return kConsoleHandled;
  }
  if (!console_path) return kNotConsole;

  if (!logins_.Accepts(cookie)) {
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
  if (!ConstantTimeEquals(check, AsciiUpper(engine_.settings().password))) {
    engine_.vgdwritedebuglog("vgdReadLogFilter - password err");
    return false;
  }
  engine_.vgdwritedebuglog("vgdReadLogFilter - password ok - show menu");
  const std::string value = logins_.Add(engine_.env());
  if (value.empty()) return false;
  // HttpOnly keeps scripts from reading the login; SameSite=Strict keeps
  // other sites from sending it, so a page the administrator opens elsewhere
  // cannot make the browser delete the logs.
  const std::string headers = "Connection: close\r\nContent-Type: text/html\r\nSet-Cookie: " +
                              value + "; path=/; HttpOnly; SameSite=Strict\r\n\r\n";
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
      list += "<br>\r\n <a target='_blank' href='/vgdReadLog/file/" + name + "'>" + name + "</a>";
    }
    request_.WriteClient(list);
  }
  request_.WriteClient("\r\n</body>\r\n</html>");
}

void Console::Delete() {
  engine_.vgdwritedebuglog("vgdReadLogFilter - 删除日志文件...");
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
    if (!request_.WriteClient("<br>\r\n 日志文件：" + name +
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

  // Only a plain name of a file inside the log folder is opened: no
  // separators, no "..", and the resolved path must still lie in the folder
  // (a link inside it may point elsewhere).
  int fd = -1;
  if (!name.empty() && name.find_first_of("\\/:") == std::string::npos &&
      name.find("..") == std::string::npos) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(engine_.log_dir(), ec);
    const std::filesystem::path resolved = std::filesystem::canonical(full, ec);
    if (!ec && resolved.parent_path() == folder) {
      fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);  // shares the file with writers
    }
  }
  if (fd < 0) {
    request_.SendResponseHeader(kPageStatus, kPageHeaders);
    request_.WriteClient(ConsolePageHead() + "HTTP 404 错误，日志文件（" + HtmlEscape(full.string()) +
                         "）没有找到，请核对！\r\n\r\n</body>\r\n</html>");
    return;
  }
  request_.SendResponseHeader(kPageStatus, kPageHeaders);
  request_.WriteClient("\r\n\r\n");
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

}  // namespace

std::string LoginCookies::Add(platform::Env& env) {
  unsigned char random[16];
  if (!env.RandomBytes(random, sizeof(random))) return std::string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  for (unsigned char byte : random) {
    value += kHex[byte >> 4];
    value += kHex[byte & 15];
  }
  std::lock_guard<std::mutex> lock(mutex_);
  arrLoginCookie.push_back(value);
  return value;
}

bool LoginCookies::Accepts(std::string_view cookie) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& value : arrLoginCookie) {
    if (cookie.find(value) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view PathForLog(std::string_view path) {
  if (StartsWithIgnoreAsciiCase(path, kConsoleLoginPath)) return path.substr(0, kConsoleLoginPath.size());
  return path;
}

std::string_view TextForLog(std::string_view text, std::string_view path) {
  if (!StartsWithIgnoreAsciiCase(path, kConsoleLoginPath)) return text;
  const std::string lower = AsciiLower(text);
  const std::size_t at = lower.find(AsciiLower(kConsoleLoginPath));
  if (at == std::string::npos) return text.substr(0, 0);
  return text.substr(0, at + kConsoleLoginPath.size());
}

int vgdReadLogFilter(Engine& engine, LoginCookies& logins, const FilterRequest& request,
                     std::string_view path) {
  return Console(engine, logins, request, path).Run();
}

}  // namespace varnguard
