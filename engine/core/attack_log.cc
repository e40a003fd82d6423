/*
 * Writes the HTML attack log by appending each timestamped entry to the log file named for the
 * current time. A file that is still empty first gets a page head and a settings table listing the
 * rule lists and the newest temp_urls_ entries. Writers serialize on LogFileMutex. The first entry
 * of a new file also deletes logs at least autodellogfile days old and recounts the folder, and
 * each entry must win room in the folder or it is dropped. Request text is HTML-escaped and cut by
 * HtmlEscapePrefix before it is logged.
 */
#include "engine/core/attack_log.h"

#include <cstdarg>

#include "common/build_config.h"
#include "engine/core/engine.h"
#include "engine/core/format_time.h"
#include "engine/core/html.h"
#include "engine/core/log_files.h"
#include "engine/core/text.h"
#include "platform/exclusive_file.h"

namespace varnguard {
namespace {

// One row of the settings table.  Rows 1, 2, 3 and 6 indent the label cell
// by two tabs and end the row with two tabs; rows 4, 5 and 7 to 12 use one
// tab at both places; rows 10 to 12 start their value cell with "<br>".
void AppendRow(std::string* out, int row, std::string_view label, std::string_view values) {
  const bool wide = row == 1 || row == 2 || row == 3 || row == 6;
  const bool row_end_two_tabs = row <= 3 || row == 6;
  *out += "\t<tr>\r\n";
  *out += wide ? "\t\t" : "\t";
  *out += "<td width='138' align='right'>";
  *out += label;
  *out += "</td>\r\n";
  *out += row >= 10 ? "\t\t<td><br>" : "\t\t<td>";
  *out += values;
  *out += "&nbsp;</td>\r\n";
  *out += row_end_two_tabs ? "\t\t" : "\t";
  *out += "</tr>\r\n";
}

// Each entry is followed by the separator, the last one included, so {"a","b"} with " / " gives "a
// / b / ", and an empty list gives an empty cell.
std::string Joined(const RuleList& list, std::string_view separator) {
  std::string out;
  for (const std::string& entry : list) {
    out += entry;
    out += separator;
  }
  return out;
}

// " [cut, N bytes]" when `cut`, else nothing.
std::string CutMark(bool cut, std::size_t total) {
  return cut ? " [cut, " + std::to_string(total) + " bytes]" : std::string();
}

}  // namespace

// When HtmlEscapePrefix reports a cut, the escaped prefix is followed by "..." and the full size,
// so a 5000-byte text that was cut ends in "... [cut, 5000 bytes]".
std::string LoggedText(std::string_view text) {
  bool cut = false;
  std::string out = HtmlEscapePrefix(text, kMaxLoggedText, &cut);
  if (cut) out += "..." + CutMark(cut, text.size());
  return out;
}

std::string AttackLogHead() {
  std::string head = PageHeadStart();
  head += "<title>服务器日志</title>\r\n";
  head += StyleBlock(9);
  head += "<base target=\"_blank\">\r\n</head>\r\n<body>\r\n";
  return head;
}

std::string AttackLogTitleAndTable(const EngineSettings& settings, const RuleLists& lists,
                                   const std::vector<DynamicBlockList::Entry>& temp_urls,
                                   std::size_t temp_url_total) {
  std::string out =
      "<p align='center'><font size = '3'>OrlentaIIS防火墙系统&nbsp;&nbsp;&nbsp;"
      "<a target='_blank' href='http://";
  out += build::kVendorWebAddress;
  out += "'>";
  out += build::kVendorWebAddress;
  out += "</a></font></p>\r\n<br><br>\r\n";
  out +=
      "<table border='1' width='100%' id='table1' bordercolorlight='#C0C0C0' "
      "bordercolordark='#FFFFFF'>\r\n";

  const std::string methods =
      settings.chkreqmet == 1 ? "只允许 " + settings.reqmetset : std::string("未限制HTTP动作");
  std::string temp;
  // The count line appears only when fewer entries are shown than exist, for example 20 shown of
  // 35.
  if (temp_urls.size() < temp_url_total) {
    temp += Format("动态拦截URL共 %zu 条，以下为最新的 %zu 条：<br>\r\n", temp_url_total,
                   temp_urls.size());
  }
  for (const DynamicBlockList::Entry& entry : temp_urls) {
    temp += LoggedText(entry.url);
    temp += " (";
    temp += entry.key;
    temp += ")<br>\r\n";
  }
  AppendRow(&out, 1, "查询脚本：", Joined(lists.arrScriptName, " / "));
  AppendRow(&out, 2, "HTTP动作：", methods);
  AppendRow(&out, 3, "HTTP GET 记录关键字：", Joined(lists.arrGetKeyb, " / "));
  AppendRow(&out, 4, "HTTP GET 拦截关键字：", Joined(lists.arrGetKeyc, " / "));
  AppendRow(&out, 5, "HTTP GET 域名白名单：", Joined(lists.arrGetDna, " / "));
  AppendRow(&out, 6, "HTTP POST 记录关键字：", Joined(lists.arrPostKeyb, " / "));
  AppendRow(&out, 7, "HTTP POST 拦截关键字：", Joined(lists.arrPostKeyc, " / "));
  AppendRow(&out, 8, "HTTP POST 域名白名单：", Joined(lists.arrPostDna, " / "));
  AppendRow(&out, 9, "IP地址黑名单：", Joined(lists.arrBlockIp, " / "));
  AppendRow(&out, 10, "URL / SQL语句：", Joined(lists.arrKeySql, "<br>\r\n"));
  AppendRow(&out, 11, "文件目录语句：", Joined(lists.arrKeyFilePath, "<br>\r\n"));
  AppendRow(&out, 12, "当前动态拦截URL：", temp);
  out += "</table>\r\n<br>\r\n";
  return out;
}

std::string AttackLogRequestLine(std::string_view opening, std::string_view client,
                                 std::string_view server, std::string_view host,
                                 std::string_view path, std::string_view query) {
  std::string raw_target(host);
  raw_target += path;
  // The '?' is added even when the query is empty. The escaped, possibly cut target serves both as
  // the link address and as its text, and the cut mark goes after the closing tag.
  raw_target += '?';
  raw_target += query;
  bool cut = false;
  const std::string target = HtmlEscapePrefix(raw_target, kMaxLoggedText, &cut);
  std::string line(opening);
  line += HtmlEscape(client);
  line += "] To [";
  line += HtmlEscape(server);
  line += "] <a target='_blank' href='http://";
  line += target;
  line += "'>http://";
  line += target;
  if (cut) line += "...";
  line += "</a>";
  line += CutMark(cut, raw_target.size());
  return line;
}

int Engine::vgdwritelog(std::string_view text) {
  // In check-only mode nothing is written. The method returns 0 on every path, and failures are
  // reported only to the event log.
  if (check_only_) return 0;
  std::lock_guard<std::mutex> lock(LogFileMutex);
  const std::int64_t now = env_->NowSeconds();
  const std::string name = AttackLogFileName(now);
  platform::FileCause cause;
  platform::ExclusiveFile file = platform::ExclusiveFile::Open(
      log_dir_ / name, platform::ExclusiveFile::Mode::kAppend, &cause);
  bool ok = file.is_open();
  if (ok) {
    std::string out;
    const std::optional<std::uint64_t> size = file.Size();
    ok = size.has_value();
    // An optional without a value compares unequal to 0, so a file whose size cannot be read gets
    // no head, and the false ok keeps the entry from being written.
    if (size == 0u) {
      OnNewLogFile(name, &attack_log_started_);
      std::size_t total = 0;
      const std::vector<DynamicBlockList::Entry> newest =
          temp_urls_.Newest(static_cast<std::size_t>(settings_.logtempurlmax), now, &total);
      out = AttackLogHead();
      out += AttackLogTitleAndTable(settings_, lists_, newest, total);
    }
    out += vgdFormatTime("%Y-%m-%d %H:%M:%S - ", now);
    out += text;
    out += "<br>\r\n";
    // An entry that finds no room is dropped: not a failure of the writer.
    if (ok && MakeLogRoom(out.size(), now, "vgdwritelog")) {
      ok = file.Write(out);
      log_folder_.Added(out.size());
    }
    // Close runs even after a failed write, and a failed close alone also counts as an error.
    ok = file.Close() && ok;
  }
  if (!ok) {
    vgdwriteeventlog({"vgdwritelog catch err", "", ""}, platform::EventType::kError,
                     kEventLogWriter);
  }
  return 0;
}

void Engine::WriteAttackRecord(std::string_view hit_text, std::string_view key,
                               const AttackRecord& record) {
  // Each of the four lines is a separate entry with its own timestamp and its own file open, so
  // lines that find no room are lost one by one.
  vgdwritelog("---");
  std::string hit(hit_text);
  hit += key;
  vgdwritelog(hit);
  vgdwritelog(AttackLogRequestLine(record.opening, record.client, record.server, record.host,
                                   record.path, record.query));
  vgdwritelog(LoggedText(record.file_path));
}

void Engine::OnNewLogFile(const std::string& name, std::string* last_started) {
  // A file that stays empty (its entries found no room) is not started anew
  // by every entry.
  if (*last_started == name) return;
  *last_started = name;
  // The file just started is passed as the one to keep, and the folder is recounted after the
  // deletions.
  DeleteOldLogsLocked(name);
  log_folder_.Recount(log_dir_);
}

bool Engine::MakeLogRoom(std::uint64_t bytes, std::int64_t now, const char* writer) {
  // The names of the current attack and debug logs go along with the bytes needed; false means
  // this entry cannot be written.
  if (log_folder_.MakeRoom(log_dir_, bytes, {AttackLogFileName(now), DebugLogFileName(now)}, now)) {
    return true;
  }
  // One entry per ten minutes for both writers: the folder stays full until
  // the next file starts or someone deletes logs.
  const std::int64_t slot = now / 600;
  if (log_full_reported_ != slot) {
    log_full_reported_ = slot;
    vgdwriteeventlog(
        {std::string(writer) + " - log folder full (logfoldermax), entries dropped", "", ""},
        platform::EventType::kError, kEventLogWriter);
  }
  return false;
}

void Engine::Logf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  vgdwritelog(text);
}

