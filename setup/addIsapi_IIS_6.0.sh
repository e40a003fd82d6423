#!/bin/sh
# Puts the firewall in front of vgdhost: gives the worker's group its right
# on the folder that holds the install root, registers the engine of the
# install root as filter and as wildcard extension (vgdIIsCmd), starts a
# fresh worker that loads it (vgdhost reset), and installs and starts the
# management service VarnguardSer when it is not yet.
#
# The install root is $VARNGUARD_HOME, else the folder of this script, which
# also holds vgdIIsCmd and VarnguardSer.  Stops at the first step that fails,
# with that step's exit code.  Environment (all optional):
#   VGDHOST_METABASE        the metabase vgdIIsCmd edits
#   VGDHOST_CONTROL         the control socket "vgdhost reset" uses
#   VARNGUARD_RIGHT_FOLDER  the folder that gets the right (default: vgdIIsCmd's,
#                           the folder that holds the install root)
#   VARNGUARD_WORKER_GROUP  the group vgdhost's worker runs as (default www-data)
#   VARNGUARD_UNITDIR       where VarnguardSer /install writes its unit
#                           (default /etc/systemd/system)
#   VARNGUARD_SYSTEMCTL     the program that starts the service (default systemctl)
set -u

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
VARNGUARD_HOME=${VARNGUARD_HOME:-$here}
export VARNGUARD_HOME
me=$(basename -- "$0")
systemctl=${VARNGUARD_SYSTEMCTL:-systemctl}
unit=VarnguardSer.service

step() {
  "$@"
  code=$?
  if [ "$code" -ne 0 ]; then
    echo "$me: \"$*\" failed with exit code $code" >&2
    exit "$code"
  fi
}

set -- SetNTFS
[ -n "${VARNGUARD_WORKER_GROUP:-}" ] && set -- --group "$VARNGUARD_WORKER_GROUP" "$@"
[ -n "${VARNGUARD_RIGHT_FOLDER:-}" ] && set -- --folder "$VARNGUARD_RIGHT_FOLDER" "$@"
step "$here/vgdIIsCmd" "$@"
step "$here/vgdIIsCmd" addF
step "$here/vgdIIsCmd" addExt
step vgdhost reset

# The service: installed unless a unit of that name is known already, then
# started unless it runs.
unitdir=${VARNGUARD_UNITDIR:-/etc/systemd/system}
if [ ! -e "$unitdir/$unit" ] && ! "$systemctl" cat "$unit" >/dev/null 2>&1; then
  step "$here/VarnguardSer" /install
  if [ ! -e "$unitdir/$unit" ]; then
    echo "$me: \"$here/VarnguardSer /install\" failed: no $unit in $unitdir" >&2
    exit 1
  fi
  step "$systemctl" daemon-reload
fi
if ! "$systemctl" is-active --quiet "$unit"; then
  step "$systemctl" start "$unit"
fi
echo "$me: done"
