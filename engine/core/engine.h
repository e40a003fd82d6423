// The engine's process-wide state and the routines every hook shares.
//
// One Engine lives per process (see ProcessEngine in engine/filter); tests
// build their own on a temporary install root with a fake Env.  Three
// lifetimes meet here:
//   - settings, rule lists, their compiled lookups and page texts: filled by
//     vgdLoadSettings while the library loads, then only read, without a lock;
//   - the dynamic block list: the only state requests change, behind its own
//     lock (TempUrlLock, in DynamicBlockList);
//   - everything of one request: owned by the hook that handles it.
// Locks: LogFileMutex serialises each debug-log and attack-log write and
// guards the count of the log folder's size; ConfigFileMutex each read of a
// configuration file.  The attack-log writer takes TempUrlLock while it holds
// LogFileMutex; nothing takes them in the other order.
#ifndef VARNGUARD_ENGINE_CORE_ENGINE_H_
#define VARNGUARD_ENGINE_CORE_ENGINE_H_

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/attack_log.h"
#include "engine/core/dynamic_block_list.h"
#include "engine/core/engine_settings.h"
#include "engine/core/list_matcher.h"
#include "engine/core/log_folder.h"
#include "engine/core/rule_lists.h"
#include "platform/env.h"

namespace varnguard {
namespace protect {
class RuleSet;
}

// Source name and identifiers of the engine's event-log entries.
inline constexpr std::string_view kEventSource = "Varnguard";
inline constexpr std::uint32_t kEventEngine = 60001;     // request hooks, loading
inline constexpr std::uint32_t kEventLogWriter = 50001;  // failures inside the log writers

class Engine {
 public:
  // `root` is the install root; `env` must outlive the engine.  The engine
  // starts with default settings and empty lists until vgdLoadSettings runs.
  Engine(std::filesystem::path root, platform::Env* env);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- loading (config_files.cc) -------------------------------------------

  // The start-up routine: creates a missing log folder, reads the rule lists,
  // the page texts and the ini switches, deletes old attack logs and writes
  // "<br>" into the attack log.  Runs on the loading thread before any
  // request; a second run adds nothing to the lists.  A missing install root
  // is not created: the run stops there with a fatal load problem (see
  // load_problems), as does an ini file that exists but cannot be read.
  void vgdLoadSettings();

  // What the last vgdLoadSettings (or ReadConfigFile) could not read.  A
  // fatal problem means the engine must not serve: the entry points refuse
  // to load.  The others (a rule list or page text that is missing or
  // unreadable, a missing ini file, a log folder the process cannot write)
  // leave the engine working with less than the administrator wrote.
  struct LoadProblem {
    bool fatal;
    std::string text;  // names the file or folder and the cause, in English
  };
  const std::vector<LoadProblem>& load_problems() const { return load_problems_; }
  bool load_failed() const;
  // Notes a problem; one equal to a noted one is not noted again (the
  // start-up routine runs twice).
  void AddLoadProblem(bool fatal, std::string text);
  // Lines "error: <text>" and "warning: <text>", one per problem, each
  // ending in a line end; empty when everything was read.
  std::string LoadReport() const;

  // A check-only engine reads everything and reports, but writes nothing:
  // no folder is created, no old log deleted, no attack or debug log line
  // written.  For a host's configuration check; set before vgdLoadSettings.
  void set_check_only(bool on) { check_only_ = on; }
  bool check_only() const { return check_only_; }

  // Compiles the lookup of each rule list that has none or has grown since
  // (a list Vectorscan refuses is walked; the event log says so).  Runs at
  // the end of vgdLoadSettings; tests that change lists run it again.
  void CompileLists();

  // Appends the entries of one rule file to the list `file_type` selects.
  // Failures go to the event log; the result is always 0.
  int ReadConfigFile(const std::filesystem::path& path, int file_type);

  // The text of a page-text file, each line followed by CR LF, or "err" when
  // it cannot be read.
  std::string vgdReadTxtFile(const std::filesystem::path& path);

  // ---- dynamic block list (dynamic_block_list.cc) ---------------------------

  // Adds the pair unless an equal text (ignoring ASCII case) is listed.
  // `hook` ("OnUrlMap", "OnSendRawData") selects the debug texts.
  void RememberTempUrl(std::string_view request_text, std::string_view key, std::string_view hook);
  // The listed pair in force now whose text equals `request_text`.
  std::optional<DynamicBlockList::Hit> FindTempUrl(std::string_view request_text) {
    // Most servers never block anything: then the clock is not read.
    if (temp_urls_.size() == 0) return std::nullopt;
    return temp_urls_.Find(request_text, env_->NowSeconds());
  }
  DynamicBlockList& temp_urls() { return temp_urls_; }

