/*
 * Runs the supervisor: it opens the listening sockets and a Unix control socket, spawns workers by
 * re-executing its own binary with those sockets inherited as descriptors, and drives everything
 * from one poll loop in Run. Signals arrive through a signalfd: SIGTERM and SIGINT begin a
 * shutdown, SIGHUP starts a reset, and SIGCHLD reaps exits into OnExit. A reset loads the
 * configuration, opens any new listeners and spawns a worker. When that worker reports ready, the
 * previous active one is told to retire, and the connections it hands over go to the active worker
 * or wait in waiting_. Control clients that asked for a reset wait in reset_waiters_ until
 * FinishReset writes "ok PID" or "error ...".
 */
#include "host/supervisor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "host/channel.h"
#include "host/isapi_library.h"
#include "host/tls.h"
#include "platform/status_notifier.h"

extern char** environ;

namespace varnguard::host {
namespace {

using Clock = std::chrono::steady_clock;

// Writes the whole line with a single write on standard error; a short or failed write is ignored.
void Say(const std::string& text) {
  const std::string line = "vgdhost: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string Errno() { return std::strerror(errno); }

// How to choose another control socket, for the messages about it.
std::string ControlHint() {
  return " (choose another with --control PATH or the environment variable VGDHOST_CONTROL)";
}

// The listening address of a binding: an empty address listens on all.
std::string ListenKey(const Binding& binding) {
  const std::string ip = binding.ip.empty() ? "0.0.0.0" : binding.ip;
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
         std::to_string(binding.port);
}

// The addresses to listen on: one per address and port, and only the
// wildcard one for a port that a binding without an address uses.
std::vector<Binding> ListenAddresses(const HostConfig& config) {
  std::vector<Binding> out;
  std::map<std::string, bool> seen;
  std::map<std::uint16_t, bool> wildcard_port;
  for (const auto& site : config.sites) {
    for (const auto& binding : site.bindings) {
      if (binding.ip.empty()) wildcard_port[binding.port] = true;
    }
  }
  for (const auto& site : config.sites) {
    for (const auto& binding : site.bindings) {
      if (!binding.ip.empty() && wildcard_port.count(binding.port) && binding.port != 0) continue;
      Binding listen{binding.ip, binding.port, ""};
      if (seen.emplace(ListenKey(listen), true).second) out.push_back(listen);
    }
  }
  return out;
}

// A ':' in the address selects IPv6. The function returns -1 with *error set when the text does
// not parse as an address, for instance a host name, or with the errno text when socket, bind or
// listen fails.
int OpenListener(const Binding& binding, std::string* error) {
  const std::string ip = binding.ip.empty() ? "0.0.0.0" : binding.ip;
  sockaddr_storage address{};
  socklen_t length;
  int family;
  if (ip.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(binding.port);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) {
      *error = "\"" + ip + "\" is not an IP address";
      return -1;
    }
    length = sizeof *v6;
    family = AF_INET6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(binding.port);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) {
      *error = "\"" + ip + "\" is not an IP address";
      return -1;
    }
    length = sizeof *v4;
    family = AF_INET;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno();
    return -1;
  }
  // SO_REUSEADDR lets a new listener bind the port while earlier connections on it linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 511) != 0) {
    *error = Errno();
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reports the address the kernel actually bound, so a binding with port 0 shows the port that was
// picked.
std::string BoundAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

int ConnectControl(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length check leaves room in sun_path for the terminating NUL that the memcpy copies.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is kept across close so that RunReset can tell a refused permission from a missing
    // server.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A worker moves from kStarting to kActive when it says it is ready, to kRetiring when it is told
// to hand over, and to kStopping on shutdown. channel is -1 once its channel has been closed.
struct WorkerProcess {
  enum class State { kStarting, kActive, kRetiring, kStopping };
  pid_t pid = -1;
  int channel = -1;
  State state = State::kStarting;
  std::vector<std::string> listeners;  // keys of the listening sockets it got
  std::string error;                   // what it reported when it could not start
  Clock::time_point started;
};

// One instance per process, built and run by RunSupervisor; every method is called from the poll
// loop in Run.
class Supervisor {
 public:
  explicit Supervisor(const Options& options) : options_(options) {}
  int Run();

 private:
  bool OpenListeners(const HostConfig& config, std::string* error);
  bool Spawn(std::string* error);
  void StartReset(int client);
  void FinishReset(const std::string& answer);
  void OnMessage(WorkerProcess& worker);
  void OnExit(pid_t pid, int status);
  void OnControl(int client);
  void BeginShutdown();
  void CloseUnusedListeners();
  WorkerProcess* Find(pid_t pid);
  WorkerProcess* Active();

  const Options& options_;
  // systemd's notification socket (Type=notify): ready once the first
  // worker serves, stopping when a stop begins.
  std::unique_ptr<platform::StatusNotifier> notifier_ = platform::NewSystemdNotifier();
  // These descriptors stay open in the supervisor across workers, so a listening address never
  // closes during a reset.
  std::map<std::string, int> listeners_;  // key -> descriptor
  std::vector<std::string> wanted_;       // keys the current configuration needs
  // Pointers from Find and Active point into this vector and become invalid when Spawn appends or
  // OnExit erases.
  std::vector<WorkerProcess> workers_;
  int control_ = -1;
  std::vector<int> clients_;        // control connections
  std::vector<int> reset_waiters_;  // clients waiting for a reset's answer
  // Connections a retiring worker handed over while no worker served (the
  // one that took over died and its replacement is starting).
  std::vector<std::pair<int, std::string>> waiting_;
  bool resetting_ = false;
  pid_t reset_worker_ = -1;     // the new worker of the reset underway
  pid_t retiring_worker_ = -1;  // the old one, until it says it is retired
  bool stopping_ = false;
  Clock::time_point kill_at_;
  bool started_ = false;
  // Counts replacements since the last pause; respawn_at_ equal to max means no delayed respawn is
  // pending.
  int restarts_ = 0;
  Clock::time_point respawn_at_ = Clock::time_point::max();
  int exit_code_ = 0;
};

WorkerProcess* Supervisor::Find(pid_t pid) {
  for (auto& worker : workers_) {
    if (worker.pid == pid) return &worker;
  }
  return nullptr;
}

// Returns the first worker in the kActive state, or null.
WorkerProcess* Supervisor::Active() {
  for (auto& worker : workers_) {
    if (worker.state == WorkerProcess::State::kActive) return &worker;
  }
  return nullptr;
}

// Descriptors already open under a key are reused, and only new addresses are opened. On a failure
// the function returns before wanted_ changes; sockets opened earlier in the loop stay in
// listeners_ until CloseUnusedListeners finds nothing using them.
bool Supervisor::OpenListeners(const HostConfig& config, std::string* error) {
  std::vector<std::string> wanted;
  for (const auto& binding : ListenAddresses(config)) {
    const std::string key = ListenKey(binding);
    wanted.push_back(key);
    if (listeners_.count(key)) continue;
    std::string why;
    const int fd = OpenListener(binding, &why);
    if (fd < 0) {
      *error = "cannot listen on " + key + ": " + why;
      return false;
    }
    listeners_[key] = fd;
  }
  wanted_ = wanted;
  return true;
}

bool Supervisor::Spawn(std::string* error) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so each worker message is read as one unit.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = "socketpair: " + Errno();
    return false;
  }
  // The child gets its channel as descriptor 3 and the listening sockets
  // from 4 on; copies above 100 keep the renumbering from clobbering a
  // source that sits on a target number.
  std::vector<int> sources{pair[1]};
  for (const auto& key : wanted_) sources.push_back(listeners_[key]);
  std::vector<int> high;
  for (int fd : sources) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string fds;
  for (std::size_t i = 0; i < high.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, high[i], static_cast<int>(3 + i));
    // Example: with two wanted keys the channel becomes fd 3, the listeners fds 4 and 5, and fds
    // is "4,5".
    if (i > 0) fds += (i > 1 ? "," : "") + std::to_string(3 + i);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The supervisor blocks these signals for its signalfd and ignores SIGPIPE, and both settings
  // survive exec, so the child gets an empty mask and default handling.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{"vgdhost", "--worker", "--channel-fd", "3"};
  if (!fds.empty()) {
    args.emplace_back("--listen-fds");
    args.push_back(fds);
  }
  args.insert(args.end(), options_.worker_args.begin(), options_.worker_args.end());
  // --threads is added only when the worker arguments do not already name it.
  if (options_.threads > 0 && std::find(args.begin(), args.end(), "--threads") == args.end()) {
    args.emplace_back("--threads");
    args.push_back(std::to_string(options_.threads));
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // /proc/self/exe re-executes this same binary as the worker.
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child holds its own copies by now; the supervisor closes the duplicates and the child's
  // end, keeping only pair[0].
  for (int fd : high) ::close(fd);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    *error = "cannot start a worker: " + std::string(std::strerror(rc));
    return false;
  }
  WorkerProcess worker;
  worker.pid = pid;
  worker.channel = pair[0];
  // Records the listener keys this worker received, so CloseUnusedListeners keeps them open while
  // it lives.
  worker.listeners = wanted_;
  worker.started = Clock::now();
  workers_.push_back(worker);
  return true;
}

// Answers and closes every waiting client. It also clears the reset state when nobody waits, which
// is the SIGHUP case.
void Supervisor::FinishReset(const std::string& answer) {
  for (int client : reset_waiters_) {
    const std::string line = answer + "\n";
    [[maybe_unused]] const ssize_t n = ::write(client, line.data(), line.size());
    ::close(client);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }
  reset_waiters_.clear();
  resetting_ = false;
  reset_worker_ = -1;
}

void Supervisor::StartReset(int client) {
  // client is -1 for a reset from SIGHUP. A reset requested while one is underway only adds its
  // client to the waiters of the running one.
  if (client >= 0) reset_waiters_.push_back(client);
  if (resetting_ || stopping_) return;
  resetting_ = true;
  HostConfig config;
  std::string error;
  if (!LoadConfig(options_, &config, &error) || !OpenListeners(config, &error) || !Spawn(&error)) {
    Say("reset failed: " + error);
    FinishReset("error " + error);
    return;
  }
  // Spawn appended the new worker, so it is the last one.
  reset_worker_ = workers_.back().pid;
}

void Supervisor::OnMessage(WorkerProcess& worker) {
  Message type;
  std::string text;
  int fd = -1;
  // On a failed receive the channel is closed and marked -1; the worker stays in workers_ until
  // OnExit removes it.
  if (!ReceiveMessage(worker.channel, &type, &text, &fd)) {
    ::close(worker.channel);
    worker.channel = -1;
    return;
  }
  switch (type) {
    case Message::kReady: {
      // Taken before this worker becomes active, so it is the previously active worker, if any.
      WorkerProcess* old = Active();
      worker.state = WorkerProcess::State::kActive;
      // A worker that becomes ready during a shutdown is told to stop at once.
      if (stopping_) {
        worker.state = WorkerProcess::State::kStopping;
        SendMessage(worker.channel, Message::kStop, "");
        break;
      }
      // Connections parked while no worker served are passed on, and the supervisor's copy of each
      // descriptor is closed after sending.
      for (const auto& [held, pending] : waiting_) {
        SendMessage(worker.channel, Message::kConnection, pending, held);
        ::close(held);
      }
      waiting_.clear();
      // The first ready worker announces the listeners and notifies systemd; there is nothing to
      // retire yet.
      if (!started_) {
        started_ = true;
        for (const auto& key : wanted_) Say("listening on " + BoundAddress(listeners_[key]));
        Say("ready (worker " + std::to_string(worker.pid) + ")");
        notifier_->Notify("READY=1\nSTATUS=serving (worker " + std::to_string(worker.pid) + ")");
        break;
      }
      if (old) {
        old->state = WorkerProcess::State::kRetiring;
        retiring_worker_ = old->pid;
        SendMessage(old->channel, Message::kRetire, "");
      }
      // With none before it: the reset's own worker, or the replacement of
      // one that died after it took over, once the old one is gone (the
      // reset would otherwise wait for an answer that never comes).
      if (!old && (worker.pid == reset_worker_ ||
                   (resetting_ && retiring_worker_ < 0 && !Find(reset_worker_)))) {
        Say("worker " + std::to_string(worker.pid) + " serves");
        FinishReset("ok " + std::to_string(worker.pid));
      }
      break;
    }
    // Kept so that OnExit can give this text as the reason when the worker ends at start.
    case Message::kError: worker.error = text; break;
    case Message::kRetired:
      // Only the worker recorded as retiring counts. Its retirement completes a pending reset with
      // the active worker's pid.
      if (worker.pid == retiring_worker_) {
        retiring_worker_ = -1;
        if (WorkerProcess* active = Active()) {
          Say("worker " + std::to_string(active->pid) + " serves, worker " +
              std::to_string(worker.pid) + " retires");
          if (resetting_) FinishReset("ok " + std::to_string(active->pid));
        }
      }
      break;
    case Message::kConnection: {
      if (fd < 0) break;
      WorkerProcess* active = Active();
      // A handed-over connection goes to the active worker when that is a different worker with an
      // open channel. It is parked when none is active and no shutdown runs; otherwise it is
      // closed, for example when the active worker hands over to itself.
      if (active && active->pid != worker.pid && active->channel >= 0) {
        SendMessage(active->channel, Message::kConnection, text, fd);
      } else if (!active && !stopping_) {
        waiting_.emplace_back(fd, std::move(text));
        break;
      }
      ::close(fd);
      break;
    }
    default:
      if (fd >= 0) ::close(fd);
      break;
  }
}

// A listener is kept while wanted_ names it or any remaining worker received it, so a retiring
// worker's sockets stay open until it exits.
void Supervisor::CloseUnusedListeners() {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    bool used = std::find(wanted_.begin(), wanted_.end(), it->first) != wanted_.end();
    for (const auto& worker : workers_) {
      if (std::find(worker.listeners.begin(), worker.listeners.end(), it->first) !=
          worker.listeners.end()) {
        used = true;
      }
    }
    if (!used) {
      ::close(it->second);
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
}

void Supervisor::OnExit(pid_t pid, int status) {
  WorkerProcess* worker = Find(pid);
  // Exits of processes that are not known workers are ignored.
  if (!worker) return;
  // Messages it sent before it went are read first.
  while (worker->channel >= 0) {
    pollfd p{worker->channel, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    OnMessage(*worker);
  }
  const WorkerProcess::State state = worker->state;
  const std::string error = worker->error;
  if (worker->channel >= 0) ::close(worker->channel);
  // Index computed from the pointer; worker must not be used after this line.
  workers_.erase(workers_.begin() + (worker - workers_.data()));
  const std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
  if (pid == retiring_worker_) {
    retiring_worker_ = -1;
    if (resetting_ && Active()) FinishReset("ok " + std::to_string(Active()->pid));
  }
  bool replace = false;
  if (state == WorkerProcess::State::kStarting) {
    const std::string why = error.empty() ? "the worker ended at start (" + how + ")" : error;
    // A first worker that fails to start stops the supervisor with exit code 1; the loop in Run
    // ends because workers_ is then empty.
    if (!started_) {
      Say(why);
      stopping_ = true;
      exit_code_ = 1;
    } else if (pid == reset_worker_) {
      Say("reset failed: " + why + "; the running worker goes on");
      FinishReset("error " + why);
    } else if (!stopping_) {
      // The replacement of a worker that died, gone before it said it was
      // ready (it may have served already: it accepts as soon as its
      // threads run).  Nothing else would start one.
      Say("worker " + std::to_string(pid) + " did not start: " + why + "; starting another");
      replace = true;
    }
  } else if (state == WorkerProcess::State::kActive && !stopping_) {
    Say("worker " + std::to_string(pid) + " ended unexpectedly (" + how + "); starting another");
    replace = true;
  }
  // A worker that dies unasked is replaced; one that dies soon after its
  // start again and again is given a pause.
  if (replace && !Active()) {
    // Example: the first three replacements spawn at once; the fourth sets a one-second pause,
    // after which Run spawns again and sets restarts_ to 0.
    if (++restarts_ > 3) {
      respawn_at_ = Clock::now() + std::chrono::seconds(1);
    } else {
      std::string why;
      if (!Spawn(&why)) Say(why);
    }
  }
  CloseUnusedListeners();
}

void Supervisor::OnControl(int client) {
  char buffer[256];
  // One read of at most 255 bytes. n <= 0 means the client closed, so it is also dropped from the
  // reset waiters.
  const ssize_t n = ::read(client, buffer, sizeof buffer - 1);
  if (n <= 0) {
    reset_waiters_.erase(std::remove(reset_waiters_.begin(), reset_waiters_.end(), client),
                         reset_waiters_.end());
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    ::close(client);
    return;
  }
  const std::string command(buffer, static_cast<std::size_t>(n));
  // Commands match by prefix, so "reset\n" from RunReset is accepted; a reset client stays open
  // until FinishReset answers it.
  if (command.rfind("reset", 0) == 0) {
    StartReset(client);
  } else {
    const WorkerProcess* active = Active();
    // "status" answers "ok PID" only while a worker is active; otherwise, as for any other text,
    // the answer is "error unknown command".
    const std::string line = command.rfind("status", 0) == 0 && active
                                 ? "ok " + std::to_string(active->pid) + "\n"
                                 : "error unknown command\n";
    [[maybe_unused]] const ssize_t w = ::write(client, line.data(), line.size());
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    ::close(client);
  }
}

void Supervisor::BeginShutdown() {
  if (stopping_) return;
  stopping_ = true;
  Say("stopping");
  notifier_->Notify("STOPPING=1\nSTATUS=stopping");
  // Parked connections are closed, since no worker will take them.
  for (const auto& [held, pending] : waiting_) ::close(held);
  waiting_.clear();
  for (auto& worker : workers_) {
    worker.state = WorkerProcess::State::kStopping;
    if (worker.channel >= 0) SendMessage(worker.channel, Message::kStop, "");
  }
  // After this deadline Run sends SIGKILL to any worker still alive.
  kill_at_ = Clock::now() + std::chrono::seconds(options_.grace_seconds + 5);
  FinishReset("error the server is stopping");
}

int Supervisor::Run() {
  HostConfig config;
  std::string error;
  if (!LoadConfig(options_, &config, &error)) {
    Say(error);
    return 1;
  }
  if (!OpenListeners(config, &error)) {
    Say(error);
    return 1;
  }

  // The control socket, for "vgdhost reset": only its owner may use it.
  if (const int probe = ConnectControl(options_.control); probe >= 0) {
    ::close(probe);
    Say("another vgdhost runs with the control socket " + options_.control + ControlHint());
    return 1;
  }
  ::unlink(options_.control.c_str());
  control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options_.control.size() >= sizeof address.sun_path) {
    Say("the control socket path " + options_.control + " is too long" + ControlHint());
    return 1;
  }
  std::memcpy(address.sun_path, options_.control.c_str(), options_.control.size() + 1);
  // With umask 0077 the socket file is created for its owner only, which limits who may send
  // reset.
  const mode_t saved_mask = ::umask(0077);
  const bool bound = ::bind(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(saved_mask);
  if (!bound || ::listen(control_, 16) != 0) {
    Say("cannot open the control socket " + options_.control + ": " + Errno() + ControlHint());
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  // The signals are blocked before the signalfd is made and before the first spawn, so they queue
  // on the descriptor instead of acting, and no early worker exit is lost.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  if (!Spawn(&error)) {
    Say(error);
    return 1;
  }

  while (!(stopping_ && workers_.empty())) {
    std::vector<pollfd> fds;
    fds.push_back({signal_fd, POLLIN, 0});
    fds.push_back({control_, POLLIN, 0});
    for (int client : clients_) fds.push_back({client, POLLIN, 0});
    // Worker entries are matched by pid rather than by index, because OnMessage and OnExit may
    // remove workers during this pass.
    const std::size_t first_worker = fds.size();
    std::vector<pid_t> pids;
    for (const auto& worker : workers_) {
      if (worker.channel < 0) continue;
      fds.push_back({worker.channel, POLLIN, 0});
      pids.push_back(worker.pid);
    }
    int timeout = -1;
    // A 200 ms timeout lets the kill deadline and the delayed respawn be checked without other
    // activity.
    if (stopping_) timeout = 200;
    if (respawn_at_ != Clock::time_point::max()) timeout = 200;
    ::poll(fds.data(), fds.size(), timeout);

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) BeginShutdown();
        if (info.ssi_signo == SIGHUP) StartReset(-1);
        if (info.ssi_signo == SIGCHLD) {
          int status;
          pid_t pid;
          while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) OnExit(pid, status);
        }
        // The signalfd is blocking, so the zero-timeout poll stops the loop before a read that
        // would wait.
        pollfd again{signal_fd, POLLIN, 0};
        if (::poll(&again, 1, 0) <= 0) break;
      }
    }
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) clients_.push_back(client);
    }
    for (std::size_t i = 2; i < first_worker; ++i) {
      // Any event, including a hangup, leads to OnControl, whose read then returns 0 and closes
      // the client.
      if (fds[i].revents) OnControl(fds[i].fd);
    }
    for (std::size_t i = first_worker; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (WorkerProcess* worker = Find(pids[i - first_worker]); worker && worker->channel >= 0) {
        OnMessage(*worker);
      }
    }
    // The delayed respawn spawns only if no worker became active in the meantime.
    if (respawn_at_ != Clock::time_point::max() && Clock::now() >= respawn_at_ && !stopping_) {
      respawn_at_ = Clock::time_point::max();
      restarts_ = 0;
      std::string why;
      if (!Active() && !Spawn(&why)) Say(why);
    }
    if (stopping_ && Clock::now() >= kill_at_) {
      for (const auto& worker : workers_) ::kill(worker.pid, SIGKILL);
      kill_at_ = Clock::time_point::max();
    }
  }
  ::unlink(options_.control.c_str());
  if (exit_code_ == 0) Say("stopped");
  return exit_code_;
}

}  // namespace

