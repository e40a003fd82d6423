// A worker process: loads the filters and extensions, serves the listening
// sockets it inherited from the supervisor on --threads request threads, and
// answers the supervisor's retire and stop commands.
#ifndef VARNGUARD_HOST_WORKER_H_
#define VARNGUARD_HOST_WORKER_H_

#include "host/options.h"

namespace varnguard::host {

// Runs until the worker is retired or stopped and its connections are
// done; returns the process's exit code.
int RunWorker(const Options& options);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_WORKER_H_
