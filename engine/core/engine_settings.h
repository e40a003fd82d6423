// The engine's switches and limits, read from the "varnguard" section of
// Varnguard.ini in the install root when the engine loads.
#ifndef VARNGUARD_ENGINE_CORE_ENGINE_SETTINGS_H_
#define VARNGUARD_ENGINE_CORE_ENGINE_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ini_file.h"

namespace varnguard {

inline constexpr std::string_view kIniFileName = "Varnguard.ini";
inline constexpr std::string_view kIniSection = "varnguard";

// One value per ini key, named as the key.  A default-constructed record holds
// the defaults, so a failed load leaves a working configuration.  Switches are
// 0 or 1.
struct EngineSettings {
  std::int32_t blockkeyword = 1;            // response keyword of getkeyc.txt blocks (else logs)
  std::int32_t showkeyword = 1;             // name the keyword on filter pages
  std::int32_t blocksql = 1;                // URL/SQL rules block (else log)
  std::int32_t blockip = 0;                 // IP black list active
  std::int32_t blockfilepath = 1;           // file-path rules block (else log)
  std::int32_t chkreqmet = 1;               // HTTP method check active
  std::int32_t blockproxy = 0;              // refuse requests carrying X-Forwarded-For
  std::string reqmetset = "GET$POST$HEAD";  // allowed methods, "$"-separated
  std::string username;                     // read, never consulted
  std::string password;                     // check value of the log console login
  std::int32_t urllen = 1024;               // longest path plus query string; 0: no limit
  std::int32_t blockpostkeyword = 1;        // POST keyword of postkeyc.txt blocks (else logs)
  std::int32_t showpostkeyword = 1;         // name the keyword on the POST page
  std::int32_t pagedn = 1;                  // 1: pagedn.txt lists undecorated hosts; 2: decorated
  std::int32_t pagetop = 0;                 // top insert on decorated pages
  std::int32_t pagedown = 0;                // bottom insert on decorated pages
  std::int32_t writedebuginfo = 0;          // debug log on
  std::int32_t writepostinfo = 0;           // debug lines with posted bodies
  std::int32_t writegetinfo = 0;            // debug lines with response data
  std::int32_t blockmuma = 1;               // web-shell check of posts
  std::int32_t blockguama = 1;              // frame-injection check of posts
  std::int32_t postip = 0;                  // POST address check: 0 off, 1 and 2 on
  std::int32_t autodellogfile = 3;          // attack logs this many days old go at load
  // Most request texts the dynamic block list keeps; past it the oldest goes.
  std::int32_t tempurlmax = 100000;

  // Keys of ours.
  // Seconds a URL stays on the dynamic block list; 0: until the worker ends.
  std::int32_t tempurlttl = 0;
  // Most dynamic-block-list URLs (the newest) a new attack log's table shows.
  std::int32_t logtempurlmax = 100;
  // Megabytes the engine's log files may take in the log folder; 0: no cap.
  std::int32_t logfoldermax = 1024;
  // Minutes a log-console login stays valid without a request.
  std::int32_t loginidle = 30;
  // The protection layer (engine/protect): 1 on, 0 off.
  std::int32_t protection = 0;
  // One JSON line per blocked request in log/blocks.jsonl.
  std::int32_t blocklog = 0;
  // Megabytes blocks.jsonl may reach before it becomes blocks.jsonl.1; 0: no cap.
  std::int32_t blocklogmax = 64;
  // Folder of compiled rule databases kept between worker starts, relative
  // to the install root unless absolute; empty: none.
  std::string rulecache;
  // Bytes of a body the protection layer reads (values below 1 mean the default).
  std::int32_t protectbody = 1024 * 1024;
  // HTTP status of the block pages: 200, or a refusal from 400 to 599.
  std::int32_t blockstatus = 200;
};

// Reads every key in table order, applying the defaults and clamps: a switch
// outside {0, 1} falls back to its default, pagedn outside {1, 2} to 1, postip
// outside {0, 1, 2} to 0, tempurlmax, loginidle and protectbody below 1 to
// their defaults, tempurlttl below 1 to 0 (no expiry), logtempurlmax,
// logfoldermax and blocklogmax below 0 to their defaults, blockstatus other
// than 200 or 400..599 to 200; strings are cut at 255 bytes.
EngineSettings ReadEngineSettings(const platform::IniFile& ini);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_ENGINE_SETTINGS_H_
