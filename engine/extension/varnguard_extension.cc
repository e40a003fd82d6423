// The request handler: intake, POST inspection, hand-off and decoration.
#include "engine/extension/varnguard_extension.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "engine/core/attack_log.h"
#include "engine/core/filter_text.h"
#include "engine/core/html.h"
#include "engine/core/pages.h"
#include "engine/core/request_context.h"
#include "engine/core/script_type.h"
#include "engine/core/text.h"
#include "engine/core/wild_match.h"
#include "engine/extension/url_decode.h"
#include "engine/protect/block_log.h"
#include "engine/protect/protection.h"
#include "engine/resources/resources.h"
#include "platform/code_page.h"

namespace varnguard {
namespace {

using platform::EventType;

// Size of the buffer for the first read of the URL variable.  It is larger than kMaxUrl, so a URL
// somewhat longer than 2000 bytes can still be read and then refused by the length test in Run.
constexpr DWORD kUrlBufferSize = 2048;
constexpr std::size_t kMaxUrl = 2000;
constexpr std::size_t kMaxQueryString = 2000;
constexpr std::size_t kMaxTranslatedPath = 260;
constexpr std::size_t kMaxPostTranslatedPath = 256;
constexpr std::size_t kMaxPostScriptType = 32;
constexpr std::size_t kMaxPathInfo = 2000;
constexpr DWORD kHostSize = 256;
constexpr DWORD kAddressSize = 32;
// Both bounds are exclusive: Run inspects a POST only when its declared total is 11 to 49151
// bytes, so a body of exactly 10 or 49152 bytes skips InspectPost but still reaches ProtectBody.
constexpr DWORD kMinInspectedBody = 10;      // bodies must be larger
constexpr DWORD kMaxInspectedBody = 0xC000;  // and smaller (49152)
// Body texts are traced only when shorter than this.  Longer bodies are still inspected in full.
constexpr std::size_t kMaxTracedText = 8192;

// Header of the extension's own answers: the empty line that ends the
// header, and one more CR LF, which starts the body.
constexpr const char* kExtensionHeaders = "Content-Type: text/html\r\n\r\n\r\n";

// One-line web shells, tried in this order against the lower-cased body.
constexpr const char* kWebShellPatterns[] = {
    "*<%*execute*request*(*)*%>*",
    "*<%*eval*request*(*)*%>*",
    "*<?*require*(*$_REQUEST*)*?>*",
    "*<%*Response.Write*(*eval*(*Request*Item*)*)*%>*",
    "*<%*eval*(*Request.Item[*]*,*)*%>*",
    "*<*SCRIPT*language*=*VBScript*runat*=*server*>*execute*request*(*)*<*/SCRIPT*>*",
};

// Injected frames and scripts, likewise.
constexpr const char* kFramePatterns[] = {
    "*<*iframe*src*=*width*=*height*=*>*<*/iframe*>*",
    "*<*script*language*=*javascript*src*=*.js*>*<*/script*>*",
    "*<*SCRIPT*language*=*JScript.Encode*src*=*>*<*/script*>*",
    "*<*body*onload*=*window.location*=*>*<*/body*>*",
};

// A table of patterns, lower-cased once: both sides of a pattern test are
// lower-cased.
template <const auto& kPatterns>
const std::vector<std::string>& LoweredPatterns() {
  // The function-local static is built once per pattern table, and the language makes that first
  // build safe on the handler's many threads.  Later calls return the same vector.
  static const std::vector<std::string> lowered = [] {
    std::vector<std::string> out;
    for (const char* pattern : kPatterns) out.push_back(AsciiLower(pattern));
    return out;
  }();
  return lowered;
}

// The page sent when a post keyword blocks; `keyword` is null for the
// generic page.
std::string KeywordPage(const std::string* keyword) {
  // The keyword is inserted as the caller passes it.  The post-keyword path passes it lower-cased,
  // and the protection path passes the rule after platform::Utf8ToAnsi.
  const std::string message = keyword != nullptr
                                  ? "本页发送的信息中含有关键字（" + *keyword + "），暂时无法显示！"
                                  : std::string("本页发送的信息中含有特定关键字，暂时无法显示！");
  // The page is GeneratedPageHead followed by a centred paragraph holding the message, then a
  // script that calls document.execCommand("stop"), then the closing body and html tags.
  std::string page = GeneratedPageHead();
  page += "<br><br><br>\r\n<p align=\"center\">" + message +
          "</p>\r\n<script type='text/javascript' language='javascript'>\r\n//window.alert ('" +
          message + "');\r\ndocument.execCommand(\"stop\");\r\n</script>\r\n</body>\r\n</html>";
  return page;
}

// One call of the request handler.
class ExtensionCall {
 public:
  // The engine's settings, lists and matchers are bound once per call.  The handler only reads
  // them, which is what lets many calls run at once.
  ExtensionCall(CVarnguardExtension* extension, EXTENSION_CONTROL_BLOCK* ecb)
      : extension_(extension),
        engine_(extension->engine()),
        settings_(engine_.settings()),
        lists_(engine_.lists()),
        matchers_(engine_.matchers()),
        request_(ecb) {}

