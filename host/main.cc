// vgdhost: the web server that loads filter and extension libraries such as
// Varnguard.so.  See README for the metabase attributes it reads.
#include <unistd.h>

#include <iostream>

#include "host/options.h"
#include "host/supervisor.h"
#include "host/worker.h"

int main(int argc, char** argv) {
  using varnguard::host::Options;
  Options options;
  std::string error;
  if (!varnguard::host::ParseOptions(argc, argv, &options, &error)) {
    std::cerr << "vgdhost: " << error << "\n";
    return 2;
  }
  switch (options.mode) {
    case Options::Mode::kHelp: std::cout << varnguard::host::HelpText(); return 0;
    case Options::Mode::kVersion: std::cout << "vgdhost 0.1\n"; return 0;
    case Options::Mode::kReset: return varnguard::host::RunReset(options);
    case Options::Mode::kCheck: return varnguard::host::RunCheck(options);
    case Options::Mode::kWorker: {
      // Libraries may keep threads of their own running; the worker leaves
      // without running their destructors under them.
      const int code = varnguard::host::RunWorker(options);
      std::cout.flush();
      ::_exit(code);
    }
    case Options::Mode::kServe: return varnguard::host::RunSupervisor(options);
  }
  return 2;
}
