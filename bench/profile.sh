#!/usr/bin/env bash
# Where a vgdhost worker spends its time under each benchmark workload: the
# same page, requests and pinning as bench/vgdhost_bench.sh (an nginx origin
# and vgdhost --threads 1 on core 0, wrk -c50 on core 1), with `perf record`
# sampling the worker (user and kernel stacks) for DURATION seconds of load.
#
#   bench/profile.sh                       all three workloads
#   SCENARIOS="post" DURATION=10 bench/profile.sh
#
# For each workload it prints the requests per second reached under the
# profiler, the top functions by own time and by time including callees,
# and leaves in OUT (default /tmp/vgdhost-profile.<time>/) perf.data.<scenario>,
# report.<scenario>.txt and folded stacks (folded.<scenario>.txt: one line
# per stack, frames joined by ';', then the sample count; any flame graph
# tool reads them).  VGDHOST and ENGINE choose other builds to compare.
# With COST_ONLY=1 it only counts, per request, the worker's CPU time, system
# calls and context switches (figures that hold on a busy machine).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

SCENARIOS=${SCENARIOS:-"get getq post"}
DURATION=${DURATION:-8}
CONNS=${CONNS:-50}
OUT=${OUT:-/tmp/vgdhost-profile.$(date +%Y%m%d-%H%M%S)}
VGDHOST=${VGDHOST:-}
ENGINE=${ENGINE:-}
for b in nginx wrk perf taskset curl; do
  command -v "$b" >/dev/null || { echo "profile.sh: $b not found (apt-get install nginx wrk linux-perf)" >&2; exit 1; }
done
if [ -z "$VGDHOST" ] || [ -z "$ENGINE" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target vgdhost Varnguard
  VGDHOST=${VGDHOST:-$top/build/host/vgdhost}
  ENGINE=${ENGINE:-$top/build/engine/Varnguard.so}
fi
mkdir -p "$OUT"

. bench/lib.sh
bench_work vgdhost-profile-run

# The origin: nginx serving a 2 KB page as index.html and form.php (POST
# answered with the page too), as in the anchors harness.
mkdir -p "$work/www" "$work/root/log" "$work/tmp"
{ printf '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Anchor page</title></head><body>\n<h1>Welcome</h1>\n'
  for i in $(seq 1 28); do printf '<p>Paragraph %d of the benchmark page, plain text only.</p>\n' "$i"; done
  printf '</body></html>\n'; } | head -c 2048 > "$work/www/index.html"
cp "$work/www/index.html" "$work/www/form.php"
chmod 755 "$work"
chmod -R a+rX "$work/www"
origin_port=$(free_port)
cat > "$work/origin.conf" <<EOF
worker_processes 1;
pid $work/origin.pid;
error_log $work/origin.error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$origin_port;
    root $work/www;
    location ~ \.php\$ { default_type text/html; error_page 405 =200 \$uri; }
  }
}
EOF
taskset -c 0 nginx -p "$work" -e "$work/origin.error.log" -c "$work/origin.conf" -g 'daemon off;' &
pids+=($!)

# nginx as a bare reverse proxy beside it, for the same counts.
proxy_port=$(free_port)
sed -e "s/listen 127.0.0.1:$origin_port;/listen 127.0.0.1:$proxy_port;/" \
    -e "s#pid $work/origin.pid#pid $work/proxy.pid#" -e "s#origin.error.log#proxy.error.log#" \
    -e "s#root $work/www;#location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; }#" \
    -e "s#location ~ .*##" \
    -e "s#keepalive_requests 1000000;#keepalive_requests 1000000;\n  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; keepalive_requests 1000000; }#" \
    -e "s#tmp/\([a-z]*\);#tmp/proxy_\1;#" \
    "$work/origin.conf" > "$work/proxy.conf"
taskset -c 0 nginx -p "$work" -e "$work/proxy.error.log" -c "$work/proxy.conf" -g 'daemon off;' &
pids+=($!)

