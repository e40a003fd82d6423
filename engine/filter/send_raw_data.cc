// OnSendRawData: the inspection of outgoing data.  Every block of a response
// of a listed script type (status line and headers included) is searched for
// the response keywords; a blocking keyword blanks the page in the browser,
// ends the request and puts its URL on the dynamic block list.
#include <array>
#include <string>

#include "common/ascii.h"
#include "common/build_config.h"
#include "engine/core/attack_log.h"
#include "engine/core/html.h"
#include "engine/core/pages.h"
#include "engine/core/script_type.h"
#include "engine/core/text.h"
#include "engine/filter/varnguard_filter.h"
#include "engine/protect/block_log.h"

namespace varnguard {
namespace {

using platform::EventType;

constexpr DWORD kScriptTranslatedSize = 384;
constexpr std::size_t kMaxScriptType = 32;
constexpr DWORD kMaxInspectedBlock = 2048;

// The bytes the response filter removes before keywords are searched.
constexpr std::array<bool, 256> MakeRemovedBytes() {
  std::array<bool, 256> removed{};
  for (unsigned char c : std::string_view("\r\n \t'\"+-()[]<>*$#@!~,:")) removed[c] = true;
  return removed;
}
constexpr std::array<bool, 256> kRemovedBytes = MakeRemovedBytes();

// The block as a zero-terminated text, with the 22 bytes above removed byte
// by byte, the rest closed up.
std::string FilterResponseBytes(std::string_view block) {
  block = UpToNul(block);
  std::string out(block.size(), '\0');
  char* const data = out.data();
  std::size_t length = 0;
  for (char c : block) {
    data[length] = c;
    length += kRemovedBytes[static_cast<unsigned char>(c)] ? 0 : 1;
  }
  out.resize(length);
  return out;
}

// The texts of the script are written as \u escapes: the page it ends may
// be declared in any character set (a UTF-8 page would show GBK bytes as
// mojibake), and a keyword can hold a quote mark.
std::string BlankingScript(const std::string* keyword) {
  std::string script =
      "\r\n >\r\n \">\r\n />\r\n >\r\n"
      " <script type='text/javascript' language='javascript'>\r\n"
      "document.body.innerHTML = '';\r\n"
      "document.title = '";
  script += JsStringEscape(std::string("OrlentaIIS防火墙 ").append(build::kVendorWebAddress));
  script += "';\r\n";
  if (keyword != nullptr) {
    script += "window.alert ('" +
              JsStringEscape("本页含有关键字（" + *keyword + "），暂时无法显示！") + "');\r\n";
  } else {
    script += "window.alert ('" + JsStringEscape("本页含有特定关键字，暂时无法显示！") + "');\r\n";
  }
  script += "document.execCommand(\"stop\");\r\n</script></body></html>";
  return script;
}

}  // namespace

DWORD CVarnguardFilter::OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw) {
  // The engine's own pages name keywords; inspecting them would blank the
  // page and block its URL for what the engine itself wrote.
  if (OwnPageScope::Active()) {
    engine_.vgdwritedebuglog("OnSendRawData - 防火墙自身页面，放行");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  const EngineSettings& settings = engine_.settings();
  const FilterRequest request(pfc);

  std::string file_path;
  if (!request.GetServerVariable("SCRIPT_TRANSLATED", kScriptTranslatedSize, &file_path).ok) {
    const char* text = "OnSendRawData - pCtxt->GetServerVariable SCRIPT_TRANSLATED ERR";
    engine_.vgdwriteeventlog({text, "", ""}, EventType::kError, kEventEngine);
    engine_.vgdwritedebuglog(text);
    return SF_STATUS_REQ_FINISHED;
  }
  engine_.Debugf("OnSendRawData - strfilepath = %s,%d", file_path.c_str(), int(file_path.size()));

  // Script type: responses of unlisted types leave after a few comparisons.
  const ScriptType script = FindScriptType(file_path);
  if (!script.found()) {
    engine_.Debugf("OnSendRawData - 未查询到脚本中的“.”，或发生错误，strfilepath = %s,x=%d,y=%d",
                   file_path.c_str(), int(script.trimmed.size()), int(script.dot));
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (script.type().size() > kMaxScriptType) {
    engine_.vgdwritedebuglog("OnSendRawData - strScriptTemp.GetLength() > 32");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  const std::string type(script.type());
  engine_.Debugf("OnSendRawData - strfilescript = %s", type.c_str());
  const ListMatchers& matchers = engine_.matchers();
  if (!ListHoldsScriptType(engine_, "OnSendRawData", matchers.script_name, type)) {
    engine_.vgdwritedebuglog("OnSendRawData - 未查询到脚本，返回");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  // The request, for the white list and the records.
  std::string query, client, server, path, host;
  const struct {
    const char* name;
    DWORD size;
    std::string* value;
  } reads[] = {
      {"QUERY_STRING", 2048, &query}, {"REMOTE_ADDR", 64, &client}, {"LOCAL_ADDR", 64, &server},
      {"URL", 2048, &path},           {"SERVER_NAME", 256, &host},
  };
  for (const auto& read : reads) {
    if (!request.GetServerVariable(read.name, read.size, read.value).ok) {
      const std::string text =
          std::string("OnSendRawData - pCtxt->GetServerVariable ") + read.name + " err";
      engine_.vgdwriteeventlog({text, "", ""}, EventType::kError, kEventEngine);
      return SF_STATUS_REQ_FINISHED;
    }
  }

  // The lists are looked up in their compiled form; with the debug log on
  // they are gone through entry by entry, so the lines read as they always
  // have.
  const bool walk = engine_.debug_enabled();
  for (const ListMatcher::Visit& visit : matchers.get_dna.Visits({host}, walk)) {
    if (visit.matched) {
      engine_.vgdwritedebuglog("OnSendRawData - 在白名单内，放行");
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    engine_.vgdwritedebuglog("OnSendRawData - 未在白名单内，继续进行判断(记录或拦截)");
  }

  engine_.vgdwritedebuglog("OnSendRawData - 判断需要（拦截）的关键字");
  engine_.Debugf("OnSendRawData - pRawData->cbInData = %d", int(raw->cbInData));
  engine_.Debugf("OnSendRawData - pRawData->cbInBuffer = %d", int(raw->cbInBuffer));
  if (raw->cbInData > kMaxInspectedBlock) {
    engine_.Logf(
        "系统检测到 pRawData->cbInData = %d，超过2048字节。请将此情况反馈给程序开发商，谢谢！",
        int(raw->cbInData));
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  const std::string_view block(static_cast<const char*>(raw->pvInData), raw->cbInData);
  if (settings.writegetinfo == 1) {
    const std::string_view raw_text = UpToNul(block);
    engine_.Debugf("OnSendRawData - stroutinfo(raw) = %.*s", int(raw_text.size()), raw_text.data());
  }
  const std::string filtered = FilterResponseBytes(block);
  if (settings.writegetinfo == 1) {
    engine_.Debugf("OnSendRawData - stroutinfo(GB) = %s", filtered.c_str());
  }
  // ASCII reads the same as UTF-8: the second text would equal the first.
  const bool ascii = IsAscii(filtered);
  const std::string converted = ascii ? std::string() : UTF8ToGB(filtered);
  if (settings.writegetinfo == 1) {
    engine_.Debugf("OnSendRawData - stroutinfo2(UTF8ToGB) = %s",
                   ascii ? filtered.c_str() : converted.c_str());
  }
  const auto visits = [&](const ListMatcher& keywords) {
    return ascii ? keywords.Visits({filtered}, walk) : keywords.Visits({filtered, converted}, walk);
  };
  const auto write_record = [&](std::string_view hit_text, const std::string& keyword,
                                std::string_view opening) {
    engine_.WriteAttackRecord(hit_text, keyword,
                              {opening, client, server, host, path, query, file_path});
  };

  const bool block_keywords = settings.blockkeyword == 1;
  for (const ListMatcher::Visit& visit : visits(matchers.get_keyc)) {
    const std::string& keyword = visit.entry;
    engine_.Debugf("OnSendRawData - 本次比较关键字 = %s", keyword.c_str());
    if (!visit.matched) {
      engine_.vgdwritedebuglog("OnSendRawData - 未找到需要（拦截）的关键字，放行！");
      continue;
    }
    engine_.vgdwritedebuglog("OnSendRawData - 找到需要拦截的关键字，拦截！");
    if (!block_keywords) {
      write_record("本次记录关键字：", keyword, kOpenGetLogged);
      continue;
    }
    write_record("本次拦截关键字：", keyword, kOpenGetBlocked);
    engine_.RememberTempUrl(host + path + "?" + query, keyword, "OnSendRawData");
    const std::string script = BlankingScript(settings.showkeyword == 1 ? &keyword : nullptr);
    // The page's head is gone already, with the application's status; the
    // access log still names the check.
    vgdReportBlock(request, "getkeyword", keyword);
    if (settings.blocklog == 1) {
      std::string method;
      request.GetServerVariable("REQUEST_METHOD", 64, &method);
      const std::string url = query.empty() ? path : path + "?" + query;
      protect::WriteBlockLog(engine_,
                             {client, host, method, url, "getkeyword", keyword, "response", ""});
    }
    const OwnPageScope own_page;
    request.AddHeadersOnDenial(nullptr);
    request.WriteClient(script);
    return SF_STATUS_REQ_FINISHED;
  }

  engine_.vgdwritedebuglog("OnSendRawData - 判断需要（记录）的关键字");
  for (const ListMatcher::Visit& visit : visits(matchers.get_keyb)) {
    engine_.Debugf("OnSendRawData - 本次（比较）关键字 = %s", visit.entry.c_str());
    if (visit.matched) write_record("本次记录关键字：", visit.entry, kOpenGetLogged);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace varnguard