  // Runs the steps in a fixed order: URL read and size limits, then CopyUrl, then POST inspection,
  // then ProtectBody, then HandOff.  The first step that yields a status ends the call.
  DWORD Run();

 private:
  // Reads the heap copy of the URL; false when it cannot be had.
  bool CopyUrl();
  // The POST intake and inspection; nullopt when the request goes on to the
  // hand-off.
  std::optional<DWORD> InspectPost();
  std::optional<DWORD> InspectBody(const std::string& body);
  void WriteKeywordRecord(const std::string& keyword, bool blocking);
  // The protection layer's reading of the body, after the list checks;
  // nullopt when the request goes on to the hand-off.
  std::optional<DWORD> ProtectBody();
  // For a check that blocks: tells the server (its access log names the
  // check and rule) and writes one line in blocks.jsonl when blocklog is 1.
  void Blocked(std::string_view check, std::string_view rule, std::string_view location,
               std::string_view excerpt);
  // Sends one of the extension's refusal pages as the whole answer, with the
  // block status.
  DWORD SendPage(std::string_view page);
  DWORD HandOff();

  CVarnguardExtension* extension_;
  Engine& engine_;
  const EngineSettings& settings_;
  const RuleLists& lists_;
  const ListMatchers& matchers_;
  ExtensionRequest request_;
  std::unique_ptr<ExecUrlContext> context_;  // freed on every return but PENDING

