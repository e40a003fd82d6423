// The supervisor process of vgdhost: it owns the listening sockets and the
// control socket, starts a worker process that inherits the listening
// sockets, and on "vgdhost reset" (or SIGHUP) starts a fresh worker, retires
// the old one once the new one serves, and carries the old worker's idle
// keep-alive connections over to the new one.  No connection is refused in
// between: the listening sockets stay open in the supervisor throughout.
//
// Single-threaded; one poll loop over signals, the control socket and the
// workers' channels.
#ifndef VARNGUARD_HOST_SUPERVISOR_H_
#define VARNGUARD_HOST_SUPERVISOR_H_

#include "host/options.h"

namespace varnguard::host {

// Serves until SIGTERM or SIGINT; returns the exit code.
int RunSupervisor(const Options& options);

// "vgdhost reset": asks the running server for a fresh worker and waits for
// the answer.  0 when the new worker serves.
int RunReset(const Options& options);

// "vgdhost -t": checks the configuration and loads every library it names.
int RunCheck(const Options& options);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_SUPERVISOR_H_
