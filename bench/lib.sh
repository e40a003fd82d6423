# What the bench scripts that run vgdhost in front of an application share:
# a work folder removed on exit together with every process they started, a
# free port on 127.0.0.1, and the application.  Sourced from the tree's top.

# Makes $work, a folder of its own named after $1, and arranges that on exit
# every process in $pids is stopped and the folder removed.
bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the application on a free port, set in $app_port: a threaded
# HTTP/1.1 server that answers every GET with a page naming its path, every
# POST with "upstream-ok LENGTH MD5" of the body it read whole, and keeps its
# connections alive.  Each request target it sees is written to the file $1
# (when given), so that refused requests can be shown never to arrive.
start_app() {
  app_port=$(free_port)
  cat > "$work/app.py" <<'PY'
import hashlib, socketserver, sys
from http.server import BaseHTTPRequestHandler

seen = open(sys.argv[2], "a", buffering=1)

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        seen.write(self.path + "\n")
        self.answer(b"<html><body>upstream-ok " + self.path.encode("latin-1") + b"</body></html>")
    def do_POST(self):
        seen.write(self.path + "\n")
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.md5()
        got = 0
        while left:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                return
            digest.update(piece)
            got += len(piece)
            left -= len(piece)
        self.answer(("upstream-ok %d %s" % (got, digest.hexdigest())).encode())
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
  python3 "$work/app.py" "$app_port" "${1:-/dev/null}" &
  pids+=($!)
}
