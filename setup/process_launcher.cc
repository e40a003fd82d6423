/*
 * Starts processes with posix_spawnp, catching their stdout and stderr in an in-memory file, and
 * reports each end through its callback. running_ maps a pid to its output descriptor and
 * callback. Start adds an entry and starts a 100 ms Qt timer. Poll reaps ended children with
 * waitpid, removes them, and stops the timer once none are left. Callbacks run on the thread of
 * the Qt event loop.
 */
#include "setup/process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace varnguard::setup {
namespace {

struct Running {
  pid_t pid = -1;
  int output_fd = -1;
  ProcessLauncher::EndedCallback ended;
};

// Reads at most the last kOutputTail bytes: output N bytes long, with N larger than kOutputTail,
// is read from offset N - kOutputTail. A failed fstat gives empty text; a read error shortens it.
std::string Tail(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0) return {};
  const off_t size = info.st_size;
  const off_t from =
      size > static_cast<off_t>(kOutputTail) ? size - static_cast<off_t>(kOutputTail) : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        pread(fd, text.data() + done, text.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  PosixProcessLauncher() {
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  }
  ~PosixProcessLauncher() override {
    // Children still running are neither waited for nor reported; only their descriptors are
    // closed.
    for (auto& [pid, running] : running_) close(running.output_fd);
  }

  bool Start(const Command& command, std::string* error, EndedCallback ended) override {
    if (command.program.empty()) {
      *error = std::strerror(ENOENT);
      return false;
    }
    // The parent keeps this descriptor, so the output stays readable after the child ends;
    // MFD_CLOEXEC keeps it out of other programs.
    const int output = memfd_create("vgdsetup-output", MFD_CLOEXEC);
    if (output < 0) {
      *error = std::strerror(errno);
      return false;
    }
    // The child's environment is the parent's, minus the names command.env sets, plus command.env
    // appended.
    std::map<std::string, std::string> overrides(command.env.begin(), command.env.end());
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // An entry without '=' is compared by its whole text, because find gives npos.
      if (overrides.count(text.substr(0, text.find('='))) == 0) env_text.push_back(text);
    }
    for (const auto& [name, value] : command.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {command.program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a script waiting for input reads end of file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    // In the child, every descriptor from 3 up is closed, the memfd's own number after the dup2s
    // among them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!command.folder.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, command.folder.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handlers for all signals keep the child from inheriting what this
    // process blocks or ignores.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session of its own: closing the wizard, or its terminal, does not
    // stop a script half-way through the registration.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) {
      close(output);
      *error = std::strerror(rc);
      return false;
    }
    running_[pid] = Running{pid, output, std::move(ended)};
    if (!timer_.isActive()) timer_.start();
    return true;
  }

 private:
  void Poll() {
    std::vector<std::pair<Ended, EndedCallback>> done;
    for (auto it = running_.begin(); it != running_.end();) {
      int status = 0;
      const pid_t result = waitpid(it->first, &status, WNOHANG);
      // 0 means still running; an interrupted call is retried on the next tick.
      if (result == 0 || (result < 0 && errno == EINTR)) {
        ++it;
        continue;
      }
      Ended ended;
      if (result < 0) {
        ended.exit_code = -1;  // reaped elsewhere: its end is unknown
      } else {
        // A child killed by a signal reports 128 plus its number: SIGKILL (9) gives 137.
        ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ended.output = Tail(it->second.output_fd);
      close(it->second.output_fd);
      // The callback is only collected here and runs after the map is updated.
      done.emplace_back(std::move(ended), std::move(it->second.ended));
      it = running_.erase(it);
    }
    if (running_.empty()) timer_.stop();
    // Callbacks last: one may show a box that runs the event loop.
    for (auto& [ended, callback] : done) {
      if (callback) callback(ended);
    }
  }

  QTimer timer_;
  std::map<pid_t, Running> running_;
};

}  // namespace

std::unique_ptr<ProcessLauncher> NewPosixProcessLauncher() {
  return std::make_unique<PosixProcessLauncher>();
}

}  // namespace varnguard::setup
