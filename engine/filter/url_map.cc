// OnUrlMap: the filter's main hook.  It runs for every request once the URL
// has been mapped to a physical path, before any handler, and is one pass of
// checks in a fixed order: the log console, URL length, proxy, the POST
// address list, the method, the dynamic block list, the IP black list, the
// file-path rules, the script type, the host white list and the URL/SQL
// rules.  The first check that blocks answers with its page and ends the
// request; rules switched to logging only write their record and go on.
// Lists are looked up in their compiled form; with the debug log on they are
// gone through entry by entry, so the lines read as they always have.
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "engine/core/attack_log.h"
#include "engine/core/list_matcher.h"
#include "engine/core/pages.h"
#include "engine/core/script_type.h"
#include "engine/filter/varnguard_filter.h"
#include "engine/protect/block_log.h"
#include "engine/protect/protection.h"

namespace varnguard {
namespace {

using platform::EventType;

// Buffer sizes offered to the server, terminator included.
constexpr DWORD kQueryStringSize = 2048;
constexpr DWORD kServerNameSize = 256;
constexpr DWORD kAddressSize = 64;
constexpr DWORD kPathInfoSize = 2048;
constexpr DWORD kMethodSize = 64;
constexpr DWORD kProxySize = 128;
constexpr std::size_t kMaxPhysicalPath = 260;
constexpr std::size_t kMaxScriptType = 32;
constexpr DWORD kAllRawSize = 65536;

// The request as the hook reads it.
struct UrlMapRequest {
  std::string query;   // strQueryString
  std::string host;    // strDn (SERVER_NAME)
  std::string client;  // REMOTE_ADDR
  std::string server;  // LOCAL_ADDR
  std::string path;    // strURL (PATH_INFO)
  std::string method;  // strReqMet
  std::string proxy;   // strProxy
  bool has_proxy = false;
  std::string file_path;  // strfilepath: the physical path

  // host, path, "?" and query: the text of the dynamic block list.
  std::string RequestText() const { return host + path + "?" + query; }
};

// The texts of one family of pattern rules.
struct RuleFamily {
  const std::int32_t EngineSettings::* block_switch;
  const char* debug_hit;
  std::string_view log_blocked;  // the hit text, followed by the rule entry
  std::string_view log_logged;
  std::string_view open_blocked;
  std::string_view open_logged;
  const char* debug_logged;
  const char* debug_blocking;
  int page;
};

const RuleFamily kFilePathRules = {
    &EngineSettings::blockfilepath,
    "OnUrlMap - 发现非法文件目录名，开始记录...",
    "本次拦截文件目录语句：",
    "本次记录文件目录语句：",
    kOpenBlocked,
    kOpenLogged,
    "OnUrlMap - 发现非法文件目录名，记录完成！",
    "OnUrlMap - 发现非法文件目录名，在屏幕提示拦截信息！",
    kPageFilePath,
};

const RuleFamily kUrlSqlRules = {
    &EngineSettings::blocksql,
    "OnUrlMap - 发现URL语句，开始记录...",
    "本次拦截URL语句：",
    "本次记录URL语句：",
    kOpenSqlBlocked,
    kOpenSqlLogged,
    "OnUrlMap - 发现URL / SQL语句，记录完成！",
    "OnUrlMap - 发现URL / SQL语句，在屏幕提示拦截信息！",
    kPageUrlRule,
};

class UrlMapHook {
 public:
  UrlMapHook(Engine& engine, ConsoleState& console, HTTP_FILTER_CONTEXT* pfc,
             HTTP_FILTER_URL_MAP* map)
      : engine_(engine),
        settings_(engine.settings()),
        matchers_(engine.matchers()),
        console_(console),
        request_(pfc),
        map_(map) {}

  DWORD Run();

 private:
  bool ReadRequest();
  DWORD Gate();
  DWORD Rules();
  // The protection layer, after every list check let the request pass.
  DWORD Protect();
  // For a check that blocks: tells the server (its access log names the
  // check and rule) and writes one line in blocks.jsonl when blocklog is 1.
  void Blocked(std::string_view check, std::string_view rule, std::string_view location,
               std::string_view excerpt);
  // One hit of a pattern rule; true when it blocked (the request is over).
  bool RuleHit(const std::string& entry, const RuleFamily& family);
  // Writes the four texts of a record: "---", the hit text followed by the
  // rule entry, the request line and the physical path.
  void WriteRecord(std::string_view hit_text, const std::string& entry, std::string_view opening);

