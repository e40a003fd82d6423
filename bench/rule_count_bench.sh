#!/usr/bin/env bash
# The cost of rule count inside vgdhost: the worker's CPU time per request and
# its resident memory, with the package's lists as shipped and with RULES
# (default 10000) generated entries added to keysql.txt and postkeyc.txt.
#
#   bench/rule_count_bench.sh          (needs wrk: apt-get install wrk)
#
# vgdhost serves a static site with the engine (--root, --engine, one request
# thread); wrk sends, over one connection, a GET of a script page with a query
# (which the URL/SQL rules see) and a POST of a 1 KB form (which the POST
# keywords see).  CPU time is read from /proc for the worker process, so other
# load on the machine changes it far less than it changes throughput.
# Knobs: RULES [10000], DURATION [5] seconds per run, RUNS [3] (median
# reported), PORT [39200], ENGINE [build/engine/Varnguard.so] (another build
# of the engine to compare with, e.g. one that walks its lists).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RULES=${RULES:-10000}
DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
PORT=${PORT:-39200}
ENGINE=${ENGINE:-build/engine/Varnguard.so}

command -v wrk >/dev/null || { echo "rule_count_bench: wrk is missing (apt-get install wrk)" >&2; exit 2; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target vgdhost Varnguard >/dev/null

work=$(mktemp -d /tmp/rule-count-bench.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
page="<html><body>$(head -c 1900 /dev/zero | tr '\0' 'x')</body></html>"
printf '%s' "$page" > "$work/www/form.php"
body="name=Jane+Doe&email=jane.doe%40example.com&phone=555-0100&subject=Order+question&newsletter=1&message="
while [ ${#body} -lt 1024 ]; do body+="lorem+ipsum+dolor+sit+amet+consectetur+adipiscing+elit+"; done
body=${body:0:1024}
cat > "$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = "$body"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF

# The same generator as vgdhost_bench.sh.
source <(sed -n '/^generate_rules() {/,/^}/p' bench/vgdhost_bench.sh)

clock_ticks=$(getconf CLK_TCK)
worker_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

measure() {  # name extra_rules
  local name=$1 extra=$2 root="$work/root-$1"
  mkdir -p "$root/log"
  cp package/* "$root/"
  cp "$ENGINE" "$root/Varnguard.so"
  if [ "$extra" -gt 0 ]; then
    { echo; generate_rules sql "$extra"; } >> "$root/keysql.txt"
    { echo; generate_rules keyword "$extra"; } >> "$root/postkeyc.txt"
  fi
  VARNGUARD_HOME=$root VARNGUARD_EVENTLOG=$root/events.jsonl \
    "$top/build/host/vgdhost" --threads 1 --control "$root/control.sock" --access-log - \
    --listen "127.0.0.1:$PORT" --root "$work/www" --engine "$root/Varnguard.so" 2>/dev/null &
  server=$!
  local worker="" started loaded
  started=$(date +%s.%N)
  for _ in $(seq 600); do
    if curl -fs -o /dev/null "http://127.0.0.1:$PORT/form.php"; then break; fi
    sleep 0.1
  done
  loaded=$(date +%s.%N)
  worker=$(pgrep -P "$server" | head -1)
  [ -n "$worker" ] || { echo "rule_count_bench: no worker process" >&2; exit 1; }
  local rss
  for scenario in getq post; do
    local url="http://127.0.0.1:$PORT/form.php" args=()
    if [ "$scenario" = getq ]; then url+="?id=123&page=2&sort=name"; else args=(-s "$work/post.lua"); fi
    local results=()
    for _ in $(seq "$RUNS"); do
      local before after requests
      before=$(worker_ticks "$worker")
      requests=$(wrk -t1 -c1 -d"${DURATION}s" "${args[@]}" "$url" | awk '/requests in/ { print $1 }')
      after=$(worker_ticks "$worker")
      results+=("$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$requests" \
                   'BEGIN { printf "%.1f", t / hz * 1e6 / n }')")
    done
    local median
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$worker/status")
    median=$(printf '%s\n' "${results[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    printf '| %s | %s | %s | %s | %s | %.1f |\n' "$name" "$scenario" "$median" "${results[*]}" \
      "$((rss / 1024))" "$(awk -v a="$started" -v b="$loaded" 'BEGIN { print b - a }')"
  done
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}

echo "| lists | request | worker CPU µs/request (median) | runs | worker RSS MiB | start s |"
echo "|---|---|---:|---|---:|---:|"
measure shipped 0
measure "+$RULES" "$RULES"
