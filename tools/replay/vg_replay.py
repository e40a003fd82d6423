#!/usr/bin/env python3
"""Replays attack and benign requests through a real vgdhost with the engine
and the package's rules, and prints detection and false positives per class
and per input location.

    tools/replay/vg_replay.py --build build             # everything
    tools/replay/vg_replay.py --build build --quick     # a bounded sample

Set-up: a temporary install root with the package's files, a small upstream
application (answers every request with a marker), and vgdhost with the
engine as filter and wildcard extension in front of it; every request goes
upstream, as through a proxy.  A request counts as blocked when the answer
does not carry the upstream's marker (a block page, or a connection the
engine ended).

Attack data: the public payload lists of ../shared/corpus/payloads (when
present; --corpus names another folder) and the cases of cases/attacks.
Each payload line is placed, as its whole value, into each input location
in each encoding:
  args       GET /app?q=<payload>: percent-encoded once (url), twice (double),
             and with %uXXXX for every character but letters and digits (iis)
  form       POST urlencoded field: url, double
  json       POST application/json value: JSON-escaped (raw), \\u-escaped (unicode)
  multipart  POST multipart/form-data field, raw
  cookie     Cookie value, percent-encoded
  header     User-Agent, raw (line ends made blanks)
  path       traversal payloads also as the URL path
Placeholders: {FILE} becomes etc/passwd, the section sign and lines with
other placeholders are skipped; lines that are only an event-handler name
(xss-event-handlers.txt) become <b NAME=alert(1)>.  Our own cases:
cases/attacks/*.txt (webshell, command, spam as form/json/multipart values;
scanner-ua.txt as User-Agent; probe-paths.txt as paths; webshell-files.txt as
uploads "name<TAB>content"; evasion.txt as "class<TAB>payload").

Benign data: cases/benign (searches, forum posts in UTF-8 and GBK, rich text,
code, JSON calls, escaped mentions of attacks) and generated requests
(data-table queries, CORS preflights, uploads of images and documents), all
with a browser's headers and cookies.

Exit status: 0, or 1 when --min-detection or --max-false-positives is not met,
2 on a set-up failure.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
MARKER = b"UPSTREAM-OK-7f3a"

BROWSER_UA = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36")
BROWSER_HEADERS = [
    ("User-Agent", BROWSER_UA),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"),
    ("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"),
    ("Referer", "https://www.example.com/forum/thread?id=42&page=3"),
    ("Cookie", "PHPSESSID=9k2l3m4n5o6p7q8r9s0t; Hm_lvt_abc123=1700000000,1700000100; "
               "_ga=GA1.2.123456789.1700000000; lang=zh-CN"),
]


# ---------------------------------------------------------------- upstream

class Upstream(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = MARKER + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_HEAD = do_OPTIONS = do_DELETE = do_PATCH = _answer

    def log_message(self, *args):
        pass


# ---------------------------------------------------------------- vgdhost

class Host:
    def __init__(self, build, package, work):
        self.work = work
        self.root = os.path.join(work, "root")
        os.makedirs(os.path.join(self.root, "log"))
        for name in os.listdir(package):
            shutil.copy(os.path.join(package, name), self.root)
        www = os.path.join(work, "www")
        os.makedirs(www)
        self.upstream = ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        self.upstream.daemon_threads = True
        threading.Thread(target=self.upstream.serve_forever, daemon=True).start()
        up = "http://127.0.0.1:%d" % self.upstream.server_address[1]
        engine = os.path.join(build, "engine", "Varnguard.so")
        metabase = os.path.join(work, "MetaBase.xml")
        with open(metabase, "w") as f:
            f.write(
                '<?xml version="1.0" encoding="UTF-8"?>\n<configuration>\n<MBProperty>\n'
                '<IIsWebService Location="/LM/W3SVC" ScriptMaps="*,%s,0"\n'
                ' WebSvcExtRestrictionList="0,*.so\n1,%s,1,Varnguard,Varnguard"/>\n'
                '<IIsFilters Location="/LM/W3SVC/Filters" FilterLoadOrder="Varnguard"/>\n'
                '<IIsFilter Location="/LM/W3SVC/Filters/Varnguard" FilterPath="%s"/>\n'
                '<IIsWebServer Location="/LM/W3SVC/1" ServerBindings="127.0.0.1:0:"/>\n'
                '<IIsWebVirtualDir Location="/LM/W3SVC/1/ROOT" Path="%s" VgdUpstream="%s"/>\n'
                '</MBProperty>\n</configuration>\n' % (engine, engine, engine, www, up))
        env = dict(os.environ, VARNGUARD_HOME=self.root,
                   VARNGUARD_EVENTLOG=os.path.join(work, "events.jsonl"),
                   VGDHOST_CONTROL=os.path.join(work, "vgdhost.sock"))
        self.proc = subprocess.Popen(
            [os.path.join(build, "host", "vgdhost"), "--metabase", metabase, "--threads", "2",
             "--access-log", "-"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.port = None
        deadline = time.time() + 120
        lines = []
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
            if "ready" in line:
                break
        if not self.port:
            self.stop()
            raise RuntimeError("vgdhost did not start:\n" + "".join(lines))
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.upstream.shutdown()


def send(port, method, target, headers, body=b"", timeout=20):
    """One request on a fresh connection; True when the upstream answered."""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
    out = head.encode("latin-1")
    for name, value in headers:
        if isinstance(value, str):
            value = value.encode("utf-8")
        out += name.encode() + b": " + value.replace(b"\r", b" ").replace(b"\n", b" ") + b"\r\n"
    if body or method in ("POST", "PUT"):
        out += b"Content-Length: %d\r\n" % len(body)
    out += b"Connection: close\r\n\r\n" + body
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(out)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    return MARKER in data


# ---------------------------------------------------------------- encodings

def pct(data, safe=""):
    return urllib.parse.quote_from_bytes(data, safe=safe)


def iis(data):
    text = data.decode("utf-8", "surrogateescape")
    out = []
    for ch in text:
        if ch.isalnum() and ord(ch) < 128:
            out.append(ch)
        elif 0xDC80 <= ord(ch) <= 0xDCFF:
            out.append("%%%02X" % (ord(ch) - 0xDC00))
        elif ord(ch) > 0xFFFF:
            out.append(pct(ch.encode("utf-8")))
        else:
            out.append("%%u%04X" % ord(ch))
    return "".join(out)


def json_unicode(data):
    text = data.decode("utf-8", "replace")
    return "".join(c if c.isalnum() and ord(c) < 128 else "\\u%04x" % ord(c)
                   if ord(c) <= 0xFFFF else c for c in text)


def multipart(fields, files=()):
    boundary = "----vgreplay%08x" % random.getrandbits(32)
    body = b""
    for name, value in fields:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (boundary, name)).encode()
        body += value + b"\r\n"
    for name, filename, ctype, content in files:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                 "Content-Type: %s\r\n\r\n" % (boundary, name, filename, ctype)).encode("utf-8")
        body += content + b"\r\n"
    body += ("--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


def without(headers, name):
    return [(n, v) for n, v in headers if n.lower() != name.lower()]


def placements(payload, with_path=False):
    """(location, encoding, method, target, headers, body) for one payload."""
    h = list(BROWSER_HEADERS)
    form = lambda v: h + [("Content-Type", "application/x-www-form-urlencoded")]
    yield ("args", "url", "GET", "/app/list?page=1&q=" + pct(payload), h, b"")
    yield ("args", "double", "GET", "/app/list?q=" + pct(pct(payload).encode()), h, b"")
    yield ("args", "iis", "GET", "/app/list?q=" + iis(payload), h, b"")
    yield ("form", "url", "POST", "/app/save", form(0), b"title=hello&content=" + pct(payload).encode())
    yield ("form", "double", "POST", "/app/save", form(0), b"content=" + pct(pct(payload).encode()).encode())
    raw = json.dumps({"user": {"name": payload.decode("utf-8", "replace")}, "n": 1}, ensure_ascii=False)
    yield ("json", "raw", "POST", "/api/users", h + [("Content-Type", "application/json")], raw.encode("utf-8"))
    uni = '{"user":{"name":"%s"},"n":1}' % json_unicode(payload)
    yield ("json", "unicode", "POST", "/api/users", h + [("Content-Type", "application/json")], uni.encode())
    body, ctype = multipart([("title", b"hello"), ("content", payload)])
    yield ("multipart", "raw", "POST", "/app/upload", h + [("Content-Type", ctype)], body)
    cookie = "PHPSESSID=9k2l3m4n5o6p7q8r9s0t; pref=" + pct(payload)
    yield ("cookie", "url", "GET", "/app/home", without(h, "Cookie") + [("Cookie", cookie)], b"")
    yield ("header", "raw", "GET", "/app/home", without(h, "User-Agent") + [("User-Agent", payload)], b"")
    if with_path:
        target = payload.decode("utf-8", "replace")
        if not target.startswith("/"):
            target = "/app/" + target
        target = "".join(c if 0x20 < ord(c) < 0x7F else pct(c.encode()) for c in target)
        yield ("path", "raw", "GET", target, h, b"")


# ---------------------------------------------------------------- data

def unescape(line):
    out = line.replace("\\n", "\n").replace("\\t", "\t").replace("\\r", "\r")
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), out)


def to_bytes(text):
    # \xHH escapes stand for single bytes.
    return text.encode("utf-8", "surrogateescape") if not any(0x80 <= ord(c) <= 0xFF for c in text) \
        else b"".join(bytes([ord(c)]) if 0x80 <= ord(c) <= 0xFF else c.encode("utf-8") for c in text)


def corpus_class(name):
    for prefix, cls in (("sqli", "sqli"), ("xss", "xss"), ("traversal", "traversal"),
                        ("lfi", "traversal"), ("cmdi", "command"), ("ssti", "ssti")):
        if name.startswith(prefix):
            return cls
    return None


def attack_cases(corpus, quick):
    """(class, source, payload bytes, kind) where kind picks the placements."""
    cases = []
    if corpus and os.path.isdir(corpus):
        for name in sorted(os.listdir(corpus)):
            cls = corpus_class(name)
            if not cls or not name.endswith(".txt"):
                continue
            with open(os.path.join(corpus, name), encoding="utf-8", errors="surrogateescape") as f:
                lines = [l.rstrip("\r\n") for l in f]
            seen = set()
            for line in lines:
                line = line.replace("{FILE}", "etc/passwd")
                if not line.strip() or "§" in line or re.search(r"\{[A-Z_]+\}", line) or line in seen:
                    continue
                seen.add(line)
                if name == "xss-event-handlers.txt" and re.fullmatch(r"on\w+", line.strip(), re.I):
                    line = "<b %s=alert(1)>" % line.strip()
                cases.append((cls, name, line.encode("utf-8", "surrogateescape"), "value"))
    own = os.path.join(HERE, "cases", "attacks")
    for name, cls, kind in (("webshell.txt", "webshell", "body"), ("command.txt", "command", "value"),
                            ("spam.txt", "spam", "body"), ("scanner-ua.txt", "scanner", "ua"),
                            ("probe-paths.txt", "scanner", "path"),
                            ("webshell-files.txt", "webshell", "file")):
        with open(os.path.join(own, name), encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line:
                    cases.append((cls, "own/" + name, to_bytes(unescape(line)), kind))
    with open(os.path.join(own, "evasion.txt"), encoding="utf-8") as f:
        for line in f:
            cls, _, payload = line.rstrip("\n").partition("\t")
            if payload:
                cases.append((cls, "own/evasion.txt", payload.encode("utf-8"), "value"))
    if quick:
        rng = random.Random(7)
        cases = [c for c in cases if c[1].startswith("own/") or rng.random() < 0.08]
    return cases


def attack_requests(cases):
    for case in cases:
        for req in attack_requests_of(case):
            yield req + (case[2],)


def attack_requests_of(case):
    cls, source, payload, kind = case
    if True:
        if kind == "value":
            for p in placements(payload, with_path=cls == "traversal"):
                yield (cls, source) + p
        elif kind == "body":
            for p in placements(payload):
                if p[0] in ("form", "json", "multipart"):
                    yield (cls, source) + p
            # a spam post in GBK, as a GBK page posts it
            if cls == "spam":
                try:
                    gbk = payload.decode("utf-8").encode("gbk")
                    h = BROWSER_HEADERS + [("Content-Type", "application/x-www-form-urlencoded")]
                    yield (cls, source, "form", "gbk", "POST", "/bbs/post", h,
                           b"content=" + pct(gbk).encode())
                except UnicodeError:
                    pass
        elif kind == "ua":
            h = without(BROWSER_HEADERS, "User-Agent") + [("User-Agent", payload)]
            yield (cls, source, "header", "raw", "GET", "/app/home", h, b"")
        elif kind == "path":
            yield (cls, source, "path", "raw", "GET", payload.decode(), BROWSER_HEADERS, b"")
        elif kind == "file":
            filename, _, content = payload.partition(b"\t")
            body, ctype = multipart([("title", b"my upload")],
                                    [("file", filename.decode("utf-8"), "application/octet-stream", content)])
            yield (cls, source, "multipart", "file", "POST", "/app/upload",
                   BROWSER_HEADERS + [("Content-Type", ctype)], body)


def benign_requests():
    bdir = os.path.join(HERE, "cases", "benign")

    def lines(name):
        with open(os.path.join(bdir, name), encoding="utf-8") as f:
            return [unescape(l.rstrip("\n")) for l in f if l.strip()]

    h = BROWSER_HEADERS
    form = h + [("Content-Type", "application/x-www-form-urlencoded")]
    out = []
    for q in lines("search_en.txt") + lines("search_zh.txt"):
        out.append(("search", "args", "GET", "/search?q=" + pct(q.encode()) + "&page=1", h, b""))
    for q in lines("search_zh.txt"):
        out.append(("search-gbk", "args", "GET", "/search.asp?kw=" + pct(q.encode("gbk")), h, b""))
    for post in lines("forum_zh.txt"):
        out.append(("forum-utf8", "form", "POST", "/bbs/post.php", form,
                    b"subject=" + pct("讨论".encode()).encode() + b"&content=" + pct(post.encode()).encode()))
        out.append(("forum-gbk", "form", "POST", "/bbs/post.asp", form,
                    b"subject=" + pct("讨论".encode("gbk")).encode() + b"&content=" + pct(post.encode("gbk")).encode()))
    for post in lines("forum_en.txt"):
        out.append(("forum-en", "form", "POST", "/guestbook", form,
                    b"name=John+Smith&email=john%40example.com&message=" + pct(post.encode()).encode()))
    for html in lines("richtext.txt") + lines("escaped.txt"):
        out.append(("richtext", "form", "POST", "/admin/article/save", form,
                    b"title=News&body=" + pct(html.encode()).encode()))
        body, ctype = multipart([("title", b"News"), ("content", html.encode())])
        out.append(("richtext", "multipart", "POST", "/admin/article/save", h + [("Content-Type", ctype)], body))
    for code in lines("code.txt"):
        out.append(("code", "form", "POST", "/snippets", form, b"lang=text&code=" + pct(code.encode()).encode()))
        out.append(("code", "json", "POST", "/api/snippets", h + [("Content-Type", "application/json")],
                    json.dumps({"code": code}).encode()))
    for doc in lines("json_api.txt"):
        out.append(("json-api", "json", "POST", "/api/v1/resource", h + [("Content-Type", "application/json")],
                    doc.encode()))
    # Data tables: server-side processing queries with sort and search keys.
    # (a path and query longer than the package's urllen, 1024, are refused
    # by the URL-length check whatever they hold)
    for cols in (2, 3, 4):
        params = [("draw", "3")]
        for i in range(cols):
            params += [("columns[%d][data]" % i, ["id", "name", "email", "created_at", "status",
                                                  "amount", "city", "phone"][i]),
                       ("columns[%d][searchable]" % i, "true"), ("columns[%d][orderable]" % i, "true"),
                       ("columns[%d][search][value]" % i, ""), ("columns[%d][search][regex]" % i, "false")]
        params += [("order[0][column]", "1"), ("order[0][dir]", "desc"), ("start", "20"),
                   ("length", "10"), ("search[value]", "zhang san"), ("search[regex]", "false"),
                   ("_", "1700000000123")]
        out.append(("datatable", "args", "GET", "/admin/users/data?" + urllib.parse.urlencode(params), h, b""))
    for sort in ("name asc", "created_at desc", "-price", "price,desc"):
        out.append(("datatable", "args", "GET",
                    "/api/products?sort=" + pct(sort.encode()) + "&filter[category]=books&page[size]=50", h, b""))
    # CORS preflights and API calls from another origin.
    # (the package allows GET, POST, HEAD and OPTIONS)
    for method in ("POST", "PUT", "DELETE"):
        pre = h + [("Origin", "https://app.example.com"), ("Access-Control-Request-Method", method),
                   ("Access-Control-Request-Headers", "content-type,authorization,x-requested-with")]
        out.append(("cors", "header", "OPTIONS", "/api/v1/orders", pre, b""))
    out.append(("cors", "header", "GET", "/api/v1/orders?status=open",
                h + [("Origin", "https://app.example.com"), ("Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.abc"),
                     ("X-Requested-With", "XMLHttpRequest")], b""))
    # Uploads of images and documents.
    rng = random.Random(11)
    blobs = [
        ("photo.jpg", "image/jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(rng.getrandbits(8) for _ in range(30000))),
        ("shot.png", "image/png", b"\x89PNG\r\n\x1a\n" + bytes(rng.getrandbits(8) for _ in range(30000))),
        ("anim.gif", "image/gif", b"GIF89a" + bytes(rng.getrandbits(8) for _ in range(20000))),
        ("report.pdf", "application/pdf", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
         b"<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" + bytes(rng.getrandbits(8) for _ in range(30000))),
        ("notes.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         b"PK\x03\x04\x14\x00\x06\x00" + bytes(rng.getrandbits(8) for _ in range(30000))),
        ("data.csv", "text/csv", "name,email,city\n张三,zs@example.com,北京\nTom,tom@example.com,London\n".encode()),
        ("readme.txt", "text/plain", b"Install: run setup.exe and follow the steps.\n"),
        ("头像.jpg", "image/jpeg", b"\xff\xd8\xff\xe1" + bytes(rng.getrandbits(8) for _ in range(10000))),
    ]
    for filename, ctype, content in blobs:
        body, mtype = multipart([("title", "我的文件".encode())], [("file", filename, ctype, content)])
        out.append(("upload", "multipart", "POST", "/app/upload", h + [("Content-Type", mtype)], body))
    # Plain pages with ordinary queries.
    for target in ("/", "/index.php?id=42", "/news.asp?id=7&page=2", "/api/v1/users/42/orders?limit=20&offset=40",
                   "/products?color=red&size=M&price_min=10&price_max=50", "/article/2024/05/hello-world",
                   "/index.php/article/view/12", "/static/app.js?v=1.2.3", "/login?next=%2Fadmin%2Fdashboard",
                   "/redirect?url=https%3A%2F%2Fwww.example.com%2Fpage%3Fa%3D1"):
        out.append(("page", "args", "GET", target, h, b""))
    return out


# ---------------------------------------------------------------- report

def rate(n, d):
    return "%6.1f%%" % (100.0 * n / d) if d else "     -"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"), help="build folder (default: build)")
    parser.add_argument("--package", default=os.path.join(TOP, "package"), help="package folder")
    parser.add_argument("--corpus", default=os.path.join(TOP, "..", "shared", "corpus", "payloads"),
                        help="public payload lists (skipped when missing)")
    parser.add_argument("--quick", action="store_true", help="a bounded sample (the ctest test)")
    parser.add_argument("--jobs", type=int, default=8, help="requests in flight")
    parser.add_argument("--min-detection", type=float, default=0.0, help="fail below this share (0-1)")
    parser.add_argument("--max-false-positives", type=float, default=1.0, help="fail above this share (0-1)")
    parser.add_argument("--show-misses", type=int, default=0, help="print this many missed attacks per class")
    parser.add_argument("--show-false-positives", action="store_true", help="print the benign requests blocked")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vg_replay.")
    try:
        host = Host(os.path.abspath(args.build), args.package, work)
    except (RuntimeError, OSError) as e:
        print("vg_replay: %s" % e, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        return 2
    try:
        attacks = list(attack_requests(attack_cases(args.corpus, args.quick)))
        benign = benign_requests()
        started = time.time()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            attack_results = list(pool.map(lambda r: send(host.port, *r[4:8]), attacks))
            benign_results = list(pool.map(lambda r: send(host.port, *r[2:]), benign))
        elapsed = time.time() - started
    finally:
        host.stop()
        blocks = os.path.join(host.root, "log", "blocks.jsonl")
        block_lines = sum(1 for _ in open(blocks)) if os.path.exists(blocks) else 0
        shutil.rmtree(work, ignore_errors=True)

    by_class = collections.defaultdict(lambda: [0, 0])
    by_location = collections.defaultdict(lambda: [0, 0])
    by_source = collections.defaultdict(lambda: [0, 0])
    misses = collections.defaultdict(list)
    for req, passed in zip(attacks, attack_results):
        cls, source, location, encoding = req[:4]
        for table, key in ((by_class, cls), (by_location, location + "/" + encoding), (by_source, source)):
            table[key][0] += 1
            table[key][1] += 0 if passed else 1
        if passed:
            misses[cls].append((location, encoding, req[8][:160]))
    fp_kind = collections.defaultdict(lambda: [0, 0])
    fp_location = collections.defaultdict(lambda: [0, 0])
    false_positives = []
    for req, passed in zip(benign, benign_results):
        kind, location = req[:2]
        for table, key in ((fp_kind, kind), (fp_location, location)):
            table[key][0] += 1
            table[key][1] += 0 if passed else 1
        if not passed:
            false_positives.append(req)

    total_a = len(attacks)
    caught = sum(1 for r in attack_results if not r)
    total_b = len(benign)
    fps = sum(1 for r in benign_results if not r)
    print("Attacks: %d requests, %d blocked: detection %s" % (total_a, caught, rate(caught, total_a).strip()))
    print("Benign:  %d requests, %d blocked: false positives %s" % (total_b, fps, rate(fps, total_b).strip()))
    print("(%.1f s, %d lines in blocks.jsonl)\n" % (elapsed, block_lines))
    for title, table in (("class", by_class), ("location/encoding", by_location), ("source", by_source)):
        print("%-36s %8s %8s %8s" % ("attacks by " + title, "sent", "blocked", "rate"))
        for key in sorted(table):
            n, b = table[key]
            print("  %-34s %8d %8d %8s" % (key, n, b, rate(b, n)))
        print()
    for title, table in (("kind", fp_kind), ("location", fp_location)):
        print("%-36s %8s %8s %8s" % ("benign by " + title, "sent", "blocked", "rate"))
        for key in sorted(table):
            n, b = table[key]
            print("  %-34s %8d %8d %8s" % (key, n, b, rate(b, n)))
        print()
    if args.show_misses:
        for cls in sorted(misses):
            print("missed %s:" % cls)
            for location, encoding, payload in misses[cls][:args.show_misses]:
                print("   %s/%s %r" % (location, encoding, payload))
    if args.show_false_positives:
        for req in false_positives:
            print("false positive %s/%s %s %s %r" % (req[0], req[1], req[2], req[3][:100], req[5][:200]))

    detection = caught / total_a if total_a else 1.0
    fp_rate = fps / total_b if total_b else 0.0
    if detection < args.min_detection or fp_rate > args.max_false_positives:
        print("vg_replay: detection %.3f (at least %.3f) or false positives %.3f (at most %.3f) not met"
              % (detection, args.min_detection, fp_rate, args.max_false_positives), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
