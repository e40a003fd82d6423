/*
 * Runs one of five commands, named in any case, that set a folder right or add or remove the
 * filter and the extension in the metabase. Metabase steps go through WithMetabase, each with its
 * own lock and load; a routine's result of 1 means success, otherwise its reason is noted.
 * Failures are noted or shown through the Reporter, and each command returns kExitOk or
 * kExitFailed.
 */
#include "iiscmd/commands.h"

#include <functional>
#include <memory>

#include "common/ascii.h"
#include "iiscmd/folder_right.h"
#include "iiscmd/registration.h"
#include "iiscmd/script_maps.h"
#include "platform/metabase.h"

namespace varnguard::iiscmd {
namespace {

using platform::Metabase;
using platform::MetabaseLock;
using platform::MetabaseStatus;

// How many times DelFilter runs on each removal; only the last call's result is returned.
constexpr int kRemovals = 6;

// Runs `step` on the metabase, loaded after the writers' lock was taken and
// released when the step returns.  Returns the step's result, or 0 (with a
// note) when the file cannot be locked or loaded.
int WithMetabase(const Settings& settings, Reporter& reporter,
                 const std::function<int(Metabase&)>& step) {
  MetabaseLock lock;
  std::string error;
  // A lock or load failure gives 0, never 1, so callers testing for 1 see a failed step; the lock
  // lives until this function returns, so the step runs while it is held.
  if (MetabaseLock::Acquire(settings.metabase, settings.lock_wait, &lock, &error) !=
      MetabaseStatus::kOk) {
    reporter.Note(error);
    return 0;
  }
  MetabaseStatus status;
  const std::unique_ptr<Metabase> metabase = Metabase::Load(settings.metabase, &status, &error);
  if (!metabase) {
    reporter.Note(error);
    return 0;
  }
  return step(*metabase);
}

// Calls a routine and notes why it failed.
int Noted(Reporter& reporter, int result, const std::string& why) {
  // Only 1 counts as success; the result passes through unchanged so a call can be wrapped where
  // its value is used.
  if (result != 1 && !why.empty()) reporter.Note(why);
  return result;
}

int RemoveFilterSixTimes(Metabase& metabase, Reporter& reporter) {
  int result = 0;
  for (int i = 0; i < kRemovals; ++i) {
    std::string why;
    // Every failing call is noted, but each pass overwrites result: the answer is that of the
    // sixth call.
    result = Noted(reporter, DelFilter(metabase, &why), why);
  }
  return result;
}

// The site walk; a walk that stopped is shown, a site that failed is noted.
bool Sites(const Settings& settings, Reporter& reporter, SiteMode mode) {
  bool ok = true;
  std::string failure;
  // The step returns 1 whenever it runs, so loaded differs from 1 only when the metabase could not
  // be locked or loaded.
  const int loaded = WithMetabase(settings, reporter, [&](Metabase& metabase) {
    const SiteWalk walk = EachSite(metabase, mode, settings.engine_path);
    for (const auto& why : walk.site_errors) reporter.Note(why);
    if (!walk.completed) failure = walk.failure;
    // A walk that completed with site errors still fails, but only a stopped walk or a failed load
    // is shown below; site errors are only noted.
    ok = walk.completed && walk.site_errors.empty();
    return 1;
  });
  if (loaded != 1) {
    failure = settings.metabase + ": the sites cannot be walked; no site was changed";
    ok = false;
  }
  if (!failure.empty()) {
    reporter.ShowFailure("The wildcard script map of the web sites could not be " +
                         std::string(mode == SiteMode::kAdd ? "added" : "removed") + ".\n\n" +
                         failure);
  }
  return ok;
}

int SetNtfs(const Settings& settings, Reporter& reporter) {
  std::string why;
  // Needs no metabase: only the folder right is set.
  if (Noted(reporter, SetNtfsRight(settings.folder, settings.group, &why), why) == 1) {
    return kExitOk;
  }
  reporter.Show(Message::kFolderRight);
  return kExitFailed;
}

int AddF(const Settings& settings, Reporter& reporter) {
  const int added = WithMetabase(settings, reporter, [&](Metabase& metabase) {
    // Its result is ignored: the filter is added whether or not the removals succeeded, within the
    // same lock and load.
    RemoveFilterSixTimes(metabase, reporter);
    std::string why;
    return Noted(reporter, AddFilter(metabase, settings.engine_path, &why), why);
  });
  if (added == 1) return kExitOk;
  reporter.Show(Message::kFilter);
  return kExitFailed;
}

int DelF(const Settings& settings, Reporter& reporter) {
  const int removed = WithMetabase(settings, reporter, [&](Metabase& metabase) {
    return RemoveFilterSixTimes(metabase, reporter);
  });
  return removed == 1 ? kExitOk : kExitFailed;
}

int AddExt(const Settings& settings, Reporter& reporter) {
  bool ok = true;
  const int allowed = WithMetabase(settings, reporter, [&](Metabase& metabase) {
    std::string why;
    return Noted(reporter, AddWebSvcExt(metabase, kModuleName, settings.engine_path, &why), why);
  });
  // Each of the three steps runs even when an earlier one failed, each showing its own message.
  if (allowed != 1) {
    reporter.Show(Message::kRestrictionList);
    ok = false;
  }
  const int mapped = WithMetabase(settings, reporter, [&](Metabase& metabase) {
    std::string why;
    return Noted(reporter, AddScriptMap(metabase, settings.engine_path, &why), why);
  });
  if (mapped != 1) {
    reporter.Show(Message::kScriptMap);
    ok = false;
  }
  // Sites is called before ok is tested, so the site walk still runs after an earlier failure;
  // written the other way round it would be skipped.
  ok = Sites(settings, reporter, SiteMode::kAdd) && ok;
  return ok ? kExitOk : kExitFailed;
}

int DelExt(const Settings& settings, Reporter& reporter) {
  // Unlike AddExt, a failed restriction-list or script-map step is only noted, not shown; all
  // three steps still run.
  bool ok = WithMetabase(settings, reporter, [&](Metabase& metabase) {
              std::string why;
              return Noted(reporter, DelWebSvcExt(metabase, kModuleName, &why), why);
            }) == 1;
  ok = WithMetabase(settings, reporter,
                    [&](Metabase& metabase) {
                      std::string why;
                      return Noted(reporter, DelScriptMap(metabase, settings.engine_path, &why),
                                   why);
                    }) == 1 &&
       ok;
  ok = Sites(settings, reporter, SiteMode::kDel) && ok;
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

int RunCommand(std::string_view argument_text, const Settings& settings, Reporter& reporter) {
  const struct {
    std::string_view word;
    int (*run)(const Settings&, Reporter&);
  } commands[] = {
      {"SetNTFS", SetNtfs}, {"addF", AddF}, {"delF", DelF}, {"addExt", AddExt}, {"delEXt", DelExt},
  };
  // Both sides are lowered, so "ADDF" and "addf" run AddF; an empty or unknown word shows kCommand
  // and fails.
  const std::string text = AsciiLower(argument_text);
  for (const auto& command : commands) {
    if (text == AsciiLower(command.word)) return command.run(settings, reporter);
  }
  reporter.Show(Message::kCommand);
  return kExitFailed;
}

}  // namespace varnguard::iiscmd
