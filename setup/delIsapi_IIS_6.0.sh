#!/bin/sh
# Takes the firewall away from vgdhost: removes the engine's filter and
# wildcard-extension registrations (vgdIIsCmd) and starts a fresh worker
# without it (vgdhost reset).  The folder right and the management service
# stay.
#
# The install root is $VARNGUARD_HOME, else the folder of this script, which
# also holds vgdIIsCmd.  Every step is tried even when one before it failed,
# so that as much as possible is removed; the exit code is then the first
# failed step's.  Environment (optional): VGDHOST_METABASE, the metabase
# vgdIIsCmd edits; VGDHOST_CONTROL, the control socket "vgdhost reset" uses.
set -u

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
VARNGUARD_HOME=${VARNGUARD_HOME:-$here}
export VARNGUARD_HOME
me=$(basename -- "$0")
result=0

step() {
  "$@"
  code=$?
  if [ "$code" -ne 0 ]; then
    echo "$me: \"$*\" failed with exit code $code" >&2
    [ "$result" -eq 0 ] && result=$code
  fi
}

step "$here/vgdIIsCmd" delF
step "$here/vgdIIsCmd" delEXt
step vgdhost reset
[ "$result" -eq 0 ] && echo "$me: done"
exit "$result"
