#include "engine/core/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/core/log_files.h"
#include "engine/core/pattern_cache.h"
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

namespace {

// The whole of `path`, or nullopt with errno set when it cannot be read.
std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

bool Engine::load_failed() const {
  for (const LoadProblem& problem : load_problems_) {
    if (problem.fatal) return true;
  }
  return false;
}

void Engine::AddLoadProblem(bool fatal, std::string text) {
  for (const LoadProblem& problem : load_problems_) {
    if (problem.text == text) return;  // the second run of the start-up routine
  }
  load_problems_.push_back({fatal, std::move(text)});
}

std::string Engine::LoadReport() const {
  std::string report;
  for (const LoadProblem& problem : load_problems_) {
    report += problem.fatal ? "error: " : "warning: ";
    report += problem.text;
    report += '\n';
  }
  return report;
}

void Engine::vgdLoadSettings() {
  // 1. Folders.  A missing install root is not created: an engine that
  //    runs without its settings and rules lets every attack through, so it
  //    refuses to load instead, naming the folder it looked for.
  std::error_code ec;
  const std::filesystem::file_status root_status = std::filesystem::status(root_, ec);
  if (!std::filesystem::is_directory(root_status)) {
    std::string why;
    if (root_status.type() == std::filesystem::file_type::not_found) {
      why = "does not exist";
    } else if (std::filesystem::exists(root_status)) {
      why = "is not a folder";
    } else {
      why = "cannot be reached: " + ec.message();
    }
    const std::string text = "the install root " + root_.string() + " " + why +
                             " (VARNGUARD_HOME names another; the package installs " +
                             std::string(platform::kDefaultInstallRoot) + ")";
    AddLoadProblem(true, text);
    vgdwriteeventlog({"Varnguard - vgdLoadSettings", text, ""}, platform::EventType::kError,
                     kEventEngine);
    return;
  }
  // The log folder is created when missing (and waited for), unless the
  // engine only checks.
  if (!std::filesystem::is_directory(RootFile(kLogFolder), ec) && !check_only_) {
    std::filesystem::create_directory(RootFile(kLogFolder), ec);
    env_->SleepForMilliseconds(2000);
  }
  log_dir_ = RootFile(kLogFolder);
  if (!std::filesystem::is_directory(log_dir_, ec)) {
    if (!check_only_) {
      AddLoadProblem(false, "the log folder " + log_dir_.string() +
                                " cannot be created (attack logs cannot be written)");
    }
  } else if (::access(log_dir_.c_str(), W_OK | X_OK) != 0) {
    AddLoadProblem(false, "the log folder " + log_dir_.string() + " is not writable: " +
                              std::strerror(errno) + " (attack logs cannot be written)");
  }

  // 2. Rule lists.
  for (const RuleFile& file : kRuleFiles) ReadConfigFile(RootFile(file.name), file.file_type);

  // 3. Page texts.
  lists_.strPageTop = vgdReadTxtFile(RootFile(kPageTopFile));
  lists_.strPageDown = vgdReadTxtFile(RootFile(kPageDownFile));

  // 4. Switches and limits.  A missing file gives the defaults; one that is
  //    there but cannot be read stops the load, since its switches (blocking
  //    or only logging, the checks that are on) cannot be guessed.
  const std::filesystem::path ini_path = RootFile(kIniFileName);
  const std::optional<std::string> ini_text = ReadWhole(ini_path);
  if (!ini_text) {
    const int error = errno;
    const bool missing = error == ENOENT;
    const std::string text =
        ini_path.string() + (missing ? " is missing: every setting has its default"
                                     : " cannot be read: " + std::string(std::strerror(error)));
    AddLoadProblem(!missing, text);
    if (!missing) {
      vgdwriteeventlog({"Varnguard - vgdLoadSettings", text, ""}, platform::EventType::kError,
                       kEventEngine);
      return;
    }
  }
  settings_ = ReadEngineSettings(platform::IniFile::Parse(ini_text ? *ini_text : std::string()));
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
  // Before the lists and rules compile.  The cache is the process's (a
  // process holds one engine); a check writes nothing, so it compiles.
  std::filesystem::path cache;
  if (!settings_.rulecache.empty() && !check_only_) cache = root_ / settings_.rulecache;
  pattern_cache::SetFolder(cache);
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
