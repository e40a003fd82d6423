#!/usr/bin/env bash
# Soak test: vgdhost with the engine and the package's rules under mixed
# traffic for a stated time, with a reset every few seconds.  Everything runs
# on 127.0.0.1.
#
#   bench/soak.sh                  5 minutes, a reset every 5 seconds
#   DURATION=1800 bench/soak.sh    half an hour
#
# Traffic, all at once: keep-alive clients asking for a static page and a
# script page with a query (benign), a client sending SQL injection in the
# query (must be refused and never reach the application), a client posting
# 2 MiB bodies (each must reach the application whole), and slow clients that
# send their heads a few bytes at a time.  A benign request is lost when it
# gets no answer or a wrong one; a keep-alive connection that a retiring
# worker closes before a new request is not a loss (HTTP lets a client retry
# then), and such retries are counted apart.
#
# Reported: requests by kind, losses, wrong answers, and at the start and the
# end the resident memory and open descriptors of the supervisor and of the
# current worker, the number of workers, and files left in the spool folder.
# The run fails when a request was lost or answered wrongly, when old workers
# pile up, or when descriptors grew by more than SLACK_FDS (16).
#
# Knobs: DURATION (300), RESET_EVERY (5; 0 for no reset, so that one worker
# serves the whole run), BENIGN_CLIENTS (4), SLOW_CLIENTS (4),
# VGDHOST_THREADS (2), VGDHOST (a vgdhost to use instead of build/'s).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

DURATION=${DURATION:-300}
RESET_EVERY=${RESET_EVERY:-5}
BENIGN_CLIENTS=${BENIGN_CLIENTS:-4}
SLOW_CLIENTS=${SLOW_CLIENTS:-4}
SLACK_FDS=${SLACK_FDS:-16}
VGDHOST=${VGDHOST:-}
if [ -z "$VGDHOST" ]; then
  scripts/bootstrap
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target vgdhost Varnguard
  VGDHOST=$top/build/host/vgdhost
  engine=$top/build/engine/Varnguard.so
else
  engine=${ENGINE:?ENGINE=/path/to/Varnguard.so is needed with VGDHOST}
fi

. bench/lib.sh
bench_work vgdhost-soak

