/*
 * Turns argv into Options. Defaults come first from the environment; then each argument is read in
 * order, and each setting is also copied with its flag into worker_args, while mode flags and
 * descriptor flags are not copied. Quick-start flags are checked together after the loop: paths
 * are made absolute, and the listen address, upstream URL, root folder and engine file are tested.
 * LoadConfig then builds the HostConfig from the metabase file or from a metabase made from the
 * quick-start settings, and applies the access-log override.
 */
#include "host/options.h"

#include "platform/metabase.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace varnguard::host {
namespace {

bool ParseInt(const std::string& text, int* out) {
  // The whole text must be consumed, so "", "12x", " 12" and "+12" all fail.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "address:port" with an IPv4 address or an IPv6 one in brackets, and a
// port from 0 to 65535: what the quick start's --listen takes.
bool IsListenAddress(const std::string& text) {
  // rfind takes the last colon, since IPv6 addresses contain colons. For example, "[::1]:9000"
  // splits into "[::1]" and "9000"; a colon at index 0 leaves no address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int port = -1;
  // Port 0 passes this check.
  if (!ParseInt(text.substr(colon + 1), &port) || port < 0 || port > 65535) return false;
  std::string ip = text.substr(0, colon);
  // Sized for the larger address kind, so either inet_pton call fits.
  unsigned char address[sizeof(in6_addr)];
  // "[]" is too short for the bracket branch and then fails as IPv4. An unbracketed IPv6 address
  // or a host name also fails.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    return ::inet_pton(AF_INET6, ip.substr(1, ip.size() - 2).c_str(), address) == 1;
  }
  return ::inet_pton(AF_INET, ip.c_str(), address) == 1;
}

std::string Absolute(const std::string& path) {
  // An empty path stays empty, so later checks can still tell that it was not given. If getcwd
  // fails, the path is returned unchanged.
  if (path.empty() || path.front() == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The quick start's flags, checked where the flags can be named.  False
// with a message that speaks of the flag.
bool CheckQuickStart(QuickStart* quick, std::string* error) {
  if (!IsListenAddress(quick->listen)) {
    *error = "--listen must be address:port, e.g. 127.0.0.1:9000 or [::1]:9000 (got \"" +
             quick->listen + "\")";
    return false;
  }
  // The upstream is tested only when given, and it must be accepted by ParseUpstream.
  if (!quick->upstream.empty() && !ParseUpstream(quick->upstream)) {
    *error = "--upstream must be http://host:port, e.g. http://127.0.0.1:8000 (got \"" +
             quick->upstream + "\")";
    return false;
  }
  quick->root = Absolute(quick->root);
  quick->engine = Absolute(quick->engine);
  // The root must be an existing folder only without --upstream; with an upstream it is not
  // checked.
  if (quick->upstream.empty()) {
    struct stat st;
    const bool found = ::stat(quick->root.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
      *error = "--root must be a folder to serve files from: " + quick->root + ": " +
               (found ? std::string("not a folder") : std::strerror(errno));
      return false;
    }
  }
  // The engine is optional, but when named it must be readable now.
  if (!quick->engine.empty() && ::access(quick->engine.c_str(), R_OK) != 0) {
    *error = "--engine must name the engine library, e.g. /opt/varnguard/Varnguard.so: " +
             quick->engine + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string DefaultControlPath() {
  const char* env = std::getenv("VGDHOST_CONTROL");
  // An empty VGDHOST_CONTROL counts as unset.
  if (env && *env) return env;
  // A user other than root cannot write /run; the user's runtime folder
  // is private to the user as well.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Root always gets /run, even when XDG_RUNTIME_DIR is set.
  if (::geteuid() != 0 && runtime && *runtime) return std::string(runtime) + "/vgdhost.sock";
  return "/run/vgdhost.sock";
}

std::string HelpText() {
  return R"(Usage:
  vgdhost [options]            run the web server (a supervisor and one worker process)
  vgdhost -t [options]         check the metabase and every library it names, then exit
  vgdhost reset [--control P]  start a fresh worker in the running server; the old one
                               finishes its requests and leaves (filters and extensions
                               are loaded anew, so the engine re-reads its files)

Options:
  --metabase FILE    configuration (default: $VGDHOST_METABASE or /etc/vgdhost/MetaBase.xml)
  --threads N        request threads per worker (default: the number of cores)
  --control PATH     control socket of the running server (default: $VGDHOST_CONTROL,
                     else $XDG_RUNTIME_DIR/vgdhost.sock for users other than root,
                     else /run/vgdhost.sock)
  --access-log FILE  access log (overrides VgdAccessLog; "-" for none)
  --grace SECONDS    how long stopping waits for running requests (default 30)
  -h, --help         this text
  --version          the version

Quick start without a metabase (one site on one address):
  --listen ADDR:PORT   the address to serve, e.g. 127.0.0.1:9000
  --upstream URL       forward requests to http://host:port
  --root DIR           serve static files from DIR (with --upstream: the physical root
                       the filters see)
  --engine LIB         load LIB as filter and as wildcard extension (e.g. Varnguard.so)
  --tls-cert FILE      serve HTTPS with this PEM certificate (the chain after it)
  --tls-key FILE       and this PEM private key (both are read anew on reset)

Signals: SIGTERM or SIGINT stop gracefully; SIGHUP does what "vgdhost reset" does.
)";
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_metabase = std::getenv("VGDHOST_METABASE");
  // The defaults are set before the loop, so flags override them; an empty VGDHOST_METABASE counts
  // as unset.
  options->metabase = env_metabase && *env_metabase ? env_metabase : "/etc/vgdhost/MetaBase.xml";
  options->control = DefaultControlPath();
  bool metabase_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument as the flag's value and advances i past it. With none left, the
    // error names the flag.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    // Records the flag and its value for the worker's command line; it is called only after the
    // value passed its checks.
    auto pass = [&](const std::string& v) {
      options->worker_args.push_back(arg);
      options->worker_args.push_back(v);
    };
    std::string v;
    // Help and version return at once: later arguments and the quick-start checks are skipped.
    if (arg == "-h" || arg == "--help") {
      options->mode = Options::Mode::kHelp;
      return true;
    } else if (arg == "--version") {
      options->mode = Options::Mode::kVersion;
      return true;
    } else if (arg == "reset" && i == 0) {
      options->mode = Options::Mode::kReset;
    } else if (arg == "-t") {
      options->mode = Options::Mode::kCheck;
    } else if (arg == "--worker") {
      options->mode = Options::Mode::kWorker;
    } else if (arg == "--metabase") {
      if (!value(&v)) return false;
      options->metabase = v;
      metabase_given = true;
      pass(v);
    } else if (arg == "--threads") {
      if (!value(&v)) return false;
      // An explicit 0 is rejected; only the unset default of 0 becomes the number of cores below.
      if (!ParseInt(v, &options->threads) || options->threads < 1 || options->threads > 256) {
        *error = "--threads: \"" + v + "\" is not a number from 1 to 256";
        return false;
      }
      pass(v);
    } else if (arg == "--control") {
      if (!value(&options->control)) return false;
      pass(options->control);
    } else if (arg == "--access-log") {
      if (!value(&options->access_log)) return false;
      pass(options->access_log);
    } else if (arg == "--grace") {
      if (!value(&v)) return false;
      // A grace of 0 is accepted.
      if (!ParseInt(v, &options->grace_seconds) || options->grace_seconds < 0) {
        *error = "--grace: \"" + v + "\" is not a number of seconds";
        return false;
      }
      pass(v);
    } else if (arg == "--listen") {
      if (!value(&options->quick.listen)) return false;
      options->quick_start = true;
      pass(options->quick.listen);
    } else if (arg == "--upstream") {
      if (!value(&options->quick.upstream)) return false;
      options->quick_start = true;
      pass(options->quick.upstream);
    } else if (arg == "--root") {
      if (!value(&options->quick.root)) return false;
      options->quick_start = true;
      pass(options->quick.root);
    } else if (arg == "--engine") {
      if (!value(&options->quick.engine)) return false;
      options->quick_start = true;
      pass(options->quick.engine);
    } else if (arg == "--tls-cert") {
      if (!value(&options->quick.tls_certificate)) return false;
      options->quick_start = true;
      pass(options->quick.tls_certificate);
    } else if (arg == "--tls-key") {
      if (!value(&options->quick.tls_key)) return false;
      options->quick_start = true;
      pass(options->quick.tls_key);
    } else if (arg == "--channel-fd") {
      // Descriptor flags are for worker processes and are not passed on.
      if (!value(&v) || !ParseInt(v, &options->channel_fd)) {
        *error = "--channel-fd needs a descriptor";
        return false;
      }
    } else if (arg == "--listen-fds") {
      if (!value(&v)) return false;
      std::size_t start = 0;
      // Comma-separated: "3,4" gives {3, 4}. "3,,4" fails on the empty piece, a trailing comma as
      // in "3," is ignored, and an empty value adds nothing.
      while (start < v.size()) {
        auto comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        int fd = -1;
        if (!ParseInt(v.substr(start, comma - start), &fd)) {
          *error = "--listen-fds: bad descriptor list";
          return false;
        }
        options->listen_fds.push_back(fd);
        start = comma + 1;
      }
    } else {
      *error = "unknown argument \"" + arg + "\" (see vgdhost --help)";
      return false;
    }
  }
  // Checked after the loop, so the order of the flags does not matter.
  if (options->quick_start) {
    // Only an explicit --metabase conflicts; VGDHOST_METABASE does not.
    if (metabase_given) {
      *error =
          "--metabase and the quick-start options (--listen, --upstream, --root, --engine, "
          "--tls-cert, --tls-key) exclude each other";
      return false;
    }
    if (options->quick.listen.empty()) {
      *error = "the quick start needs --listen ADDR:PORT";
      return false;
    }
    if (options->quick.upstream.empty() && options->quick.root.empty()) {
      *error = "the quick start needs --upstream URL or --root DIR";
      return false;
    }
    // A certificate and a key must be given together or not at all.
    if (options->quick.tls_certificate.empty() != options->quick.tls_key.empty()) {
      *error = options->quick.tls_key.empty() ? "--tls-cert needs --tls-key FILE as well"
                                              : "--tls-key needs --tls-cert FILE as well";
      return false;
    }
    // Absolute leaves empty paths empty; the TLS files are not opened here.
    options->quick.tls_certificate = Absolute(options->quick.tls_certificate);
    options->quick.tls_key = Absolute(options->quick.tls_key);
    if (!CheckQuickStart(&options->quick, error)) return false;
  }
  if (options->threads == 0) {
    // hardware_concurrency may return 0, and max makes the count at least 1.
    options->threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return true;
}

}  // namespace varnguard::host

namespace varnguard::host {

bool LoadConfig(const Options& options, HostConfig* config, std::string* error) {
  platform::MetabaseStatus status;
  // For the quick start, the generated metabase text is parsed with "(command line)" as its source
  // name, which error messages show.
  std::unique_ptr<platform::Metabase> metabase =
      options.quick_start ? platform::Metabase::Parse(QuickStartMetabase(options.quick),
                                                      "(command line)", &status, error)
                          : platform::Metabase::Load(options.metabase, &status, error);
  if (!metabase) return false;
  if (!LoadHostConfig(*metabase, config, error)) return false;
  if (options.quick_start) {
    for (auto& site : config->sites) {
      for (const auto& binding : site.bindings) {
        if (binding.port == 0 && options.quick.listen.find(":0") == std::string::npos) {
          *error = "--listen: \"" + options.quick.listen + "\" is not address:port";
          return false;
        }
      }
    }
  }
  // An empty option leaves VgdAccessLog as configured; "-" sets it to empty.
  if (!options.access_log.empty())
    config->access_log = options.access_log == "-" ? "" : options.access_log;
  return true;
}

}  // namespace varnguard::host
