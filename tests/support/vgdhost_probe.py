"""What the package and README tests share to run a vgdhost they did not
build themselves (unpacked from the package, or installed into a temporary
folder) and to probe it on 127.0.0.1: checks that are counted, an
application that says what it was asked, the wait for the server's
readiness, and the URL/SQL attack that must get the block page.

    sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
    from vgdhost_probe import check, failures, ...
"""
import http.server
import re
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

# Every failed check, in order; a test ends with 1 when there is one.
failures = []

# A URL with a SQL injection in its query, and a text of the block page the
# package's rules answer it with.
URL_SQL_ATTACK = "/news.asp?id=1%20union%20select%20name,pass%20from%20users"
URL_BLOCK_TEXT = "本页含有特定URL语句".encode("gbk")


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class App(http.server.BaseHTTPRequestHandler):
    """The application behind vgdhost: answers every GET with
    "application page PATH" and records each path in `seen`."""
    seen = []

    def do_GET(self):
        App.seen.append(self.path)
        body = ("application page " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_app():
    """The application on a free port of 127.0.0.1, served by a daemon
    thread; its server_address names the port, shutdown() stops it."""
    app = http.server.ThreadingHTTPServer(("127.0.0.1", 0), App)
    threading.Thread(target=app.serve_forever, daemon=True).start()
    return app


def get(port, target):
    """GET http://127.0.0.1:PORT/TARGET: (status, body); an error answer is
    returned like any other, a connection that fails as (its text, b"")."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, target), timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return str(e), b""


def start_vgdhost(args, env):
    """vgdhost in the background, its output on a pipe: (process, port,
    output so far) once it says it is ready, with the port it said it
    listens on.  A server that is not ready within a minute is killed and
    (None, None, output) returned."""
    process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, text=True, errors="replace")
    port, output, deadline = None, "", time.time() + 60
    while time.time() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        output += line
        found = re.search(r"listening on [\d.]+:(\d+)", line)
        if found:
            port = int(found.group(1))
        if "vgdhost: ready" in line:
            return process, port, output
    process.kill()
    process.wait()
    return None, None, output


def check_url_sql_blocked(port):
    status, body = get(port, URL_SQL_ATTACK)
    return check(URL_BLOCK_TEXT in body, "a URL/SQL attack gets the block page (%s)" % status)
