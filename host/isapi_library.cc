/*
 * Loads each configured filter library with dlopen, resolves its ISAPI entry points, asks it for
 * its version and notification flags, and then builds per-notification calling chains for plain
 * and secure connections. Extension libraries named by the configuration are loaded the same way
 * and kept by path. After each version call the library's optional load report is read: its error
 * lines become the failure cause, and its warnings are recorded once per path. Load stops at the
 * first failure, and nothing here ever closes a handle.
 */
#include "host/isapi_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace varnguard::host {
namespace {

void* Open(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol now, so an unresolved dependency fails the load here rather
  // than during a request; RTLD_LOCAL keeps one library's symbols from resolving another's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror can return null, hence the fallback text.
    const char* why = ::dlerror();
    *error = "the library " + path + " cannot be loaded: " + (why ? why : "unknown error");
  }
  return handle;
}

template <typename T>
bool Symbol(void* handle, const std::string& path, const char* name, T* out, std::string* error) {
  *out = reinterpret_cast<T>(::dlsym(handle, name));
  if (!*out) *error = "the library " + path + " does not export " + name;
  return *out != nullptr;
}

// The report of the library at `path`, split into lines; `errors` gets the
// "error: " lines without their prefix, `warnings` the others.
void ReadLoadReport(void* handle, std::vector<std::string>* errors,
                    std::vector<std::string>* warnings) {
  // The report export is optional: without it, or when it returns null, there are no errors and no
  // warnings.
  const auto report = reinterpret_cast<PFN_VgdLoadReport>(::dlsym(handle, kLoadReportSymbol));
  if (!report) return;
  const char* text = report();
  if (!text) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line with no newline is taken whole, and removing the rest of the text ends the loop.
    // For example, "error: a\n\nwarning: b" gives errors {"a"} and warnings {"b"}, and the empty
    // line is skipped.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    if (line.starts_with("error: ")) {
      errors->emplace_back(line.substr(7));
    } else {
      // A line with neither prefix still counts as a warning, kept as it is.
      if (line.starts_with("warning: ")) line.remove_prefix(9);
      warnings->emplace_back(line);
    }
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  // Lines are joined with "; ", so {"a", "b"} becomes "a; b".
  for (const auto& line : lines) out += (out.empty() ? "" : "; ") + line;
  return out;
}

}  // namespace

// The cause is filled on every call. Warnings are kept only the first time a path is seen, so a
// path loaded both as a filter and as an extension adds its warnings once.
void Libraries::NoteReport(void* handle, const std::string& path, std::string* cause) {
  std::vector<std::string> errors, warnings;
  ReadLoadReport(handle, &errors, &warnings);
  if (cause) *cause = Joined(errors);
  if (std::find(reported_.begin(), reported_.end(), path) != reported_.end()) return;
  reported_.push_back(path);
  for (const auto& warning : warnings) warnings_.push_back(path + ": " + warning);
}

// Maps a notification to its SF_NOTIFY bit. kCount maps to 0, so no filter's flags ever match it.
DWORD NotificationFlag(Notification notification) {
  switch (notification) {
    case Notification::kPreprocHeaders: return SF_NOTIFY_PREPROC_HEADERS;
    case Notification::kUrlMap: return SF_NOTIFY_URL_MAP;
    case Notification::kAuthentication: return SF_NOTIFY_AUTHENTICATION;
    case Notification::kAuthComplete: return SF_NOTIFY_AUTH_COMPLETE;
    case Notification::kSendResponse: return SF_NOTIFY_SEND_RESPONSE;
    case Notification::kSendRawData: return SF_NOTIFY_SEND_RAW_DATA;
    case Notification::kEndOfRequest: return SF_NOTIFY_END_OF_REQUEST;
    case Notification::kLog: return SF_NOTIFY_LOG;
    case Notification::kEndOfNetSession: return SF_NOTIFY_END_OF_NET_SESSION;
    case Notification::kCount: break;
  }
  return 0;
}

