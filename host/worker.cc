#include "host/worker.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <thread>

#include "host/channel.h"
#include "host/session.h"

namespace varnguard::host {
namespace {

auto Await(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable_t<Strand>{}, ec);
}
// The acceptors, their accept loops, the grace timer and the steps of a
// retirement run on one strand (the worker's control strand): an asio
// object is not safe against use from two threads at once, and the order
// of those steps matters.
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;

// How often the monitor looks at the request threads, and how long a call
// into library code may run before another thread takes over the event loop
// beside it.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(20);

class Worker final : public WorkerContext {
 public:
  Worker(const Options& options, HostConfig config, Libraries libraries)
      : options_(options),
        config_(std::move(config)),
        libraries_(std::move(libraries)),
        body_store_(config_.limits.body_buffer_bytes, config_.limits.body_memory_total,
                    config_.limits.body_spool_folder) {}

  int Run();

  asio::io_context& io() override { return io_; }
  const HostConfig& config() const override { return config_; }
  const Libraries& libraries() const override { return libraries_; }
  UpstreamPool& pool() override { return pool_; }
  BodyStore& body_store() override { return body_store_; }

  void SessionEnded(Session* session) override {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session);
    if (retiring_ && sessions_.empty()) asio::post(io_, [this] { io_.stop(); });
  }

  bool HandOff(int fd, const std::string& pending) override {
    const bool ok = SendMessage(options_.channel_fd, Message::kConnection, pending, fd);
    ::close(fd);
    return ok;
  }

  bool stopping() const override { return stopping_; }
  bool handing_off() const override { return retiring_ && hand_off_; }

  void AccessLog(std::string_view line) override {
    if (log_fd_ < 0) return;
    // One write per line on a file opened for appending: lines of several
    // threads never mix.
    [[maybe_unused]] const ssize_t n = ::write(log_fd_, line.data(), line.size());
  }

 private:
  asio::awaitable<void, Strand> Accept(Acceptor& acceptor, TlsEndpoint* tls);
  void StartSession(Strand strand, ClientSocket socket, std::string pending,
                    ssl::context* tls = nullptr);
  // The TLS contexts of the secure sites bound to `endpoint`; null when
  // none is.  False with a message when a certificate or key fails.
  bool MakeTlsEndpoint(const tcp::endpoint& endpoint, std::unique_ptr<TlsEndpoint>* out,
                       std::string* error);
  void ChannelLoop();
  // A binding with port 0 took whatever port the supervisor's socket got:
  // the listener on its address whose port no other binding names.
  void BindPortZero(const tcp::endpoint& endpoint) {
    const std::string ip = endpoint.address().to_string();
    for (auto& site : config_.sites) {
      for (const auto& binding : site.bindings) {
        if (binding.port == endpoint.port() && (binding.ip.empty() || binding.ip == ip)) return;
      }
    }
    for (auto& site : config_.sites) {
      for (auto& binding : site.bindings) {
        if (binding.port == 0 && (binding.ip.empty() ? ip == "0.0.0.0" : binding.ip == ip)) {
          binding.port = endpoint.port();
        }
      }
    }
  }
  void BeginRetire(bool hand_off);
  void Monitor();
  void RunThread(ThreadSlot* slot, int helper_rank);
  ThreadSlot* NewSlot() {
    std::lock_guard lock(slots_mutex_);
    return &slots_.emplace_back();
  }

  const Options& options_;
  HostConfig config_;
  Libraries libraries_;
  // Before the event loop: sessions that end with it give their bodies'
  // memory back to the store.
  BodyStore body_store_;
  // Before the event loop: the sessions it still holds refer to them.
  std::vector<std::unique_ptr<TlsEndpoint>> tls_endpoints_;
  asio::io_context io_;
  Strand control_{asio::make_strand(io_.get_executor())};
  UpstreamPool pool_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  int log_fd_ = -1;

  std::mutex sessions_mutex_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<bool> retiring_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hand_off_{false};

  std::mutex slots_mutex_;
  std::deque<ThreadSlot> slots_;
  std::atomic<int> helpers_wanted_{0};
  int helpers_started_ = 0;  // the monitor's own
  // Helper threads, joined by the monitor once they have left and by Run
  // at the end: none may outlive the event loop and the worker they use.
  struct Helper {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::list<Helper> helpers_;  // the monitor's own, then Run's
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::unique_ptr<asio::steady_timer> grace_timer_;  // on control_
};

void Worker::StartSession(Strand strand, ClientSocket socket, std::string pending,
                          ssl::context* tls) {
  auto session = std::make_shared<Session>(*this, std::move(strand), std::move(socket),
                                           std::move(pending), tls);
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.emplace(session.get(), session);
  }
  session->Start();
  if (retiring_) {
    asio::post(session->strand(),
               [session, hand_off = hand_off_.load()] { session->Retire(nullptr, hand_off); });
  }
}

