#!/usr/bin/env bash
# Throughput and p99 latency of vgdhost with the engine and the package's
# rules, beside nginx as a bare reverse proxy and nginx with ModSecurity and
# the OWASP Core Rule Set (paranoia level 1), in one run on 127.0.0.1:
# a GET of a 2 KB page and a POST of a 1 KB urlencoded form to a script page.
#
#   bench/vgdhost_bench.sh            (as root: installs nginx, wrk, ModSecurity, CRS)
#
# bench/anchors.sh does the measuring (servers pinned to core 0, wrk -t1 -c50
# on core 1, three interleaved runs, medians); its knobs (DURATION, RUNS,
# CONNS, ...) pass through.  vgdhost runs with one request thread
# (--threads 1), like the one-worker nginx beside it.  Results go to
# RESULTS_DIR (default /tmp/anchors-results/<time>).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/bootstrap
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vgdhost Varnguard

root=$(mktemp -d /tmp/vgdhost-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/log"
cp package/* "$root/"
cp build/engine/Varnguard.so "$root/"
chmod -R a+rX "$root"

port=${TUT_PORT:-39000}
export TUT_NAME=${TUT_NAME:-vgdhost}
export TUT_URL=http://127.0.0.1:$port
export TUT_CMD="VARNGUARD_HOME=$root VARNGUARD_EVENTLOG=$root/events.jsonl \
$top/build/host/vgdhost --threads ${VGDHOST_THREADS:-1} --control $root/control.sock \
--access-log - --listen 127.0.0.1:$port --upstream http://{ORIGIN} --engine $root/Varnguard.so"
exec bash bench/anchors.sh