bool Libraries::Load(const HostConfig& config, bool all_extensions, std::string* error) {
  // Checked before any library is opened. Chains keep filter indexes as uint8_t, which holds 0 to
  // 63.
  if (config.filters.size() > kMaxFilters) {
    *error = config.source + ": more than " + std::to_string(kMaxFilters) + " filters";
    return false;
  }
  for (const auto& configured : config.filters) {
    FilterLibrary filter;
    filter.name = configured.name;
    filter.path = configured.path;
    void* handle = Open(configured.path, error);
    PFN_GetFilterVersion get_version = nullptr;
    // Short-circuiting keeps the first failure's message, which is then prefixed with the filter's
    // name.
    if (!handle || !Symbol(handle, configured.path, "GetFilterVersion", &get_version, error) ||
        !Symbol(handle, configured.path, "HttpFilterProc", &filter.proc, error)) {
      *error = "filter " + configured.name + ": " + *error;
      return false;
    }
    HTTP_FILTER_VERSION version;
    // Zeroing gives an empty description when the filter writes none; the host's revision is the
    // only field set on the way in.
    std::memset(&version, 0, sizeof version);
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    if (!get_version(&version)) {
      std::string cause;
      NoteReport(handle, configured.path, &cause);
      *error = "filter " + configured.name + ": GetFilterVersion of " + configured.path + " failed";
      if (!cause.empty()) *error += ": " + cause;
      return false;
    }
    NoteReport(handle, configured.path, nullptr);
    // Forces a terminator in case the filter filled the whole description buffer.
    version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
    filter.description = version.lpszFilterDesc;
    filter.flags = version.dwFlags;
    filters_.push_back(std::move(filter));
  }

  // Calling order: priority first (high, medium, low), load order among
  // filters of one priority.  A filter that names no port kind gets both.
  std::vector<std::uint8_t> order(filters_.size());
  // Starts from load order; stable_sort then keeps load order among filters of one priority. For
  // example, filters 0 (low), 1 (high) and 2 (low) give the order 1, 0, 2.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
  const auto priority = [&](std::uint8_t i) {
    const DWORD flags = filters_[i].flags;
    // HIGH is tested first, so a filter with both HIGH and MEDIUM counts as high; any other filter
    // counts as low.
    if (flags & SF_NOTIFY_ORDER_HIGH) return 0;
    if (flags & SF_NOTIFY_ORDER_MEDIUM) return 1;
    return 2;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint8_t a, std::uint8_t b) { return priority(a) < priority(b); });
  // chains_[0] holds plain connections and chains_[1] secure ones. Each filter that set the
  // notification's bit is appended in sorted order.
  for (int n = 0; n < static_cast<int>(Notification::kCount); ++n) {
    const DWORD flag = NotificationFlag(static_cast<Notification>(n));
    for (std::uint8_t i : order) {
      const DWORD flags = filters_[i].flags;
      // A filter that names neither port kind gets both.
      const bool any_port = !(flags & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT));
      if (!(flags & flag)) continue;
      if (any_port || (flags & SF_NOTIFY_NONSECURE_PORT)) chains_[0][n].push_back(i);
      if (any_port || (flags & SF_NOTIFY_SECURE_PORT)) chains_[1][n].push_back(i);
    }
  }

  for (const auto& path : config.ExtensionLibraries()) {
    // Extensions the restriction list rejects are skipped, not failed.
    if (!all_extensions && !config.ExtensionAllowed(path)) continue;
    ExtensionLibrary extension;
    extension.path = path;
    void* handle = Open(path, error);
    PFN_GetExtensionVersion get_version = nullptr;
    if (!handle || !Symbol(handle, path, "GetExtensionVersion", &get_version, error) ||
        !Symbol(handle, path, "HttpExtensionProc", &extension.proc, error)) {
      *error = "extension: " + *error;
      return false;
    }
    // TerminateExtension is optional: a null pointer here just means it is not called.
    extension.terminate =
        reinterpret_cast<PFN_TerminateExtension>(::dlsym(handle, "TerminateExtension"));
    HSE_VERSION_INFO version;
    std::memset(&version, 0, sizeof version);
    if (!get_version(&version)) {
      std::string cause;
      NoteReport(handle, path, &cause);
      *error = "extension: GetExtensionVersion of " + path + " failed";
      if (!cause.empty()) *error += ": " + cause;
      return false;
    }
    NoteReport(handle, path, nullptr);
    // Forces a terminator in case the library filled the whole description buffer.
    version.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
    extension.description = version.lpszExtensionDesc;
    // emplace leaves an existing entry in place, so a path listed twice keeps its first load.
    extensions_.emplace(path, std::move(extension));
  }
  return true;
}

const ExtensionLibrary* Libraries::extension(const std::string& path) const {
  const auto found = extensions_.find(path);
  return found == extensions_.end() ? nullptr : &found->second;
}

void Libraries::TerminateExtensions() {
  for (auto& [path, extension] : extensions_) {
    // Only extensions that export TerminateExtension are called, in the map's path order.
    if (extension.terminate) extension.terminate(HSE_TERM_MUST_UNLOAD);
  }
}

}  // namespace varnguard::host