  Engine& engine_;
  const EngineSettings& settings_;
  const ListMatchers& matchers_;
  ConsoleState& console_;
  FilterRequest request_;
  HTTP_FILTER_URL_MAP* map_;
  UrlMapRequest r_;
};

bool UrlMapHook::ReadRequest() {
  const auto read = [&](const char* name, DWORD size, std::string* value, const char* debug_err,
                        bool event) {
    if (request_.GetServerVariable(name, size, value).ok) return true;
    engine_.vgdwritedebuglog(debug_err);
    if (event) engine_.vgdwriteeventlog({debug_err, "", ""}, EventType::kError, kEventEngine);
    return false;
  };
  if (!read("QUERY_STRING", kQueryStringSize, &r_.query,
            "OnUrlMap - pCtxt->GetServerVariable QUERY_STRING ERR", false)) {
    return false;
  }
  engine_.Debugf("OnUrlMap - strQueryString = %s,%d", r_.query.c_str(), int(r_.query.size()));
  if (!read("SERVER_NAME", kServerNameSize, &r_.host,
            "OnUrlMap - pCtxt->GetServerVariable(SERVER_NAME) ERR", false)) {
    return false;
  }
  engine_.Debugf("OnUrlMap - strDn = %s,%d", r_.host.c_str(), int(r_.host.size()));
  if (!read("REMOTE_ADDR", kAddressSize, &r_.client,
            "OnUrlMap - pCtxt->GetServerVariable REMOTE_ADDR err", true) ||
      !read("LOCAL_ADDR", kAddressSize, &r_.server,
            "OnUrlMap - pCtxt->GetServerVariable LOCAL_ADDR err", true) ||
      !read("PATH_INFO", kPathInfoSize, &r_.path, "OnUrlMap - pCtxt->GetServerVariable URL err",
            false)) {
    return false;
  }
  const std::string_view logged_path = PathForLog(r_.path);
  engine_.Debugf("OnUrlMap - strURL = %.*s,%d", int(logged_path.size()), logged_path.data(),
                 int(r_.path.size()));
  if (!read("REQUEST_METHOD", kMethodSize, &r_.method,
            "OnUrlMap - pCtxt->GetServerVariable ReqMet err", true)) {
    return false;
  }
  engine_.Debugf("OnUrlMap - strReqMet = %s,%d", r_.method.c_str(), int(r_.method.size()));

  // A missing X-Forwarded-For is the normal case, not a failure.
  r_.has_proxy = request_.GetServerVariable("HTTP_X_FORWARDED_FOR", kProxySize, &r_.proxy).ok;
  if (r_.has_proxy) {
    engine_.Debugf("OnUrlMap - strProxy = %s,%d", r_.proxy.c_str(), int(r_.proxy.size()));
  } else {
    engine_.Debugf("OnUrlMap - pCtxt->GetServerVariable Proxy Err,strProxy = %s,%d",
                   r_.proxy.c_str(), int(r_.proxy.size()));
  }
  return true;
}

DWORD UrlMapHook::Run() {
  if (!ReadRequest()) return SF_STATUS_REQ_FINISHED;

  const char* physical = map_->pszPhysicalPath != nullptr ? map_->pszPhysicalPath : "";
  const std::size_t physical_length = std::strlen(physical);
  if (physical_length > kMaxPhysicalPath) return SF_STATUS_REQ_FINISHED;
  r_.file_path.assign(physical, physical_length);
  const std::string_view logged_file = TextForLog(r_.file_path, r_.path);
  engine_.Debugf("OnUrlMap - strfilepath = %.*s,%d", int(logged_file.size()), logged_file.data(),
                 int(physical_length));

  if (vgdReadLogFilter(engine_, console_, request_, r_.path) == kConsoleHandled) {
    return SF_STATUS_REQ_FINISHED;
  }
  if (Gate() == SF_STATUS_REQ_FINISHED || Rules() == SF_STATUS_REQ_FINISHED) {
    return SF_STATUS_REQ_FINISHED;
  }
  return Protect();
}

DWORD UrlMapHook::Protect() {
  if (settings_.protection != 1 || !protect::InScope(engine_, request_, r_.method, r_.file_path)) {
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  for (const std::string& entry : engine_.lists().arrGetDna) {
    if (EqualsIgnoreAsciiCase(entry, r_.host)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  std::string headers;  // a failed read leaves no headers to inspect
  request_.GetServerVariable("ALL_RAW", kAllRawSize, &headers);
  const std::optional<protect::Finding> finding =
      protect::Inspect(engine_, protect::HeadInputs(r_.path, r_.query, headers));
  if (!finding) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  WriteRecord(protect::FindingLogText(*finding), "", kOpenSqlBlocked);
  Blocked("protection", protect::FindingRule(*finding), finding->location, finding->excerpt);
  vgdSendPage(engine_, request_, kPageUrlRule);
  return SF_STATUS_REQ_FINISHED;
}

void UrlMapHook::Blocked(std::string_view check, std::string_view rule, std::string_view location,
                         std::string_view excerpt) {
  vgdReportBlock(request_, check, rule);
  if (settings_.blocklog != 1) return;
  const std::string url = r_.query.empty() ? r_.path : r_.path + "?" + r_.query;
  protect::WriteBlockLog(engine_,
                         {r_.client, r_.host, r_.method, url, check, rule, location, excerpt});
}

DWORD UrlMapHook::Gate() {
  // URL length.
  if (settings_.urllen != 0) {
    engine_.Debugf("OnUrlMap - 当前nUrlLen = %d", settings_.urllen);
    const std::string_view logged_path = PathForLog(r_.path);
    engine_.Debugf("OnUrlMap - 当前strURL = %.*s,%d", int(logged_path.size()), logged_path.data(),
                   int(r_.path.size()));
    engine_.Debugf("OnUrlMap - 当前strQueryString = %s,%d", r_.query.c_str(), int(r_.query.size()));
    if (static_cast<long long>(r_.path.size()) + static_cast<long long>(r_.query.size()) >
        settings_.urllen) {
      Blocked("urllen", std::to_string(settings_.urllen), "url", "");
      vgdSendPage(engine_, request_, kPageUrlTooLong, settings_.urllen, settings_.urllen);
      return SF_STATUS_REQ_FINISHED;
    }
  }

  // Proxy.
  if (settings_.blockproxy == 1 && r_.has_proxy) {
    engine_.vgdwritedebuglog("OnUrlMap - 当前服务器禁止通过代理服务器访问！");
    Blocked("proxy", "blockproxy", "header.x-forwarded-for", r_.proxy);
    vgdSendPage(engine_, request_, kPageProxy);
    return SF_STATUS_REQ_FINISHED;
  }
  engine_.vgdwritedebuglog("OnUrlMap - 当前服务器允许通过代理服务器访问！");

  // POST address list.
  if (settings_.postip != 0 && EqualsIgnoreAsciiCase(r_.method, "POST")) {
    for (const ListMatcher::Visit& visit :
         matchers_.post_ip.Visits({r_.client}, engine_.debug_enabled())) {
      if (visit.matched) {
        engine_.vgdwritedebuglog(
            settings_.postip == 1 ? "OnUrlMap - 在IP地址POST名单内（禁止），在屏幕提示拦截信息！"
                                  : "OnUrlMap - 在IP地址POST名单内（允许），在屏幕提示拦截信息！");
        Blocked("postip", visit.entry, "client", r_.client);
        vgdSendPage(engine_, request_, kPagePostIp, r_.client.c_str());
        return SF_STATUS_REQ_FINISHED;
      }
      engine_.vgdwritedebuglog("OnUrlMap - 未在IP地址POST名单内，继续判断");
    }
  } else {
    engine_.vgdwritedebuglog("OnUrlMap - 非HTTP POST动作或PostIp设置为0");
  }

  // Method: found anywhere in the upper-cased list, exactly as sent.
  if (settings_.chkreqmet == 1 &&
      AsciiUpper(settings_.reqmetset).find(r_.method) == std::string::npos) {
    engine_.vgdwritedebuglog("OnUrlMap - 当前HTTP方法没有找到，在屏幕提示拦截信息！");
    Blocked("method", settings_.reqmetset, "method", r_.method);
    vgdSendPage(engine_, request_, kPageMethod, r_.method.c_str(), r_.method.c_str());
    return SF_STATUS_REQ_FINISHED;
  }

  // Dynamic block list.  The list is indexed; with the debug log on, the
  // lines still read as a scan in list order.
  const std::optional<DynamicBlockList::Hit> listed = engine_.FindTempUrl(r_.RequestText());
  if (engine_.debug_enabled()) {
    const std::size_t misses = listed ? listed->position : engine_.temp_urls().size();
    for (std::size_t i = 0; i < misses; ++i) {
      engine_.vgdwritedebuglog("OnUrlMap - strtempurl 未查询到，继续进行判断");
    }
  }
  if (listed) {
    engine_.vgdwritedebuglog("OnUrlMap - strtempurl 有此连接，拦截");
    WriteRecord("本次拦截关键字：", listed->key, kOpenBlocked);
    Blocked("tempurl", listed->key, "url", "");
    if (settings_.showkeyword == 1) {
      vgdSendPage(engine_, request_, kPageKeyword, listed->key.c_str());
    } else {
      vgdSendPage(engine_, request_, kPageKeywordHidden);
    }
    return SF_STATUS_REQ_FINISHED;
  }

  // IP black list.  With the list switched off nothing can block, so only
  // the debug log needs the walk.
  if (settings_.blockip == 1 || engine_.debug_enabled()) {
    for (const ListMatcher::Visit& visit :
         matchers_.block_ip.Visits({r_.client}, engine_.debug_enabled())) {
      if (visit.matched) {
        if (settings_.blockip != 1) continue;
        engine_.vgdwritedebuglog("OnUrlMap - 在IP地址拦截名单内，在屏幕提示拦截信息！");
        Blocked("blockip", visit.entry, "client", r_.client);
        vgdSendPage(engine_, request_, kPageBlockedIp, r_.client.c_str());
        return SF_STATUS_REQ_FINISHED;
      }
      engine_.vgdwritedebuglog("OnUrlMap - 未在IP地址拦截名单内，继续判断");
    }
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD UrlMapHook::Rules() {
  // File-path rules apply to every request; both sides are compared
  // lower-cased.
  const bool walk = engine_.debug_enabled();
  for (const ListMatcher::Visit& visit : matchers_.keyfilepath.Visits({r_.file_path}, walk)) {
    if (visit.matched) {
      if (RuleHit(visit.entry, kFilePathRules)) return SF_STATUS_REQ_FINISHED;
    } else {
      engine_.vgdwritedebuglog("OnUrlMap - 未找到非法文件目录名");
    }
  }

  // Script type.
  const ScriptType script = FindScriptType(r_.file_path);
  if (!script.found()) {
    engine_.Debugf(
        "OnUrlMap - 未查询到脚本中的“.”，或发生错误，pMapInfo->pszPhysicalPath = %s,x=%d,y=%d",
        r_.file_path.c_str(), int(script.trimmed.size()), int(script.dot));
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  const std::string type(script.type());
  if (type.size() > kMaxScriptType) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  engine_.Debugf("OnUrlMap - strfilescript = %s", type.c_str());
  if (!ListHoldsScriptType(engine_, "OnUrlMap", matchers_.script_name, type)) {
    engine_.vgdwritedebuglog("OnUrlMap - 未查询到脚本，返回");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  // Host white list.
  for (const ListMatcher::Visit& visit : matchers_.get_dna.Visits({r_.host}, walk)) {
    if (visit.matched) {
      engine_.vgdwritedebuglog("OnUrlMap - 在白名单内，放行");
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    engine_.vgdwritedebuglog("OnUrlMap - 未在白名单内，继续进行判断(记录或拦截)");
  }

  // URL/SQL rules: path and query as sent, without the host, compared
  // lower-cased.
  const std::string text = r_.path + "?" + r_.query;
  for (const ListMatcher::Visit& visit : matchers_.keysql.Visits({text}, walk)) {
    if (visit.matched) {
      if (RuleHit(visit.entry, kUrlSqlRules)) return SF_STATUS_REQ_FINISHED;
    } else {
      engine_.vgdwritedebuglog("OnUrlMap - 未找到 URL / sql 语句");
    }
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

bool UrlMapHook::RuleHit(const std::string& entry, const RuleFamily& family) {
  const bool block = settings_.*family.block_switch == 1;
  engine_.vgdwritedebuglog(family.debug_hit);
  WriteRecord(block ? family.log_blocked : family.log_logged, entry,
              block ? family.open_blocked : family.open_logged);
  engine_.vgdwritedebuglog(family.debug_logged);
  if (!block) return false;
  engine_.RememberTempUrl(r_.RequestText(), entry, "OnUrlMap");
  engine_.vgdwritedebuglog(family.debug_blocking);
  if (&family == &kFilePathRules) {
    Blocked("filepath", entry, "path", r_.file_path);
  } else {
    Blocked("urlsql", entry, "url", "");
  }
  vgdSendPage(engine_, request_, family.page, r_.client.c_str());
  return true;
}

void UrlMapHook::WriteRecord(std::string_view hit_text, const std::string& entry,
                             std::string_view opening) {
  engine_.WriteAttackRecord(
      hit_text, entry, {opening, r_.client, r_.server, r_.host, r_.path, r_.query, r_.file_path});
}

}  // namespace

DWORD CVarnguardFilter::OnUrlMap(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) {
  return UrlMapHook(engine_, console_, pfc, map).Run();
}

}  // namespace varnguard