cp package/* "$work/root/"
cp "$ENGINE" "$work/root/Varnguard.so"
port=$(free_port)
VARNGUARD_HOME=$work/root VARNGUARD_EVENTLOG=$work/root/events.jsonl taskset -c 0 "$VGDHOST" \
  --threads 1 --control "$work/control.sock" --access-log - --listen "127.0.0.1:$port" \
  --upstream "http://127.0.0.1:$origin_port" --engine "$work/root/Varnguard.so" >/dev/null 2>"$work/vgdhost.err" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/index.html" && break
  sleep 0.1
done
status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: localhost' "http://127.0.0.1:$port/index.html")
[ "$status" = 200 ] || { echo "profile.sh: the page answers $status, not 200" >&2; exit 1; }
worker=$(pgrep -P "${pids[-1]}" | head -1)
nginx_worker=$(pgrep -P "${pids[-2]}" | head -1)
[ -n "$worker" ] || { cat "$work/vgdhost.err" >&2; echo "profile.sh: no worker" >&2; exit 1; }

cat > "$work/post.lua" <<'EOF'
local words = "lorem+ipsum+dolor+sit+amet+consectetur+adipiscing+elit+sed+do+eiusmod+tempor+incididunt+ut+labore+et+dolore+magna+aliqua+"
local body = "name=Jane+Doe&email=jane.doe%40example.com&phone=555-0100&subject=Order+question&newsletter=1&message="
while #body < 1024 do body = body .. words end
wrk.method = "POST"
wrk.body = string.sub(body, 1, 1024)
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
cat > "$work/get.lua" <<'EOF'
EOF
for f in get post; do
  sed -i '1i wrk.headers["Host"] = "localhost"\nwrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) anchors-bench"\nwrk.headers["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"\nwrk.headers["Accept-Language"] = "en-US,en;q=0.5"' "$work/$f.lua"
done

cost() {  # scenario lua url
  local sc=$1 lua=$2 url=$3 requests
  # The worker's CPU time, system calls and context switches per request,
  # counted without sampling over one whole wrk run: figures that hold on a
  # busy machine, where requests per second do not.
  perf stat -x, -e task-clock,raw_syscalls:sys_enter,context-switches -p "$worker" -o "$work/stat.$sc" \
    -- taskset -c 1 wrk -t1 -c"$CONNS" -d"${DURATION}s" -s "$work/$lua.lua" "$url" > "$work/wrk.$sc" 2>/dev/null
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.$sc")
  awk -F, -v n="$requests" '$3 ~ /task-clock/ { printf "   worker CPU per request: %.1f us\n", $1 * 1000 / n }
      $3 ~ /sys_enter|context-switches/ { printf "   %s per request: %.2f\n", $3, $1 / n }' "$work/stat.$sc"
}

for sc in $SCENARIOS; do
  case $sc in
    get) path=/index.html lua=get ;;
    getq) path='/form.php?id=123&page=2&sort=name' lua=get ;;
    post) path=/form.php lua=post ;;
    *) echo "profile.sh: unknown scenario $sc" >&2; exit 2 ;;
  esac
  url="http://127.0.0.1:$port$path"
  taskset -c 1 wrk -t1 -c"$CONNS" -d2s -s "$work/$lua.lua" "$url" >/dev/null   # warm up
  if [ "${COST_ONLY:-0}" = 1 ]; then
    echo "== $sc"
    cost "$sc" "$lua" "$url"
    proxy_url=${url/:$port\//:$proxy_port/}
    taskset -c 1 wrk -t1 -c"$CONNS" -d2s -s "$work/$lua.lua" "$proxy_url" >/dev/null
    echo "   nginx bare proxy:"
    worker=$nginx_worker cost "$sc-nginx" "$lua" "$proxy_url"
    continue
  fi
  taskset -c 1 wrk -t1 -c"$CONNS" -d"$((DURATION + 2))s" -s "$work/$lua.lua" "$url" > "$work/wrk.$sc" &
  load=$!
  sleep 1
  perf record -q -F 2999 -g -p "$worker" -o "$OUT/perf.data.$sc" -- sleep "$DURATION" 2>/dev/null
  wait "$load"
  echo "== $sc: $(grep -E 'Requests/sec' "$work/wrk.$sc") (under the profiler)"
  if grep -q 'Non-2xx' "$work/wrk.$sc"; then echo "profile.sh: $(grep Non-2xx "$work/wrk.$sc")" >&2; exit 1; fi
  cost "$sc" "$lua" "$url"
  # Which system calls, under a short traced load (tracing slows the worker;
  # the counts per request are what matter).
  taskset -c 1 wrk -t1 -c"$CONNS" -d4s -s "$work/$lua.lua" "$url" > "$work/wrk.$sc" &
  load=$!
  sleep 1
  perf trace -s -p "$worker" -o "$work/trace.$sc" -- sleep 2 2>/dev/null || true
  wait "$load"
  awk '$2 == ":" || $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ { calls[$1] += $2 } END {
      for (c in calls) printf "   %8d %s\n", calls[c], c }' "$work/trace.$sc" | sort -rn | head -12
  perf report -i "$OUT/perf.data.$sc" --no-children --stdio --percent-limit 0.7 -g none \
    --sort symbol 2>/dev/null | grep -v "^#" | sed -E "s/ {3,}-.*//" | grep -v "^$" > "$OUT/report.$sc.txt"
  perf report -i "$OUT/perf.data.$sc" --children --stdio --percent-limit 3 -g none \
    --sort symbol 2>/dev/null | grep -v "^#" | sed -E "s/ {3,}-.*//" | grep -v "^$" > "$OUT/children.$sc.txt"
  perf script -i "$OUT/perf.data.$sc" -F ip,sym 2>/dev/null | awk '
    /^$/ { if (n) { s = st[n]; for (i = n - 1; i >= 1; i--) s = s ";" st[i]; c[s]++ } n = 0; next }
    { $1 = ""; sub(/^ /, ""); st[++n] = $0 }
    END { for (s in c) print s, c[s] }' > "$OUT/folded.$sc.txt"
  echo "-- own time"; head -25 "$OUT/report.$sc.txt"
  echo "-- with callees"; head -30 "$OUT/children.$sc.txt"
done
echo "profiles in $OUT"
