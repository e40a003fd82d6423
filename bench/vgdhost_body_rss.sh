#!/usr/bin/env bash
# Memory of a vgdhost worker while many clients post large bodies at once:
# CONNS connections (100) each post BODY_MB MiB (8) to an application behind
# vgdhost, their bodies sent side by side in 64 KiB pieces so all of them are
# under way together.  Prints the worker's resident memory before, its peak
# (VmHWM) and what it holds once every connection has closed, with the time
# the round took; every body must reach the application whole.
#
#   bench/vgdhost_body_rss.sh                      the vgdhost of build/
#   VGDHOST=/path/to/vgdhost bench/vgdhost_body_rss.sh   another build, to compare
#
# Knobs: CONNS, BODY_MB, ROUNDS (1: rounds one after another, the RSS after
# each), VGDHOST_THREADS (1), and metabase attributes through BODY_BUFFER
# (VgdBodyBufferBytes) and BODY_TOTAL (VgdBodyMemoryTotal) when set.
# Everything runs on 127.0.0.1; spool files go to a folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

CONNS=${CONNS:-100}
BODY_MB=${BODY_MB:-8}
ROUNDS=${ROUNDS:-1}
VGDHOST=${VGDHOST:-}
if [ -z "$VGDHOST" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target vgdhost
  VGDHOST=$top/build/host/vgdhost
fi

. bench/lib.sh
bench_work vgdhost-body-rss
mkdir -p "$work/spool"
start_app

# The metabase: one site in front of the application, bodies up to the size
# posted.
port=$(free_port)
limit=$((BODY_MB * 1024 * 1024 + 1))
extra=""
[ -n "${BODY_BUFFER:-}" ] && extra+=" VgdBodyBufferBytes=\"$BODY_BUFFER\""
[ -n "${BODY_TOTAL:-}" ] && extra+=" VgdBodyMemoryTotal=\"$BODY_TOTAL\""
cat > "$work/MetaBase.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<configuration>
<MBProperty>
<IIsWebService Location="/LM/W3SVC" MaxRequestEntityAllowed="$limit" VgdBodySpoolFolder="$work/spool"$extra/>
<IIsWebServer Location="/LM/W3SVC/1" ServerBindings="127.0.0.1:$port:"/>
<IIsWebVirtualDir Location="/LM/W3SVC/1/ROOT" VgdUpstream="http://127.0.0.1:$app_port"/>
</MBProperty>
</configuration>
XML
"$VGDHOST" --metabase "$work/MetaBase.xml" --threads "${VGDHOST_THREADS:-1}" \
  --control "$work/control.sock" --access-log - >"$work/vgdhost.out" 2>&1 &
supervisor=$!
pids+=($supervisor)

worker=""
for _ in $(seq 100); do
  worker=$(pgrep -P "$supervisor" | head -1 || true)
  if [ -n "$worker" ] && curl -s -o /dev/null "http://127.0.0.1:$port/"; then break; fi
  sleep 0.1
done
[ -n "$worker" ] || { cat "$work/vgdhost.out"; echo "vgdhost did not start" >&2; exit 1; }

rss() { awk -v key="$1:" '$1 == key { print int($2 / 1024) }' "/proc/$worker/status"; }

# The clients: every connection sends its head, then the bodies go out side
# by side, a piece for each connection in turn; then the answers are read.
cat > "$work/post.py" <<'PY'
import hashlib, socket, sys, time
port, conns, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
piece = bytes(range(256)) * 256  # 64 KiB
body_md5 = hashlib.md5()
for at in range(0, size, len(piece)):
    body_md5.update(piece[: min(len(piece), size - at)])
expected = ("upstream-ok %d %s" % (size, body_md5.hexdigest())).encode()
start = time.monotonic()
socks = []
for i in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /upload/%d HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % (i, size))
    socks.append(s)
for at in range(0, size, len(piece)):
    for s in socks:
        s.sendall(piece[: min(len(piece), size - at)])
bad = 0
for s in socks:
    data = b""
    while len(data) < 4096:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                break
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    if not (data.startswith(b"HTTP/1.1 200") and data.endswith(expected)):
        bad += 1
    s.close()
print("%.2f %d" % (time.monotonic() - start, bad))
PY

echo "vgdhost: $VGDHOST"
echo "$CONNS connections, each posting $BODY_MB MiB at once"
echo "worker RSS before: $(rss VmRSS) MiB"
for round in $(seq "$ROUNDS"); do
  read -r seconds bad < <(python3 "$work/post.py" "$port" "$CONNS" "$((BODY_MB * 1024 * 1024))")
  sleep 1
  echo "round $round: ${seconds}s, $bad bodies not received whole; worker RSS after: $(rss VmRSS) MiB"
done
echo "worker RSS peak: $(rss VmHWM) MiB"
echo "spool files left: $(find "$work/spool" -type f | wc -l)"