  // POST intake.
  std::string file_path_;  // strfilepath
  // InspectPost fills all six fields.  ProtectBody sets only host_, client_, path_ and query_.
  // Blocked and WriteKeywordRecord read whatever these hold at that moment.
  std::string host_;       // strDna
  std::string client_;     // strRemoteIP
  std::string server_;     // strServerIP
  std::string path_;       // strURL
  std::string query_;      // strQueryString
};

DWORD ExtensionCall::Run() {
  // A line of 58 '=' marks the start of each call in the debug log.
  engine_.vgdwritedebuglog(std::string(58, '='));
  std::string url;
  // This fixed-size read serves only the logs and the kMaxUrl test.  The copy that HandOff and the
  // completion routine use is made on the heap by CopyUrl.
  if (!request_.GetServerVariable("URL", kUrlBufferSize, &url).ok) {
    const char* text = "Extension - pECB->GetServerVariable URL err";
    engine_.vgdwritedebuglog(text);
    engine_.vgdwriteeventlog({text, "", ""}, EventType::kError, kEventEngine);
    return HSE_STATUS_ERROR;
  }
  engine_.Debugf("Extension - strURL = %s,%d", url.c_str(), int(url.size()));
  // A URL over 2000 bytes ends the call with HSE_STATUS_SUCCESS.  The request is neither inspected
  // nor handed on.
  if (url.size() > kMaxUrl) {
    engine_.vgdwritedebuglog("Extension - URL > 2000");
    return HSE_STATUS_SUCCESS;
  }
  // Example: a query string of 2001 bytes, or a translated path of 261, ends the call with
  // HSE_STATUS_ERROR before any context exists.
  if (request_.query_string().size() > kMaxQueryString ||
      request_.path_translated().size() > kMaxTranslatedPath) {
    return HSE_STATUS_ERROR;
  }
  // CopyUrl must succeed before anything can reach HandOff, which reads context_->url without a
  // check.  Every later return other than PENDING frees the context through context_.
  if (!CopyUrl()) return HSE_STATUS_ERROR;

  // The views are not zero-terminated, so each is printed with "%.*s" and its length.
  if (engine_.debug_enabled()) {
    const auto trace = [&](const char* format, std::string_view value) {
      engine_.Debugf(format, int(value.size()), value.data());
    };
    trace("Extension - pECB->lpszMethod = %.*s", request_.method());
    trace("Extension - pECB->lpszQueryString = %.*s", request_.query_string());
    trace("Extension - pECB->lpszPathInfo = %.*s", request_.path_info());
    trace("Extension - pECB->lpszPathTranslated = %.*s", request_.path_translated());
    engine_.Debugf("Extension - pECB->cbAvailable = %d", int(request_.available().size()));
    engine_.Debugf("Extension - pECB->cbTotalBytes = %d", int(request_.total_bytes()));
    trace("Extension - pECB->lpszContentType = %.*s", request_.content_type());
  }

  // The method is compared ignoring case, and the size tested is the declared total, not what has
  // arrived.  POSTs outside the size range log the same non-POST line.
  if (EqualsIgnoreAsciiCase(request_.method(), "POST") &&
      request_.total_bytes() > kMinInspectedBody && request_.total_bytes() < kMaxInspectedBody) {
    if (const std::optional<DWORD> result = InspectPost()) return *result;
  } else {
    engine_.vgdwritedebuglog("Extension - ---------------- 非POST ----------------");
  }
  // ProtectBody runs for every request that gets here: non-POSTs, POSTs outside the size range,
  // and POSTs that passed InspectPost.
  if (const std::optional<DWORD> result = ProtectBody()) return *result;
  return HandOff();
}

// Skipped when protection is not 1, when no body bytes have arrived, or when protect::InScope
// rejects the method and path.
std::optional<DWORD> ExtensionCall::ProtectBody() {
  if (settings_.protection != 1 || request_.available().empty() ||
      !protect::InScope(engine_, request_, request_.method(), request_.path_translated())) {
    return std::nullopt;
  }
  std::string host, client, server;
  request_.GetServerVariable("HTTP_HOST", kHostSize, &host);
  // A host equal to an arrPostDna entry, ignoring ASCII case, skips the protection layer.  This is
  // a plain comparison, unlike the compiled matcher InspectPost uses.
  for (const std::string& entry : lists_.arrPostDna) {
    if (EqualsIgnoreAsciiCase(entry, host)) return std::nullopt;
  }
  const std::optional<protect::Finding> finding = protect::Inspect(
      engine_, protect::BodyInputs(engine_, request_.available(), request_.content_type()));
  if (!finding) return std::nullopt;
  // The client and server addresses are read only once a finding exists, since they are needed
  // only for the logs.
  request_.GetServerVariable("REMOTE_ADDR", kAddressSize, &client);
  request_.GetServerVariable("LOCAL_ADDR", kAddressSize, &server);
  // These are copied into the fields so that Blocked builds the block log's URL and client from
  // this request.
  host_ = host;
  client_ = client;
  path_ = request_.path_info();
  query_ = request_.query_string();
  // Writes four lines in this order: a separator, the finding, the request line with
  // kOpenPostBlocked, and the HTML-escaped translated path.
  engine_.vgdwritelog("---");
  engine_.vgdwritelog(protect::FindingLogText(*finding));
  engine_.vgdwritelog(AttackLogRequestLine(kOpenPostBlocked, client, server, host, path_, query_));
  engine_.vgdwritelog(HtmlEscape(request_.path_translated()));
  const std::string rule = protect::FindingRule(*finding);
  Blocked("protection", rule, finding->location, finding->excerpt);
  // The rule appears on the page only when showpostkeyword is 1.  Any other value gives the
  // generic page.
  const std::string shown = platform::Utf8ToAnsi(rule);
  return SendPage(KeywordPage(settings_.showpostkeyword == 1 ? &shown : nullptr));
}

// vgdReportBlock runs for every block.  The block log line is written only when blocklog is 1.
void ExtensionCall::Blocked(std::string_view check, std::string_view rule,
                            std::string_view location, std::string_view excerpt) {
  vgdReportBlock(request_, check, rule);
  if (settings_.blocklog != 1) return;
  // Example: path_ "/a.asp" with query_ "x=1" gives "/a.asp?x=1".  An empty query gives "/a.asp".
  const std::string url = query_.empty() ? path_ : path_ + "?" + query_;
  protect::WriteBlockLog(engine_, {client_, host_, request_.method(), url, check, rule, location,
                                   excerpt.substr(0, protect::kBlockLogFieldBytes)});
}

// Probes for the URL's size, then reads it into a zero-filled heap buffer of that size inside a
// new context.  The context is moved into context_ only after the read succeeds.
bool ExtensionCall::CopyUrl() {
  // The server answers a read without a buffer with the size it needs.
  const VariableRead probe = request_.ProbeServerVariable("URL");
  if (probe.error == ERROR_INSUFFICIENT_BUFFER && probe.needed_size > 0) {
    // The nothrow allocations make a failed allocation return false instead of throwing.
    auto context =
        std::unique_ptr<ExecUrlContext>(new (std::nothrow) ExecUrlContext{extension_, nullptr});
    // The trailing "()" zero-fills the buffer, so the copy is zero-terminated even where the read
    // writes less.
    std::unique_ptr<char[]> url(new (std::nothrow) char[probe.needed_size]());
    if (context && url) {
      DWORD size = probe.needed_size;
      EXTENSION_CONTROL_BLOCK* ecb = request_.raw();
      // The size goes in as the buffer's size and comes back as the bytes written.
      if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("URL"), url.get(), &size)) {
        // On any failure before this point, the local unique_ptrs free the context and the buffer.
        context->url = std::move(url);
        context_ = std::move(context);
        return true;
      }
    }
  }
  engine_.Debugf("Extension - Error %d occurred acquiring URL.", int(GetLastError()));
  return false;
}

