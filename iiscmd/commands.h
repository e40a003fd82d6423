// The commands of vgdIIsCmd and what each runs.
//
//   SetNTFS   the worker group's right on the folder (SetNtfsRight)
//   addF      DelFilter six times, then AddFilter
//   delF      DelFilter six times
//   addExt    AddWebSvcExt, AddScriptMap, then EachSite in the mode "add"
//   delEXt    DelWebSvcExt, DelScriptMap, then EachSite in the mode "del"
//
// The whole argument text, lower-cased, must equal one command word,
// lower-cased; anything else (a second word included) shows message 5 and
// changes nothing.  Each metabase step loads the file afresh under the
// writers' lock and releases the lock before a message is shown, so a box
// waiting for its OK never holds up another run.
#ifndef VARNGUARD_IISCMD_COMMANDS_H_
#define VARNGUARD_IISCMD_COMMANDS_H_

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "iiscmd/messages.h"

namespace varnguard::iiscmd {

struct Settings {
  std::string metabase;          // the MetaBase.xml the web server reads
  std::string engine_path;       // <install root>/Varnguard.so
  std::filesystem::path folder;  // where SetNTFS gives the right
  std::string group;             // the worker's group
  std::chrono::milliseconds lock_wait{60000};
};

// Where a run reports.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // One of the system's messages.
  virtual void Show(Message message) = 0;
  // A failure the system has no message for (the site walk stopped), shown
  // the same way; `text` is UTF-8.
  virtual void ShowFailure(const std::string& text) = 0;
  // Why a step failed, for standard error.
  virtual void Note(const std::string& line) = 0;
};

// Exit codes of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a step failed, or the command is unknown

// Carries out the command `argument_text` names; returns the exit code:
// kExitOk when every step the command looks at went through.  For addF and
// delF that is the last of the six removals (earlier ones may fail on what an
// older installation left and be set right by the next) and AddFilter; for
// addExt and delEXt every step, each site included.
int RunCommand(std::string_view argument_text, const Settings& settings, Reporter& reporter);

}  // namespace varnguard::iiscmd

#endif  // VARNGUARD_IISCMD_COMMANDS_H_
