// Filter and extension libraries loaded with dlopen, and the filter chains:
// for each notification, the filters that asked for it in the order they are
// called (higher priority first, then load order).
//
// Loaded once per worker process; read-only afterwards.  A library is never
// unloaded: the worker process ends instead.
#ifndef VARNGUARD_HOST_ISAPI_LIBRARY_H_
#define VARNGUARD_HOST_ISAPI_LIBRARY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host_config.h"
#include "isapi/isapi.h"

namespace varnguard::host {

struct FilterLibrary {
  std::string name;
  std::string path;
  PFN_HttpFilterProc proc = nullptr;
  DWORD flags = 0;
  std::string description;
};

struct ExtensionLibrary {
  std::string path;
  PFN_HttpExtensionProc proc = nullptr;
  PFN_TerminateExtension terminate = nullptr;
  std::string description;
};

// The notifications the host delivers, in request order.
enum class Notification : int {
  kPreprocHeaders,
  kUrlMap,
  kAuthentication,
  kAuthComplete,
  kSendResponse,
  kSendRawData,
  kEndOfRequest,
  kLog,
  kEndOfNetSession,
  kCount,
};
DWORD NotificationFlag(Notification notification);

// An optional export of ours beside the ISAPI entry points:
//   const char* VgdLoadReport(void);
// lines "error: <text>" and "warning: <text>" telling what the library could
// not read when it loaded (its settings, its rules).  When GetFilterVersion
// or GetExtensionVersion fails, the host names the error lines as the cause;
// otherwise it shows the warnings at start and `vgdhost -t` fails on them.
// While vgdhost -t loads libraries, VGDHOST_CHECK=1 is in the environment: a
// library should then read and report, and write nothing.
inline constexpr char kLoadReportSymbol[] = "VgdLoadReport";
using PFN_VgdLoadReport = const char* (*)();
inline constexpr char kCheckEnvironment[] = "VGDHOST_CHECK";

// Most filters a worker loads: each has a bit in a 64-bit mask.
constexpr std::size_t kMaxFilters = 64;

class Libraries {
 public:
  // Loads the filters of `config` and the extension libraries its script
  // maps name (only those the restriction list allows, unless
  // `all_extensions`).  Calls GetFilterVersion and GetExtensionVersion.
  // On failure returns false with a message naming the library and why.
  bool Load(const HostConfig& config, bool all_extensions, std::string* error);

  const std::vector<FilterLibrary>& filters() const { return filters_; }
  // Filter indexes for `notification` on a plain or a secure connection,
  // in calling order.
  const std::vector<std::uint8_t>& chain(Notification notification, bool secure = false) const {
    return chains_[secure][static_cast<int>(notification)];
  }
  // The loaded extension at `path`, or null when it is not loaded.
  const ExtensionLibrary* extension(const std::string& path) const;
  std::size_t extension_count() const { return extensions_.size(); }

  // TerminateExtension(HSE_TERM_MUST_UNLOAD) for every extension.
  void TerminateExtensions();

  // What the libraries said they could not read while loading ("<library>:
  // <text>"), once per library; see kLoadReportSymbol.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::vector<FilterLibrary> filters_;
  std::map<std::string, ExtensionLibrary> extensions_;
  std::vector<std::uint8_t> chains_[2][static_cast<int>(Notification::kCount)];
  // Reads the library's load report: its error lines into *cause (when not
  // null), its warnings into warnings_ the first time the library is seen.
  void NoteReport(void* handle, const std::string& path, std::string* cause);
  std::vector<std::string> warnings_;
  std::vector<std::string> reported_;  // libraries whose report was read
};

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_ISAPI_LIBRARY_H_