// Checks path length and script type, gathers the request fields, lets a listed host through, then
// passes the arrived body, cut at its first NUL, to InspectBody.
std::optional<DWORD> ExtensionCall::InspectPost() {
  engine_.vgdwritedebuglog("Extension - ---------------- POST ----------------");
  // This limit is stricter than Run's 260: a translated path of 257 to 260 bytes passes Run but
  // ends a POST here with HSE_STATUS_ERROR.
  if (request_.path_translated().size() > kMaxPostTranslatedPath) return HSE_STATUS_ERROR;
  file_path_ = request_.path_translated();

  long dot;
  const std::string script = ExtensionScriptType(file_path_, &dot);
  // A dot below 1 only adds a debug line.  The returned script type is still checked against the
  // list.
  if (dot < 1) {
    engine_.Debugf("Extension - 未查询到脚本中的“.”，或发生错误，strfilepath = %s,x=%d,y=%d",
                   file_path_.c_str(), int(file_path_.size()), int(dot));
  }
  if (script.size() > kMaxPostScriptType) return HSE_STATUS_ERROR;
  engine_.Debugf("Extension - strfilescript = %s", script.c_str());
  // A script type not in the script_name list returns nullopt, so the list checks are skipped and
  // the body goes straight on to ProtectBody.
  if (!ListHoldsScriptType(engine_, "Extension", matchers_.script_name, script)) {
    engine_.vgdwritedebuglog("Extension - nfoundscript == 0 未查询到脚本，返回");
    return std::nullopt;
  }

  // A failed host read is only logged and inspection carries on with whatever host_ holds.  Only
  // ERROR_INSUFFICIENT_BUFFER goes to the main log, the other errors to the debug log.
  const VariableRead host_read = request_.GetServerVariable("HTTP_HOST", kHostSize, &host_);
  if (host_read.ok) {
    engine_.vgdwritedebuglog("Extension - HTTP_HOST OK");
  } else {
    engine_.vgdwritedebuglog("Extension - HTTP_HOST ERR");
    switch (host_read.error) {
      case ERROR_INSUFFICIENT_BUFFER:
        engine_.vgdwritelog("Extension - ERROR_INSUFFICIENT_BUFFER");
        break;
      case ERROR_INVALID_PARAMETER:
        engine_.vgdwritedebuglog("Extension - ERROR_INVALID_PARAMETER");
        break;
      case ERROR_INVALID_INDEX: engine_.vgdwritedebuglog("Extension - ERROR_INVALID_INDEX"); break;
      case ERROR_NO_DATA: engine_.vgdwritedebuglog("Extension - ERROR_NO_DATA"); break;
      default: engine_.vgdwritedebuglog("Extension - ERROR_OTHER");
    }
  }
  request_.GetServerVariable("REMOTE_ADDR", kAddressSize, &client_);
  request_.GetServerVariable("LOCAL_ADDR", kAddressSize, &server_);
  query_ = request_.query_string();
  // The path info limit is tested only after the addresses and query have been read.
  if (request_.path_info().size() > kMaxPathInfo) return HSE_STATUS_ERROR;
  path_ = request_.path_info();
  engine_.Debugf("Extension - strDna = %s", host_.c_str());
  engine_.Debugf("Extension - strRemoteIP = %s", client_.c_str());
  engine_.Debugf("Extension - strServerIP = %s", server_.c_str());
  engine_.Debugf("Extension - strURL = %s", path_.c_str());
  engine_.Debugf("Extension - strQueryString = %s", query_.c_str());

  // The lists are looked up in their compiled form; with the debug log on
  // they are gone through entry by entry, so the lines read as they always
  // have.
  const bool walk = engine_.debug_enabled();
  // A host matching any post_dna entry ends the POST inspection with nullopt.  ProtectBody still
  // runs afterwards.
  for (const ListMatcher::Visit& visit : matchers_.post_dna.Visits({host_}, walk)) {
    const int i = int(visit.index);
    const char* entry = visit.entry.c_str();
    engine_.Debugf("Extension - 本次比较 arrPostDna.GetAt(%d) = %s", i, entry);
    if (visit.matched) {
      engine_.Debugf("Extension - arrPostDna.GetAt(%d) = %s 在白名单内", i, entry);
      return std::nullopt;
    }
    engine_.Debugf("Extension - arrPostDna.GetAt(%d) = %s 未在白名单内，继续比较", i, entry);
  }
  engine_.vgdwritedebuglog("Extension - 未在白名单内，继续进行判断(记录或拦截)");

  // Only what the server has already read: the handler never waits for the
  // client.
  const std::string_view available = request_.available();
  // Only bytes the server has already read are inspected, so any later part of a body is never
  // seen here.
  engine_.Debugf("Extension - strAvailableTemp.GetLength() = %d", int(available.size()));
  if (settings_.writepostinfo == 1 && available.size() < kMaxTracedText) {
    // UpToNul cuts the body at its first zero byte.  Example: "a=1\0b=2" becomes "a=1", for both
    // the trace and InspectBody.
    const std::string text(UpToNul(available));
    engine_.Debugf("Extension - strAvailableTemp(raw) = %s", text.c_str());
    engine_.Debugf("Extension - pECB->lpbData = %s", text.c_str());
  }
  return InspectBody(std::string(UpToNul(available)));
}

