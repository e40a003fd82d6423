/*
 * Sends the engine's own pages. It fetches a stored page by number, uses it as a printf format
 * unless it is one of the pages sent as stored, picks the status line, and writes header and body
 * under an OwnPageScope. It also reports block reasons to the server, with rule text turned into
 * UTF-8 and cut to a byte limit without splitting a character.
 */
#include "engine/core/pages.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "engine/resources/resources.h"
#include "platform/code_page.h"

namespace varnguard {

// These pages go out as stored text, so a "%" in them is never read as a placeholder.
bool PageSentUnformatted(int number) {
  switch (number) {
    case kPageLogin:
    case kPageMenu:
    case kPageNoSuchCommand:
    case kPageUrlRule:
    case kPageProxy: return true;
    default: return false;
  }
}

namespace {

// The console's pages answer 200 whatever blockstatus says: they are not
// refusals.
bool IsConsolePage(int number) {
  return number == kPageLogin || number == kPageMenu || number == kPageNoSuchCommand;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any other blockstatus still gets a status line, for example "418 Blocked".
    default: return "Blocked";
  }
}

// The longest rule text handed to the server.
constexpr std::size_t kReportedRuleBytes = 512;

std::string ReportedText(std::string_view text, std::size_t limit) {
  std::string utf8 = platform::IsValidUtf8(text) ? std::string(text) : platform::AnsiToUtf8(text);
  if (utf8.size() > limit) {
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    utf8.resize(end);
  }
  return utf8;
}

}  // namespace

std::string BlockPageStatus(const EngineSettings& settings) {
  // For example, blockstatus 403 gives "403 Forbidden".
  return std::to_string(settings.blockstatus) + " " + ReasonPhrase(settings.blockstatus);
}

void vgdReportBlock(const FilterRequest& request, std::string_view check, std::string_view rule) {
  request.ReportBlock(std::string(check), ReportedText(rule, kReportedRuleBytes));
}

void vgdReportBlock(const ExtensionRequest& request, std::string_view check,
                    std::string_view rule) {
  request.ReportBlock(std::string(check), ReportedText(rule, kReportedRuleBytes));
}

// There is one counter per thread, so a scope on one thread never marks another thread's writes.
thread_local int OwnPageScope::depth_ = 0;

std::string vgdGetRes2(Engine& engine, int number) {
  engine.vgdwritedebuglog("vgdGetRes2 - ...");
  const std::optional<std::string_view> page = FindHtmlResource(number);
  // A missing page and an empty page both give an empty text; only the debug log tells the two
  // apart.
  if (!page) {
    engine.vgdwritedebuglog("vgdGetRes2 - hResRsrc == NULL");
    return std::string();
  }
  if (page->empty()) {
    engine.vgdwritedebuglog("vgdGetRes2 - dwResSize == 0");
    return std::string();
  }
  engine.vgdwritedebuglog("vgdGetRes2 - pResBuffer - 1 - != NULL");
  std::string text(*page);
  engine.vgdwritedebuglog("vgdGetRes2 - pResBuffer - 2 - != NULL");
  return text;
}

void vgdSendPage(Engine& engine, const FilterRequest& request, int number, ...) {
  std::string body;
  if (PageSentUnformatted(number)) {
    body = vgdGetRes2(engine, number);
  } else {
    // If the allocation fails, neither the header nor the page is sent.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPageBufferSize]);
    if (!buffer) return;  // the caller still ends the request
    const std::string format = vgdGetRes2(engine, number);
    std::va_list args;
    va_start(args, number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::vsnprintf(buffer.get(), kPageBufferSize, format.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    // vsnprintf never writes past the buffer; a longer page is cut there.
    const std::size_t kept =
        length < 0 ? 0
                   : std::min<std::size_t>(static_cast<std::size_t>(length), kPageBufferSize - 1);
    // length is what the whole page would need, so 5000 keeps the 4095 bytes vsnprintf wrote
    // before its terminator. A negative result sends an empty body.
    body.assign(buffer.get(), kept);
  }
  const std::string status =
      IsConsolePage(number) ? std::string(kPageStatus) : BlockPageStatus(engine.settings());
  // The scope covers both the header write and the body write, so the response filter lets both
  // pass.
  const OwnPageScope own_page;
  request.SendResponseHeader(status.c_str(), kPageHeaders);
  request.WriteClient(body);
}

}  // namespace varnguard