bool Worker::MakeTlsEndpoint(const tcp::endpoint& endpoint, std::unique_ptr<TlsEndpoint>* out,
                             std::string* error) {
  const std::string ip = endpoint.address().to_string();
  const bool any_address = endpoint.address().is_unspecified();
  std::vector<TlsEndpoint::Entry> entries;
  for (const Site& site : config_.sites) {
    if (!site.secure()) continue;
    for (const Binding& binding : site.bindings) {
      if (binding.port != endpoint.port()) continue;
      if (!binding.ip.empty() && !any_address && binding.ip != ip) continue;
      std::string why;
      auto context = MakeServerContext(site.tls_certificate, site.tls_key, &why);
      if (!context) {
        *error = config_.source + ": site " + site.id + ": " + why;
        return false;
      }
      // A binding for any host name serves clients that name none.
      TlsEndpoint::Entry entry{binding.host, std::move(context)};
      if (binding.host.empty()) {
        entries.insert(entries.begin(), std::move(entry));
      } else {
        entries.push_back(std::move(entry));
      }
    }
  }
  if (!entries.empty()) *out = std::make_unique<TlsEndpoint>(std::move(entries));
  return true;
}

asio::awaitable<void, Strand> Worker::Accept(Acceptor& acceptor, TlsEndpoint* tls) {
  for (;;) {
    Strand strand = asio::make_strand(io_.get_executor());
    ClientSocket socket(strand);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, Await(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or memory: wait a little instead of spinning.
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>, Strand>
          pause(control_, std::chrono::milliseconds(100));
      co_await pause.async_wait(Await(ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    StartSession(strand, std::move(socket), {}, tls ? &tls->context() : nullptr);
  }
}

void Worker::ChannelLoop() {
  for (;;) {
    Message type;
    std::string text;
    int fd = -1;
    if (!ReceiveMessage(options_.channel_fd, &type, &text, &fd)) {
      // The supervisor is gone: finish what runs and leave.
      BeginRetire(false);
      return;
    }
    switch (type) {
      case Message::kConnection: {
        if (fd < 0) break;
        asio::post(io_, [this, fd, text = std::move(text)]() mutable {
          Strand strand = asio::make_strand(io_.get_executor());
          ClientSocket socket(strand);
          sockaddr_storage address;
          socklen_t length = sizeof address;
          boost::system::error_code ec;
          if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return;
          }
          socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
          if (ec) {
            ::close(fd);
            return;
          }
          StartSession(strand, std::move(socket), std::move(text));
        });
        break;
      }
      case Message::kRetire: BeginRetire(true); break;
      case Message::kStop: BeginRetire(false); break;
      default:
        if (fd >= 0) ::close(fd);
        break;
    }
  }
}

void Worker::BeginRetire(bool hand_off) {
  hand_off_ = hand_off;
  if (!hand_off) stopping_ = true;
  retiring_ = true;
  std::shared_ptr<Barrier> barrier;
  if (hand_off) {
    barrier = std::make_shared<Barrier>([this] {
      SendMessage(options_.channel_fd, Message::kRetired, std::to_string(::getpid()));
    });
  }
  asio::post(control_, [this] {
    for (auto& acceptor : acceptors_) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
    grace_timer_ =
        std::make_unique<asio::steady_timer>(io_, std::chrono::seconds(options_.grace_seconds));
    grace_timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) io_.stop();  // requests that run longer than the grace period are cut
    });
  });
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [raw, weak] : sessions_) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
    if (sessions.empty()) asio::post(io_, [this] { io_.stop(); });
  }
  // The acceptors close before the barrier can fall: a retired worker
  // accepts nothing more once the supervisor hears it is retired.
  asio::post(control_, [barrier] {});
  // Only idle connections hold the answer back.  A busy one may be inside
  // library code that takes its time (its strand runs nothing else
  // meanwhile); it is handed over after its response anyway.
  for (auto& session : sessions) {
    auto held = session->idle() ? barrier : nullptr;
    asio::post(session->strand(), [session, held, hand_off] { session->Retire(held, hand_off); });
  }
}

void Worker::RunThread(ThreadSlot* slot, int helper_rank) {
  t_thread_slot = slot;
  if (helper_rank < 0) {
    io_.run();
    return;
  }
  while (!io_.stopped() && helper_rank < helpers_wanted_.load()) {
    io_.run_one_for(std::chrono::milliseconds(50));
  }
}