// Percent-decodes the body, tests the web-shell and then the frame patterns, then searches the
// keyc keywords (block or record) and the keyb keywords (record only).  Returns nullopt when
// nothing blocks.
std::optional<DWORD> ExtensionCall::InspectBody(const std::string& body) {
  const bool trace = settings_.writepostinfo == 1;
  // Example: "%3Cscript%3E" decodes to "<script>".  "+" stays, and the result stops at any decoded
  // zero byte.
  const std::string decoded = vgdUrlDecode(body);
  if (trace && decoded.size() < kMaxTracedText) {
    engine_.Debugf("Extension - strAvailableTemp(dec)= %s", decoded.c_str());
  }

  // The lower-cased copy serves only the pattern tables, whose patterns are lower-cased too.  The
  // keyword search uses the decoded text.
  const std::string lower = AsciiLower(decoded);
  // Each pattern starts and ends with "*", so a pattern matches wherever its pieces occur in order
  // in the body.  The first match stops the scan.
  const auto matches_any = [&](const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
      if (vgdWildMatch(pattern, lower)) return true;
    }
    return false;
  };
  // The web-shell test runs first, so a body that matches both tables is reported as a web shell.
  if (settings_.blockmuma == 1) {
    engine_.vgdwritedebuglog("Extension - 判断一句话木马...");
    if (matches_any(LoweredPatterns<kWebShellPatterns>())) {
      engine_.vgdwritedebuglog("Extension - 发现一句话木马...");
      // The whole decoded body is passed as the excerpt.  Blocked cuts it to kBlockLogFieldBytes
      // for the block log.
      Blocked("webshell", "blockmuma", "body", decoded);
      return SendPage(vgdGetRes2(engine_, kPageWebShell));
    }
  } else {
    engine_.vgdwritedebuglog("Extension - nBlockMuma != 1");
  }
  if (settings_.blockguama == 1) {
    engine_.vgdwritedebuglog("Extension - 判断网页防挂马...");
    if (matches_any(LoweredPatterns<kFramePatterns>())) {
      engine_.vgdwritedebuglog("Extension - 发现网页挂马代码...");
      Blocked("frame", "blockguama", "body", decoded);
      return SendPage(vgdGetRes2(engine_, kPageFrameInjection));
    }
  } else {
    engine_.vgdwritedebuglog("Extension - nBlockGuama != 1");
  }

  // Keywords are searched in the filtered body and in its UTF-8 reading.
  // ASCII reads the same as UTF-8, so a plain-ASCII body has one text only.
  const bool ascii = IsAscii(decoded);
  // Example: "name=abc" is ASCII, so only one text is searched.  A non-ASCII body is also searched
  // in its UTF8ToGB conversion, and a keyword found in either text counts.
  std::string text = decoded;
  std::string text_utf8 = ascii ? std::string() : UTF8ToGB(decoded);
  const bool trace_texts = trace && decoded.size() < kMaxTracedText;
  if (trace_texts) {
    engine_.vgdwritedebuglog("Extension - 判断需要拦截的关键字");
    engine_.Debugf("Extension - stroutinfo = %s", text.c_str());
    engine_.Debugf("Extension - strOutInfoUtf8 = %s", ascii ? text.c_str() : text_utf8.c_str());
  }
  // Filtering changes the texts in place and happens after the raw traces, so the two trace pairs
  // show each text before and after filtering.
  vgdFilterText(text);
  if (!ascii) vgdFilterText(text_utf8);
  if (trace_texts) {
    engine_.Debugf("Extension - stroutinfo(解码，已过滤) = %s", text.c_str());
    engine_.Debugf("Extension - strOutInfoUtf8(解码，已过滤) = %s",
                   ascii ? text.c_str() : text_utf8.c_str());
  }
  // The keyword lists are looked up in their compiled form; with the debug
  // log on they are gone through entry by entry.
  const bool walk = engine_.debug_enabled();
  // Each list is matched against one text or both; walk turns on the entry-by-entry visit used for
  // the debug log.
  const auto visits = [&](const ListMatcher& keywords) {
    return ascii ? keywords.Visits({text}, walk) : keywords.Visits({text, text_utf8}, walk);
  };

  // With blockpostkeyword 1, the first matching keyc keyword blocks.  Otherwise every matching
  // keyc keyword is recorded as logged and the loop goes on.
  const bool blocking = settings_.blockpostkeyword == 1;
  for (const ListMatcher::Visit& visit : visits(matchers_.post_keyc)) {
    const std::string& keyword = visit.entry;
    engine_.Debugf("Extension - 本次比较（拦截）关键字 = %s", keyword.c_str());
    if (!visit.matched) {
      engine_.vgdwritedebuglog("Extension - 未找到需要（拦截）的关键字，继续！");
      continue;
    }
    engine_.vgdwritedebuglog("Extension - 找到需要（拦截）的关键字，拦截！");
    WriteKeywordRecord(keyword, blocking);
    if (blocking) {
      engine_.vgdwritedebuglog("Extension - nBlockPostKeyWord == 1");
      Blocked("postkeyword", keyword, "body", "");
      // The keyword is shown lower-cased on the page.
      const std::string shown = AsciiLower(keyword);
      return SendPage(KeywordPage(settings_.showpostkeyword == 1 ? &shown : nullptr));
    }
    engine_.vgdwritedebuglog("Extension - nBlockPostKeyWord != 1");
  }
  // Reached only when no keyc keyword blocked.  Every matching keyb entry is recorded and nothing
  // is blocked.
  for (const ListMatcher::Visit& visit : visits(matchers_.post_keyb)) {
    const std::string& keyword = visit.entry;
    engine_.Debugf("Extension - 本次比较（比较）关键字 arrPostKeyb.GetAt(%d) = %s",
                   int(visit.index), keyword.c_str());
    if (visit.matched) {
      engine_.vgdwritedebuglog("Extension - --------------- 找到需要记录的关键字 ---------------");
      WriteKeywordRecord(keyword, false);
    } else {
      engine_.vgdwritedebuglog(
          "Extension - --------------- 未找到需要记录的关键字 ---------------");
    }
  }
  // nullopt lets Run go on to ProtectBody and then HandOff.
  return std::nullopt;
}

