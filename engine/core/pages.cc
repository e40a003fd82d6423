#include "engine/core/pages.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "engine/resources/resources.h"

namespace varnguard {
namespace {

bool SentUnformatted(int number) {
  switch (number) {
    case kPageLogin:
    case kPageMenu:
    case kPageNoSuchCommand:
    case kPageUrlRule:
    case kPageProxy:
      return true;
    default:
      return false;
  }
}

}  // namespace

thread_local int OwnPageScope::depth_ = 0;

std::string vgdGetRes2(Engine& engine, int number) {
  engine.vgdwritedebuglog("vgdGetRes2 - ...");
  const std::optional<std::string_view> page = FindHtmlResource(number);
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
  if (SentUnformatted(number)) {
    body = vgdGetRes2(engine, number);
  } else {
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
        length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), kPageBufferSize - 1);
    body.assign(buffer.get(), kept);
  }
  const OwnPageScope own_page;
  request.SendResponseHeader(kPageStatus, kPageHeaders);
  request.WriteClient(body);
}

}  // namespace varnguard