int RunSupervisor(const Options& options) { return Supervisor(options).Run(); }

// Sends "reset\n" on the control socket and waits for the first answer line.
int RunReset(const Options& options) {
  const int fd = ConnectControl(options.control);
  if (fd < 0) {
    // Only a socket that is not there, or that nobody listens on, means no
    // server: one the caller may not use belongs to a running server.
    if (errno == EACCES || errno == EPERM) {
      Say("the control socket " + options.control + " may not be used by this user: " + Errno() +
          " (run vgdhost reset as the user that runs the server, or as root)");
    } else {
      Say("no running server answers at " + options.control + ": " + Errno() + ControlHint());
    }
    return 1;
  }
  static constexpr char kCommand[] = "reset\n";
  if (::write(fd, kCommand, sizeof kCommand - 1) != sizeof kCommand - 1) {
    Say("cannot talk to the server: " + Errno());
    ::close(fd);
    return 1;
  }
  std::string answer;
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) {
      Say("the server did not answer within two minutes");
      ::close(fd);
      return 1;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // Reads until a newline arrives or the server closes; an empty answer ends as a failure with
    // no text.
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // "ok PID" means the new worker serves; an "error " prefix is stripped from the reason shown.
  if (answer.rfind("ok ", 0) == 0) {
    Say("reset: worker " + answer.substr(3) + " serves");
    return 0;
  }
  Say("reset failed: " + (answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer));
  return 1;
}