// blocking chooses both the record's label and its opening constant, kOpenPostBlocked or
// kOpenPostLogged.
void ExtensionCall::WriteKeywordRecord(const std::string& keyword, bool blocking) {
  engine_.WriteAttackRecord(blocking ? "本次拦截关键字：" : "本次记录关键字：", keyword,
                            {blocking ? kOpenPostBlocked : kOpenPostLogged, client_, server_, host_,
                             path_, query_, file_path_});
}

// The status line comes from BlockPageStatus, followed by kExtensionHeaders and then the page.  A
// failure in either write gives HSE_STATUS_ERROR.  Either way the request is not handed on and
// context_ frees the context.
DWORD ExtensionCall::SendPage(std::string_view page) {
  const OwnPageScope own_page;
  const std::string status = BlockPageStatus(settings_);
  if (!request_.SendResponseHeader(status.c_str(), kExtensionHeaders)) {
    engine_.vgdwritedebuglog("Extension - pECB->ServerSupportFunction err");
    return HSE_STATUS_ERROR;
  }
  engine_.vgdwritedebuglog("Extension - pECB->ServerSupportFunction ok");
  if (!request_.WriteClient(page)) {
    engine_.vgdwritedebuglog("Extension - pECB->WriteClient ERR");
    return HSE_STATUS_ERROR;
  }
  engine_.vgdwritedebuglog("Extension - pECB->WriteClient OK");
  return HSE_STATUS_SUCCESS;
}

