#!/usr/bin/env bash
# Throughput and p99 latency of vgdhost with the engine and the package's
# rules, beside nginx as a bare reverse proxy and nginx with ModSecurity and
# the OWASP Core Rule Set (paranoia level 1), in one run on 127.0.0.1:
# a GET of a 2 KB page, a GET of a script page with a query
# (/form.php?id=123&page=2&sort=name) and a POST of a 1 KB urlencoded form
# to a script page (SCENARIOS, default "get getq post").
#
#   bench/vgdhost_bench.sh            (as root: installs nginx, wrk, ModSecurity, CRS)
#
# bench/anchors.sh does the measuring (servers pinned to core 0, wrk -t1 -c50
# on core 1, three interleaved runs, medians); its knobs (DURATION, RUNS,
# CONNS, ...) pass through.  vgdhost runs with one request thread
# (--threads 1), like the one-worker nginx beside it.  Results go to
# RESULTS_DIR (default /tmp/anchors-results/<time>).
#
# RULES=N adds N generated entries to keysql.txt and to postkeyc.txt (each
# with a number in it, so none matches the benchmark's requests): the cost of
# rule count.  Compare, for example,
#   SCENARIOS="getq post" TARGETS=a RULES=0 bench/vgdhost_bench.sh
#   SCENARIOS="getq post" TARGETS=a RULES=10000 bench/vgdhost_bench.sh
# (getq: a GET of a script page with a query, which the URL/SQL rules see).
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

# Generated rules: wildcard patterns of the usual shapes, ASCII and GBK
# keywords.
generate_rules() {  # kind count
  LC_ALL=C awk -v kind="$1" -v n="$2" 'BEGIN {
    srand(n)
    nw = split("union select insert delete drop exec script alert passwd cmdshell table admin order group sleep benchmark load_file char", w, " ")
    ng = split("\266\304 \262\251 \262\312 \306\261 \267\242 \326\320 \275\261", g, " ")
    for (i = 0; i < n; i++) {
      a = w[int(rand() * nw) + 1]; b = w[int(rand() * nw) + 1]; num = int(rand() * 1000000)
      if (kind == "sql") {
        m = i % 4
        if (m == 0) printf "*%s%d*%s*\n", a, num, b
        else if (m == 1) printf "*%s?%d*\n", a, num
        else if (m == 2) printf "*/%s%d.asp?*\n", a, num
        else printf "*%%27%s*%d*\n", a, num
      } else if (i % 2 == 0) printf "%s%d\n", a, num
      else printf "%s%s%d\n", g[int(rand() * ng) + 1], g[int(rand() * ng) + 1], num
    }
  }'
}
if [ "${RULES:-0}" -gt 0 ]; then
  { echo; generate_rules sql "$RULES"; } >> "$root/keysql.txt"
  { echo; generate_rules keyword "$RULES"; } >> "$root/postkeyc.txt"
  echo "# rules: keysql.txt $(grep -vc '^;' "$root/keysql.txt") lines, postkeyc.txt $(grep -vc '^;' "$root/postkeyc.txt") lines"
fi
cp build/engine/Varnguard.so "$root/"
chmod -R a+rX "$root"

port=${TUT_PORT:-39000}
export TUT_NAME=${TUT_NAME:-vgdhost}
export TUT_URL=http://127.0.0.1:$port
export TUT_CMD="VARNGUARD_HOME=$root VARNGUARD_EVENTLOG=$root/events.jsonl \
$top/build/host/vgdhost --threads ${VGDHOST_THREADS:-1} --control $root/control.sock \
--access-log - --listen 127.0.0.1:$port --upstream http://{ORIGIN} --engine $root/Varnguard.so"
export SCENARIOS=${SCENARIOS:-"get getq post"}
exec bash bench/anchors.sh