int RunCheck(const Options& options) {
  HostConfig config;
  std::string error;
  if (!LoadConfig(options, &config, &error)) {
    Say(error);
    return 1;
  }
  // The libraries read what they need and write nothing while they are
  // only checked.
  ::setenv(kCheckEnvironment, "1", 1);
  Libraries libraries;
  if (!libraries.Load(config, true, &error)) {
    Say(config.source + ": " + error);
    return 1;
  }
  if (!CheckTlsFiles(config, &error)) {
    Say(error);
    return 1;
  }
  // Any warning from the libraries fails the check with exit code 1, after each one is printed.
  if (!libraries.warnings().empty()) {
    for (const auto& warning : libraries.warnings()) Say(warning);
    Say(config.source + ": " + std::to_string(libraries.warnings().size()) +
        " problem(s) in what the libraries read");
    return 1;
  }
  // A ScriptMaps extension that the restriction list does not allow only gives a warning and does
  // not fail the check.
  for (const auto& library : config.ExtensionLibraries()) {
    if (!config.ExtensionAllowed(library)) {
      Say("warning: " + config.source + ": the extension " + library +
          " is named in ScriptMaps but WebSvcExtRestrictionList does not allow it; its requests "
          "are answered 404");
    }
  }
  Say(config.source + ": configuration ok (" + std::to_string(config.sites.size()) + " site(s), " +
      std::to_string(libraries.filters().size()) + " filter(s), " +
      std::to_string(libraries.extension_count()) + " extension(s))");
  return 0;
}

}  // namespace varnguard::host