  // ---- diagnostics (diagnostics.cc) -----------------------------------------

  bool debug_enabled() const { return settings_.writedebuginfo == 1; }
  // Writes one debug line when writedebuginfo is 1; returns 0.
  int vgdwritedebuglog(std::string_view text);
  // vgdwritedebuglog of a printf-formatted text; formats nothing when the
  // debug log is off.
  void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes one event-log entry with the given insertion texts; on failure it
  // tries once more, then drops the entry.
  void vgdwriteeventlog(std::initializer_list<std::string_view> texts, platform::EventType type,
                        std::uint32_t id);

  // ---- attack log (attack_log.cc) -------------------------------------------

  // Appends one entry to the current attack-log file, starting the file with
  // its head, title line and settings table when it is new; returns 0.  A
  // new file (attack log or debug log) first deletes the attack logs
  // autodellogfile days old.  An entry that would take the engine's log
  // files past logfoldermax deletes their oldest files first; when that is
  // not enough, the entry is dropped (one event-log entry per ten minutes).
  int vgdwritelog(std::string_view text);
  // vgdwritelog of a printf-formatted text.
  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the four entries of a record: "---", `hit_text` followed by
  // `key`, the request line and the file path (see AttackRecord).
  void WriteAttackRecord(std::string_view hit_text, std::string_view key,
                         const AttackRecord& record);
  // Deletes attack logs at least autodellogfile days old.  1 when the folder
  // could be searched, 0 otherwise.  Takes LogFileMutex.
  int vgdDeleteOldLogs();

  // ---- protection layer (engine/protect) ------------------------------------

  // The compiled rules of the protection layer, or nullptr while it is off.
  const protect::RuleSet* protection_rules() const { return protection_rules_.get(); }
  // Compiles the rules when the protection key is 1 (engine/protect/protection.cc).
  void LoadProtection();

  // ---- state -----------------------------------------------------------------

  const EngineSettings& settings() const { return settings_; }
  const RuleLists& lists() const { return lists_; }
  // The compiled lookups of the lists, for the hooks.
  const ListMatchers& matchers() const { return matchers_; }
  // For tests and start-up only: not to be changed while requests run.
  // Changing the lists drops their compiled lookups (the lists are walked)
  // until CompileLists runs again.
  EngineSettings& mutable_settings() { return settings_; }
  // Hands the limits of the settings to the parts that hold them (the
  // dynamic block list, the log folder); after a change of settings().
  void ApplySettings();
  RuleLists& mutable_lists() {
    for (const ListMatchers::Named& named : matchers_.All()) named.matcher->Reset();
    return lists_;
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& log_dir() const { return log_dir_; }
  // The path of a file of the install root, found without regard to case.
  std::filesystem::path RootFile(std::string_view name) const;
  platform::Env& env() const { return *env_; }

 private:
  // The steps of vgdDeleteOldLogs; keeps the file named `keep`.  Requires
  // LogFileMutex.
  int DeleteOldLogsLocked(std::string_view keep);
  // A new log file `name` starts: old attack logs go, the folder is counted
  // again, once per name (*last_started remembers it).  Requires
  // LogFileMutex.
  void OnNewLogFile(const std::string& name, std::string* last_started);
  // Whether `bytes` more fit in the log folder; see vgdwritelog.  `writer`
  // names the writer in the event-log entry.  Requires LogFileMutex.
  bool MakeLogRoom(std::uint64_t bytes, std::int64_t now, const char* writer);

  std::filesystem::path root_;
  std::filesystem::path log_dir_;
  platform::Env* env_;

  EngineSettings settings_;
  RuleLists lists_;
  ListMatchers matchers_{lists_};
  DynamicBlockList temp_urls_;
  std::unique_ptr<const protect::RuleSet> protection_rules_;
  std::vector<LoadProblem> load_problems_;
  bool check_only_ = false;

  std::mutex LogFileMutex;
  LogFolder log_folder_;                 // guarded by LogFileMutex
  std::int64_t log_full_reported_ = -1;  // guarded; ten-minute slot of the last "full" entry
  std::string attack_log_started_;       // guarded; see OnNewLogFile
  std::string debug_log_started_;        // guarded
  std::mutex ConfigFileMutex;
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_ENGINE_H_