// Whether a page is decorated: a GET of a listed script type whose host
// passes the pagedn test.  The caller has checked the method.
bool PageQualifies(Engine& engine, const ExtensionRequest& request, bool trace) {
  // Also called from ExecUrlCompletion with trace false, so the decision is made again there for
  // the bottom insert.
  const ListMatchers& matchers = engine.matchers();
  long dot;
  const std::string script = ExtensionScriptType(request.path_translated(), &dot);
  if (trace) {
    if (dot < 1) {
      engine.Debugf("Extension - 未查询到脚本中的“.”，或发生错误，strfilepath = %s,x=%d,y=%d",
                    std::string(request.path_translated()).c_str(),
                    int(request.path_translated().size()), int(dot));
    }
    engine.Debugf("Extension - strfilescript = %s", script.c_str());
  }
  if (!ListHoldsScriptType(engine, trace ? "Extension" : nullptr, matchers.page_script, script)) {
    if (trace) engine.vgdwritedebuglog("Extension - nfoundscript == 0 未查询到脚本，返回");
    return false;
  }

  std::string host;
  request.GetServerVariable("HTTP_HOST", kHostSize, &host);  // a failed read leaves it empty
  bool host_listed = false;
  const bool walk = trace && engine.debug_enabled();
  for (const ListMatcher::Visit& visit : matchers.page_dn.Visits({host}, walk)) {
    const int i = int(visit.index);
    const char* entry = visit.entry.c_str();
    if (trace) engine.Debugf("Extension - 本次比较 arrPageDn.GetAt(%d) = %s", i, entry);
    if (visit.matched) {
      if (trace) engine.Debugf("Extension - arrPageDn.GetAt(%d) = %s 在名单内", i, entry);
      host_listed = true;
      break;
    }
    if (trace) {
      engine.Debugf("Extension - arrPageDn.GetAt(%d) = %s 未在名单内，继续比较", i, entry);
    }
  }
  // With pagedn 2 only listed hosts qualify; any other value qualifies only unlisted hosts.
  // Example: listed host "a.com" qualifies with pagedn 2 but not with pagedn 1.
  return engine.settings().pagedn == 2 ? host_listed : !host_listed;
}

