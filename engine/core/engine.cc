#include "engine/core/engine.h"

#include <malloc.h>

#include <system_error>
#include <utility>

#include "engine/core/log_files.h"
#include "engine/protect/rules.h"
#include "platform/install_root.h"

namespace varnguard {

Engine::Engine(std::filesystem::path root, platform::Env* env)
    : root_(std::move(root)), log_dir_(platform::FindInFolder(root_, kLogFolder)), env_(env) {
  ApplySettings();
}

Engine::~Engine() = default;

std::filesystem::path Engine::RootFile(std::string_view name) const {
  return platform::FindInFolder(root_, name);
}

void Engine::vgdLoadSettings() {
  // 1. Folders.  The waits give a freshly created folder time to settle
  //    before the first files go into it; failures are ignored.
  std::error_code ec;
  if (!std::filesystem::is_directory(root_, ec)) {
    std::filesystem::create_directories(root_, ec);
    env_->SleepForMilliseconds(2000);
    std::filesystem::create_directory(root_ / kLogFolder, ec);
  } else if (!std::filesystem::is_directory(RootFile(kLogFolder), ec)) {
    std::filesystem::create_directory(RootFile(kLogFolder), ec);
    env_->SleepForMilliseconds(2000);
  }
  log_dir_ = RootFile(kLogFolder);

  // 2. Rule lists.
  for (const RuleFile& file : kRuleFiles) ReadConfigFile(RootFile(file.name), file.file_type);

  // 3. Page texts.
  lists_.strPageTop = vgdReadTxtFile(RootFile(kPageTopFile));
  lists_.strPageDown = vgdReadTxtFile(RootFile(kPageDownFile));

  // 4. Switches and limits.
  settings_ = ReadEngineSettings(platform::IniFile::Load(RootFile(kIniFileName)));
  ApplySettings();

  // Compiled lookups of the lists, once the debug-log switch is known.
  CompileLists();
  LoadProtection();

  // 5. and 6.
  vgdDeleteOldLogs();
  vgdwritelog("<br>");
}

void Engine::ApplySettings() {
  temp_urls_.set_max_entries(static_cast<std::size_t>(settings_.tempurlmax));
  temp_urls_.set_ttl_seconds(settings_.tempurlttl);
  std::lock_guard<std::mutex> lock(LogFileMutex);
  log_folder_.set_cap(static_cast<std::uint64_t>(settings_.logfoldermax) << 20);
}

void Engine::CompileLists() {
  bool compiled_any = false;
  for (const ListMatchers::Named& named : matchers_.All()) {
    ListMatcher& matcher = *named.matcher;
    if (matcher.compiled() && matcher.compiled_entries() == matcher.list().size()) continue;
    std::string error;
    compiled_any = true;
    if (matcher.Compile(&error)) continue;
    const std::string note = std::string(named.file) + " is walked entry by entry: " + error;
    vgdwriteeventlog({"Varnguard - CompileLists", note, ""}, platform::EventType::kWarning,
                     kEventEngine);
    vgdwritedebuglog("Varnguard - CompileLists: " + note);
  }
  // Compiling a long list takes many times the memory its database keeps;
  // give what is free back to the system rather than keep it for the life
  // of the worker.
  if (compiled_any) malloc_trim(0);
}

void Engine::RememberTempUrl(std::string_view request_text, std::string_view key,
                             std::string_view hook) {
  std::size_t size_before = 0;
  const std::optional<DynamicBlockList::Hit> listed =
      temp_urls_.AddIfAbsent(request_text, key, env_->NowSeconds(), &size_before);
  if (!debug_enabled()) return;
  // The debug log reads as a scan of the list in order: one line for each
  // entry before the equal one (or for every entry), then the verdict.
  const std::string prefix(hook);
  const std::size_t misses = listed ? listed->position : size_before;
  for (std::size_t i = 0; i < misses; ++i) {
    vgdwritedebuglog(prefix + " - strtempurl 未查询到连接，继续进行判断");
  }
  if (listed) vgdwritedebuglog(prefix + " - strtempurl 有此连接，退出循环");
}

}  // namespace varnguard