// Returns 1 without deleting in check-only mode. Otherwise it takes the lock and keeps no file, so
// even the current log goes once it is old enough.
int Engine::vgdDeleteOldLogs() {
  if (check_only_) return 1;
  std::lock_guard<std::mutex> lock(LogFileMutex);
  return DeleteOldLogsLocked({});
}

// The caller holds LogFileMutex. Returns 0 only when the log directory cannot be listed; files
// without a creation time, and files whose removal fails, are skipped silently.
int Engine::DeleteOldLogsLocked(std::string_view keep) {
  std::vector<std::string> names;
  if (!ListAttackLogs(log_dir_, &names)) return 0;
  const std::int64_t now = env_->NowSeconds();
  // Ages and the limit are compared as unsigned numbers: a negative limit
  // keeps every file, and a file dated a day or more in the future counts as
  // very old.
  const auto limit = static_cast<std::uint32_t>(settings_.autodellogfile);
  for (const std::string& name : names) {
    if (name == keep) continue;
    const std::filesystem::path path = log_dir_ / name;
    const std::optional<std::int64_t> created = platform::FileCreationTime(path);
    if (!created) continue;
    // A file created 200000 seconds ago is 2 days old: with autodellogfile 7 it is kept, with 2 it
    // is removed, and a limit of 0 removes every file except `keep`.
    const auto age_days = static_cast<std::uint32_t>((now - *created) / 86400);
    if (age_days < limit) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return 1;
}

}  // namespace varnguard