// A call into library code that does not come back (an extension waiting
// for a file, a lock or another host) holds its thread.  The monitor counts
// the request threads stuck in such a call and keeps as many helper threads
// running the event loop beside them, so other connections are served; a
// helper leaves once it is no longer needed.
void Worker::Monitor() {
  std::vector<std::uint32_t> last;
  while (!done_) {
    std::this_thread::sleep_for(kMonitorPeriod);
    int stuck = 0;
    {
      std::lock_guard lock(slots_mutex_);
      last.resize(slots_.size(), 0);
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::uint32_t calls = slots_[i].calls.load(std::memory_order_relaxed);
        if ((calls & 1) && calls == last[i]) ++stuck;
        last[i] = calls;
      }
    }
    helpers_wanted_ = stuck;
    // A helper that has left is joined at once (it holds nothing more);
    // one that is needed again later is started anew.
    helpers_.remove_if([](Helper& helper) {
      if (!helper.finished.load(std::memory_order_acquire)) return false;
      helper.thread.join();
      return true;
    });
    while (helpers_started_ < stuck && !done_) {
      const int rank = helpers_started_++;
      ThreadSlot* slot = NewSlot();
      Helper& helper = helpers_.emplace_back();
      helper.thread = std::thread([this, slot, rank, &helper] {
        RunThread(slot, rank);
        helper.finished.store(true, std::memory_order_release);
      });
    }
    if (stuck < helpers_started_) helpers_started_ = stuck;
  }
}

int Worker::Run() {
  if (!config_.access_log.empty()) {
    log_fd_ = ::open(config_.access_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (log_fd_ < 0) {
      const std::string why =
          "the access log " + config_.access_log + " cannot be opened: " + std::strerror(errno);
      SendMessage(options_.channel_fd, Message::kError, why);
      return 1;
    }
  }
  // A spool folder that cannot hold a file would fail every large body:
  // said now, and the worker does not start.
  if (const int spool = body_store_.OpenSpool(); spool >= 0) {
    ::close(spool);
  } else {
    const std::string why = "the body spool folder " + body_store_.folder() +
                            " cannot hold temporary files: " + std::strerror(errno);
    SendMessage(options_.channel_fd, Message::kError, why);
    return 1;
  }
  for (const int fd : options_.listen_fds) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    auto acceptor = std::make_unique<Acceptor>(control_);
    boost::system::error_code ec;
    acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) continue;
    const tcp::endpoint endpoint = acceptor->local_endpoint(ec);
    BindPortZero(endpoint);
    std::unique_ptr<TlsEndpoint> tls;
    std::string error;
    if (!MakeTlsEndpoint(endpoint, &tls, &error)) {
      SendMessage(options_.channel_fd, Message::kError, error);
      return 1;
    }
    asio::co_spawn(control_, Accept(*acceptor, tls.get()), asio::detached);
    if (tls) tls_endpoints_.push_back(std::move(tls));
    acceptors_.push_back(std::move(acceptor));
  }
  asio::signal_set signals(io_, SIGTERM, SIGINT);
  // BeginRetire only posts and takes the sessions' lock, which no handler
  // holds while it waits: it may run on a request thread.
  signals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) BeginRetire(false);
  });
  auto guard = asio::make_work_guard(io_);
  for (int i = 0; i < options_.threads; ++i) {
    ThreadSlot* slot = NewSlot();
    threads_.emplace_back([this, slot] { RunThread(slot, -1); });
  }
  std::thread monitor([this] { Monitor(); });
  SendMessage(options_.channel_fd, Message::kReady, std::to_string(::getpid()));
  std::thread channel([this] { ChannelLoop(); });
  for (auto& thread : threads_) thread.join();
  done_ = true;
  monitor.join();
  // Every thread that uses the worker ends before it does.  Helpers leave
  // the stopped event loop by themselves; the channel thread may still be
  // inside BeginRetire (a stop that emptied the loop at once), or waits for
  // a message: shutting the channel's reading side ends that wait.
  for (Helper& helper : helpers_) helper.thread.join();
  helpers_.clear();
  ::shutdown(options_.channel_fd, SHUT_RD);
  channel.join();
  libraries_.TerminateExtensions();
  return 0;
}

}  // namespace

int RunWorker(const Options& options) {
  // The worker ends with its supervisor.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;
  HostConfig config;
  std::string error;
  Libraries libraries;
  if (!LoadConfig(options, &config, &error) || !libraries.Load(config, false, &error)) {
    SendMessage(options.channel_fd, Message::kError, error);
    return 1;
  }
  // What a library could not read (a rule list, say) does not stop it, but
  // is said where the operator looks: the server's standard error, which
  // systemd keeps in the journal.
  for (const auto& warning : libraries.warnings()) {
    const std::string line = "vgdhost: warning: " + warning + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  Worker worker(options, std::move(config), std::move(libraries));
  return worker.Run();
}

}  // namespace varnguard::host