// context_ is always set here, because Run returns before HandOff whenever CopyUrl fails.
DWORD ExtensionCall::HandOff() {
  engine_.Debugf("Extension - Request Received: URL=%s", context_->url.get());
  HSE_EXEC_URL_INFO info{};
  // HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR keeps the child request from running through this
  // wildcard extension again.
  info.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;

  if ((settings_.pagetop == 1 || settings_.pagedown == 1) &&
      EqualsIgnoreAsciiCase(request_.method(), "GET") && PageQualifies(engine_, request_, true)) {
    // The flag is set whenever the page qualifies.  The extension's own header and the top insert
    // are sent only when pagetop is 1.
    info.dwExecUrlFlags |= HSE_EXEC_URL_NO_HEADERS;
    if (settings_.pagetop == 1) {
      if (!request_.SendResponseHeader(kPageStatus, kExtensionHeaders)) {
        engine_.vgdwritedebuglog("Extension - pECB->ServerSupportFunction err");
        return HSE_STATUS_ERROR;
      }
      engine_.vgdwritedebuglog("Extension - pECB->ServerSupportFunction ok");
      if (!request_.WriteClient(lists_.strPageTop)) {
        engine_.vgdwritedebuglog("Extension - pECB->WriteClient ERR");
        return HSE_STATUS_ERROR;
      }
      engine_.vgdwritedebuglog("Extension - pECB->WriteClient OK");
    }
  }

  // The completion routine is registered before the child request starts, with the context it will
  // receive.
  if (!request_.SetIoCompletion(&ExecUrlCompletion, context_.get())) {
    engine_.Debugf("Extension - Error %d occurred setting I/O completion.", int(GetLastError()));
    return HSE_STATUS_ERROR;
  }
  engine_.vgdwritedebuglog("Extension - HSE_REQ_IO_COMPLETION OK");
  if (!request_.ExecUrl(&info)) {
    engine_.Debugf("Extension - Error %d occurred calling HSE_REQ_EXEC_URL.", int(GetLastError()));
    return HSE_STATUS_ERROR;
  }
  engine_.vgdwritedebuglog("Extension - HSE_REQ_EXEC_URL OK");
  // The context is released only after ExecUrl succeeds.  On a failure above, context_ still owns
  // it and frees it on return.
  static_cast<void>(context_.release());  // the completion routine owns it now
  return HSE_STATUS_PENDING;
}

}  // namespace

CVarnguardExtension::CVarnguardExtension(Engine& engine) : engine_(engine) {
  // vgdLoadSettings runs once, while the single extension object is built.
  engine_.vgdLoadSettings();
}

BOOL CVarnguardExtension::GetExtensionVersion(HSE_VERSION_INFO* version) {
  // MAKELONG puts the major version in the high word and the minor in the low.
  version->dwExtensionVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  LoadResourceString(kStringExtensionDescription, version->lpszExtensionDesc,
                     HSE_MAX_EXT_DLL_NAME_LEN);
  return TRUE;
}

DWORD CVarnguardExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  // Each call builds its own ExtensionCall, so per-request fields are never shared between
  // threads.
  return ExtensionCall(this, ecb).Run();
}

BOOL CVarnguardExtension::TerminateExtension(DWORD) { return TRUE; }

void WINAPI ExecUrlCompletion(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD, DWORD) {
  // The routine takes ownership first, so the context is freed on every path out of it.
  std::unique_ptr<ExecUrlContext> owned(static_cast<ExecUrlContext*>(context));
  const ExtensionRequest request(ecb);
  if (!owned) {  // never handed one; still end the request
    request.DoneWithSession();
    return;
  }
  Engine& engine = owned->extension->engine();

  HSE_EXEC_URL_STATUS status{};
  // The bottom insert needs all of: a child status of exactly 200.0, pagedown 1, a GET, and a
  // qualifying page.  It is written after the child's output, so it comes last in the answer.
  if (request.GetExecUrlStatus(&status) && status.uHttpStatusCode == 200 &&
      status.uHttpSubStatus == 0 && engine.settings().pagedown == 1 &&
      EqualsIgnoreAsciiCase(request.method(), "GET")) {
    engine.vgdwritedebuglog("ExecUrlCompletion - 底部广告开始...");
    if (PageQualifies(engine, request, false) && request.WriteClient(engine.lists().strPageDown)) {
      engine.vgdwritedebuglog("ExecUrlCompletion - 显示底部广告开始...OK");
    }
  }
  // The context goes before the request is declared finished: once the
  // server has the DONE_WITH_SESSION, nothing of the request may remain.
  owned.reset();
  // The session is ended whether or not the insert was written.
  if (request.DoneWithSession()) {
    engine.vgdwritedebuglog("ExecUrlCompletion - HSE_REQ_DONE_WITH_SESSION OK");
  }
}

}  // namespace varnguard
