/*
 * Reads the engine's settings from the kIniSection section of an ini file and checks each value as
 * it goes. Reader wraps the file and offers four kinds of read: a 0/1 switch, a value within a
 * range, a plain integer and a string. ReadEngineSettings fills a fresh EngineSettings one key at
 * a time. A default-constructed record supplies every fallback, so the defaults are written only
 * in the header's field initializers. The fallback covers both a missing key and a value the check
 * refuses.
 */
#include "engine/core/engine_settings.h"

#include <algorithm>

namespace varnguard {
namespace {

// Holds a reference to the ini file and fixes the section, so each read names only its key; the
// file must outlive the Reader.
class Reader {
 public:
  explicit Reader(const platform::IniFile& ini) : ini_(ini) {}

  // A 0/1 switch; anything else becomes its default.
  std::int32_t Switch(std::string_view key, std::int32_t fallback) const {
    const std::int32_t value = ini_.GetInt(kIniSection, key, fallback);
    // A missing key already yields `fallback` from GetInt; a present 2 or -1 is replaced by it as
    // well.
    return value == 0 || value == 1 ? value : fallback;
  }
  // One of [low, high]; anything else becomes `fallback`.
  std::int32_t Choice(std::string_view key, std::int32_t low, std::int32_t high,
                      std::int32_t fallback) const {
    const std::int32_t value = ini_.GetInt(kIniSection, key, fallback);
    // Both bounds are inclusive: pagedn 3 falls back to the default, while 1 and 2 are kept.
    return value >= low && value <= high ? value : fallback;
  }
  // Integer and String do no checking; the caller clamps where a field needs it.
  std::int32_t Integer(std::string_view key, std::int32_t fallback) const {
    return ini_.GetInt(kIniSection, key, fallback);
  }
  std::string String(std::string_view key, std::string_view fallback) const {
    return ini_.GetString(kIniSection, key, fallback);
  }

 private:
  const platform::IniFile& ini_;
};

}  // namespace

EngineSettings ReadEngineSettings(const platform::IniFile& ini) {
  const Reader read(ini);
  const EngineSettings defaults;
  // `s` starts with the defaults, so a field not assigned below keeps its default.
  EngineSettings s;
  s.blockkeyword = read.Switch("blockkeyword", defaults.blockkeyword);
  s.showkeyword = read.Switch("showkeyword", defaults.showkeyword);
  s.blocksql = read.Switch("blocksql", defaults.blocksql);
  s.blockip = read.Switch("blockip", defaults.blockip);
  s.blockfilepath = read.Switch("blockfilepath", defaults.blockfilepath);
  s.chkreqmet = read.Switch("chkreqmet", defaults.chkreqmet);
  s.blockproxy = read.Switch("blockproxy", defaults.blockproxy);
  s.reqmetset = read.String("reqmetset", defaults.reqmetset);
  s.username = read.String("username", defaults.username);
  s.password = read.String("password", defaults.password);
  // urllen and autodellogfile are kept as read, negative values included.
  s.urllen = read.Integer("urllen", defaults.urllen);
  s.blockpostkeyword = read.Switch("blockpostkeyword", defaults.blockpostkeyword);
  s.showpostkeyword = read.Switch("showpostkeyword", defaults.showpostkeyword);
  s.pagedn = read.Choice("pagedn", 1, 2, defaults.pagedn);
  s.pagetop = read.Switch("pagetop", defaults.pagetop);
  s.pagedown = read.Switch("pagedown", defaults.pagedown);
  s.writedebuginfo = read.Switch("writedebuginfo", defaults.writedebuginfo);
  s.writepostinfo = read.Switch("writepostinfo", defaults.writepostinfo);
  s.writegetinfo = read.Switch("writegetinfo", defaults.writegetinfo);
  s.blockmuma = read.Switch("blockmuma", defaults.blockmuma);
  s.blockguama = read.Switch("blockguama", defaults.blockguama);
  s.postip = read.Choice("postip", 0, 2, defaults.postip);
  s.autodellogfile = read.Integer("autodellogfile", defaults.autodellogfile);
  // The value is read into a local first so the check can choose between it and the default:
  // tempurlmax 0 gives 100000.
  const std::int32_t tempurlmax = read.Integer("tempurlmax", defaults.tempurlmax);
  s.tempurlmax = tempurlmax >= 1 ? tempurlmax : defaults.tempurlmax;
  // Here a negative value clamps to 0 rather than to the default: -5 gives 0.
  s.tempurlttl = std::max(read.Integer("tempurlttl", defaults.tempurlttl), 0);
  const std::int32_t logtempurlmax = read.Integer("logtempurlmax", defaults.logtempurlmax);
  // Unlike tempurlmax, zero is accepted here; -1 gives 100.
  s.logtempurlmax = logtempurlmax >= 0 ? logtempurlmax : defaults.logtempurlmax;
  const std::int32_t logfoldermax = read.Integer("logfoldermax", defaults.logfoldermax);
  s.logfoldermax = logfoldermax >= 0 ? logfoldermax : defaults.logfoldermax;
  const std::int32_t loginidle = read.Integer("loginidle", defaults.loginidle);
  s.loginidle = loginidle >= 1 ? loginidle : defaults.loginidle;
  s.protection = read.Switch("protection", defaults.protection);
  s.blocklog = read.Switch("blocklog", defaults.blocklog);
  const std::int32_t blocklogmax = read.Integer("blocklogmax", defaults.blocklogmax);
  s.blocklogmax = blocklogmax >= 0 ? blocklogmax : defaults.blocklogmax;
  s.rulecache = read.String("rulecache", defaults.rulecache);
  const std::int32_t protectbody = read.Integer("protectbody", defaults.protectbody);
  s.protectbody = protectbody >= 1 ? protectbody : defaults.protectbody;
  const std::int32_t blockstatus = read.Integer("blockstatus", defaults.blockstatus);
  // Examples: 403 is kept, while 302 or 600 becomes the default.
  s.blockstatus = blockstatus == 200 || (blockstatus >= 400 && blockstatus <= 599)
                      ? blockstatus
                      : defaults.blockstatus;
  return s;
}

}  // namespace varnguard