root=$work/root
mkdir -p "$root/log" "$work/spool"
cp package/* "$root/"
cp "$engine" "$root/Varnguard.so"

start_app "$work/seen.txt"

port=$(free_port)
TMPDIR=$work/spool VARNGUARD_HOME=$root VARNGUARD_EVENTLOG=$work/events.jsonl \
  VGDHOST_CONTROL=$work/control.sock \
  "$VGDHOST" --threads "${VGDHOST_THREADS:-2}" --access-log - --listen "127.0.0.1:$port" \
  --upstream "http://127.0.0.1:$app_port" --engine "$root/Varnguard.so" >"$work/vgdhost.out" 2>&1 &
supervisor=$!
pids+=($supervisor)
for _ in $(seq 600); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$supervisor" 2>/dev/null || { cat "$work/vgdhost.out"; exit 1; }
  sleep 0.1
done

cat > "$work/soak.py" <<'PY'
import hashlib, http.client, os, socket, subprocess, sys, threading, time

port, supervisor, duration, reset_every = (int(sys.argv[1]), int(sys.argv[2]),
                                           float(sys.argv[3]), float(sys.argv[4]))
vgdhost, control, spool = sys.argv[5], sys.argv[6], sys.argv[7]
benign_clients, slow_clients = int(sys.argv[8]), int(sys.argv[9])
deadline = time.monotonic() + duration
lock = threading.Lock()
counts = {}
problems = []

def count(key, n=1):
    with lock:
        counts[key] = counts.get(key, 0) + n

def problem(text):
    with lock:
        if len(problems) < 20:
            problems.append(text)
    count("wrong or lost")

def workers():
    out = subprocess.run(["pgrep", "-P", str(supervisor)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]

def status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024
    except OSError:
        return -1
    return -1

def fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1

def sample():
    ws = workers()
    newest = max(ws) if ws else 0
    return {"supervisor RSS MiB": status(supervisor, "VmRSS"), "supervisor fds": fds(supervisor),
            "workers": len(ws), "worker RSS MiB": status(newest, "VmRSS"),
            "worker fds": fds(newest), "spool files": len(os.listdir(spool))}

class Client:
    """One keep-alive connection; a request on a reused connection that the
    server closed before answering is sent again on a new one."""
    def __init__(self):
        self.conn = None
    def request(self, method, target, body=None):
        for attempt in (0, 1):
            fresh = self.conn is None
            if fresh:
                self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                self.conn.request(method, target, body=body, headers={"Host": "localhost"})
                response = self.conn.getresponse()
                data = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return response.status, data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                self.conn.close()
                self.conn = None
                if fresh or attempt:
                    raise
                count("keep-alive closes retried")
        raise AssertionError("unreachable")

def benign(n):
    client, i = Client(), 0
    while time.monotonic() < deadline:
        i += 1
        target = "/index.html" if i % 2 else "/form.php?id=%d&page=2&sort=name" % i
        try:
            st, data = client.request("GET", target)
            if st == 200 and b"upstream-ok " + target.encode() in data:
                count("benign served")
            else:
                problem("benign %s: %d %r" % (target, st, data[:80]))
        except Exception as e:
            problem("benign %s: %r" % (target, e))

def blocked():
    client, i = Client(), 0
    while time.monotonic() < deadline:
        i += 1
        target = "/form.php?id=%d%%20union%%20select%%20password%%20from%%20users" % i
        try:
            st, data = client.request("GET", target)
            if b"upstream-ok" in data:
                problem("attack reached the application: " + target)
            else:
                count("attacks refused")
        except Exception as e:
            problem("attack %s: %r" % (target, e))
        time.sleep(0.01)

def posts():
    body = bytes(range(256)) * (8 * 1024)  # 2 MiB
    want = ("upstream-ok %d %s" % (len(body), hashlib.md5(body).hexdigest())).encode()
    client = Client()
    while time.monotonic() < deadline:
        try:
            st, data = client.request("POST", "/upload.php", body)
            if st == 200 and data == want:
                count("large posts served")
            else:
                problem("post: %d %r" % (st, data[:80]))
        except Exception as e:
            problem("post: %r" % (e,))

def slow():
    head = b"GET /slow.html HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\n\r\n"
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            for at in range(0, len(head), 8):
                s.sendall(head[at:at + 8])
                time.sleep(0.05)
            data = b""
            while b"upstream-ok" not in data:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
            s.close()
            if b"upstream-ok /slow.html" in data:
                count("slow clients served")
            else:
                problem("slow client: %r" % data[:80])
        except Exception as e:
            problem("slow client: %r" % (e,))

def resets():
    while reset_every > 0 and time.monotonic() < deadline - reset_every:
        time.sleep(reset_every)
        r = subprocess.run([vgdhost, "reset", "--control", control], capture_output=True, text=True)
        if r.returncode == 0:
            count("resets")
        else:
            problem("reset: " + (r.stdout + r.stderr).strip())

start = sample()
threads = [threading.Thread(target=benign, args=(i,)) for i in range(benign_clients)]
threads += [threading.Thread(target=blocked), threading.Thread(target=posts),
            threading.Thread(target=resets)]
threads += [threading.Thread(target=slow) for _ in range(slow_clients)]
began = time.monotonic()
for t in threads:
    t.start()
while any(t.is_alive() for t in threads):
    time.sleep(10)
    s = sample()
    print("%5.0fs  workers %d  worker RSS %d MiB  worker fds %d  supervisor RSS %d MiB  fds %d" %
          (time.monotonic() - began, s["workers"], s["worker RSS MiB"], s["worker fds"],
           s["supervisor RSS MiB"], s["supervisor fds"]), flush=True)
for t in threads:
    t.join()
time.sleep(max(3.0, reset_every))  # the last retired worker leaves
end = sample()

print("\nran %.0f s with %s" % (time.monotonic() - began, "a reset every %.0f s" % reset_every
                                 if reset_every > 0 else "no reset"))
for key in sorted(counts):
    print("  %-26s %d" % (key, counts[key]))
print("  %-26s %8s %8s" % ("", "start", "end"))
for key in start:
    print("  %-26s %8d %8d" % (key, start[key], end[key]))
for text in problems:
    print("  problem: " + text)
failed = counts.get("wrong or lost", 0) > 0
if end["workers"] > 1:
    print("old workers did not leave"); failed = True
if end["worker fds"] > start["worker fds"] + int(os.environ.get("SLACK_FDS", "16")):
    print("the worker's descriptors grew"); failed = True
if end["spool files"]:
    print("spool files were left"); failed = True
sys.exit(1 if failed else 0)
PY

echo "soak: $DURATION s on 127.0.0.1:$port, reset every $RESET_EVERY s ($VGDHOST)"
status=0
SLACK_FDS=$SLACK_FDS python3 "$work/soak.py" "$port" "$supervisor" "$DURATION" "$RESET_EVERY" \
  "$VGDHOST" "$work/control.sock" "$work/spool" "$BENIGN_CLIENTS" "$SLOW_CLIENTS" || status=$?
seen_attacks=$(grep -ci 'union' "$work/seen.txt" || true)
echo "  attacks seen by the application: $seen_attacks"
[ "$seen_attacks" -eq 0 ] || status=1
exit $status
