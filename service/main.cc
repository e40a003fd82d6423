// VarnguardSer: the management service.
//
//   VarnguardSer /install     register the systemd unit (any letter case)
//   VarnguardSer /uninstall   remove it
//   VarnguardSer              run the service in the foreground (systemd
//                             starts it so, Type=notify)
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "common/ascii.h"
#include "common/build_config.h"
#include "platform/console_text.h"
#include "platform/env.h"
#include "platform/install_root.h"
#include "platform/process_runner.h"
#include "platform/status_notifier.h"
#include "platform/url_fetcher.h"
#include "service/command_handler.h"
#include "service/command_listener.h"
#include "service/password_store.h"
#include "service/service_host.h"
#include "service/service_log.h"
#include "service/service_settings.h"
#include "service/unit_install.h"
#include "service/update_download.h"

namespace varnguard::service {
namespace {

// The text printed to stdout for a help option and, after an unknown argument, to stderr; its port
// and defaults are wording only and are not taken from the loaded settings.
constexpr const char* kUsage =
    "Usage: VarnguardSer [/install | /uninstall | --help]\n"
    "\n"
    "The management service of Varnguard: answers the management console on TCP\n"
    "port 6688, fetches rule-file updates into the install root and restarts the\n"
    "web server.\n"
    "\n"
    "  (no argument)  run the service in the foreground until SIGTERM or SIGINT;\n"
    "                 systemd runs it so (Type=notify)\n"
    "  /install       write the systemd unit VarnguardSer.service and enable it\n"
    "                 at boot (the service is not started)\n"
    "  /uninstall     remove the unit (a running service is not stopped)\n"
    "  --help         show this text\n"
    "\n"
    "Options are compared without regard to letter case.\n"
    "\n"
    "Environment:\n"
    "  VARNGUARD_HOME     install root (default /opt/varnguard); the settings are\n"
    "                     in VarnguardSer.ini there, section [VarnguardSer]\n"
    "  VARNGUARD_UNITDIR  unit folder (default /etc/systemd/system)\n"
    "  VARNGUARD_EVENTLOG event log as JSON lines in this file instead of syslog\n";

// Builds every part of the service from the settings and runs it until SIGTERM or SIGINT, then
// returns 0; problems found in the settings are logged one entry each and do not stop the start.
int RunService() {
  // Stop signals are taken by one thread with sigwait; every thread started
  // from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // The mask must be set before any thread below is started, or a thread without it could take
  // SIGTERM by its default action and end the process instead of letting the control thread stop
  // it in order.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A console that hangs up must not end the service; writes to it fail
  // with EPIPE instead.  The restart command gets the default back.
  signal(SIGPIPE, SIG_IGN);

  platform::Env* env = platform::Env::Default();
  const std::filesystem::path root = platform::InstallRoot();
  std::vector<std::string> problems;
  const ServiceSettings settings = LoadServiceSettings(root, &problems);
  for (const std::string& problem : problems) SvcLogError(env, problem);

  // Only the low-speed and size limits come from the settings; the connect time limit and redirect
  // count keep their defaults (30 seconds, 5 redirects).
  platform::CurlFetchOptions fetch_options;
  fetch_options.low_speed_bytes = settings.download_low_speed;
  fetch_options.low_speed_seconds = settings.download_low_speed_seconds;
  fetch_options.max_bytes = settings.download_max_bytes;
  // The first NewCurlUrlFetcher call sets up libcurl's global state, so it is made here before the
  // listener or the control thread exists.
  const std::unique_ptr<platform::UrlFetcher> fetcher = platform::NewCurlUrlFetcher(fetch_options);
  const std::unique_ptr<platform::ProcessRunner> runner = platform::NewPosixProcessRunner();
  const std::unique_ptr<platform::StatusNotifier> notifier = platform::NewSystemdNotifier();
  // Each object gets raw pointers only to objects built before it, so destruction in reverse order
  // at return keeps every pointer valid while its user lives.
  PasswordStore passwords(env, root);
  UpdateDownloader downloader(env, root, settings.update_host, settings.restart_command,
                              std::chrono::seconds(settings.download_timeout_seconds),
                              fetcher.get(), runner.get());
  CommandHandler handler(env, settings.console_key, &passwords, &downloader);
  ListenerOptions options;
  options.address = settings.listen_address;
  options.port = settings.port;
  options.max_connections = settings.max_connections;
  options.max_connections_per_address = settings.max_connections_per_address;
  // Settings are in seconds; ListenerOptions holds milliseconds, so 10 seconds becomes 10000.
  options.first_command_timeout = std::chrono::seconds(settings.first_command_timeout_seconds);
  options.idle_timeout = std::chrono::seconds(settings.idle_timeout_seconds);
  CommandListener listener(env, options, &handler);
  ServiceHost host(env, notifier.get(), &passwords, &listener);

  // `signals` is copied into the thread. A failed sigwait is retried, SIGHUP only calls
  // Interrogate and keeps waiting, and SIGTERM or SIGINT ends the thread after stopping the host.
  std::thread control([&host, &downloader, signals] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) != 0) continue;
      if (signal_number == SIGHUP) {
        host.Interrogate();
        continue;
      }
      // A download in progress is cut short first: the stop waits for the
      // connections, and a slow update server must not hold it.
      downloader.Cancel();
      host.Stop();
      return;
    }
  });
  // If Run returns before a stop signal, the join below waits until SIGTERM or SIGINT arrives,
  // since the control thread leaves its loop only then.
  host.Run();
  control.join();
  return 0;
}

int Main(int argc, char** argv) {
  // Only argv[1] is examined; any further arguments are ignored.
  if (argc < 2) return RunService();
  const std::string_view command = argv[1];
  if (EqualsIgnoreAsciiCase(command, "/install")) {
    platform::PrintConsoleLine(InstallSer(UnitFolder()));
    return 0;
  }
  if (EqualsIgnoreAsciiCase(command, "/uninstall")) {
    platform::PrintConsoleLine(UninstallSer(UnitFolder()));
    return 0;
  }
  // The dash forms and "/?" must match exactly, while "/help" matches in any letter case.
  if (command == "--help" || command == "-h" || command == "/?" ||
      EqualsIgnoreAsciiCase(command, "/help")) {
    std::fputs(kUsage, stdout);
    std::printf("\nVersion %s\n", std::string(build::kVersion).c_str());
    return 0;
  }
  // Exit status 2 marks a bad argument, apart from the 0 of every recognised command.
  std::fprintf(stderr, "VarnguardSer: unknown argument \"%s\"\n\n%s", argv[1], kUsage);
  return 2;
}

}  // namespace
}  // namespace varnguard::service

int main(int argc, char** argv) { return varnguard::service::Main(argc, argv); }
