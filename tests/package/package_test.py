#!/usr/bin/env python3
"""The Debian package, end to end.

Builds the package with cpack from a configured and built tree, checks its
contents, control fields, configuration files and maintainer scripts (the
scripts run against stand-ins of the system commands they call), then
unpacks it into a temporary root with dpkg-deb -x and runs the unpacked
vgdhost with the unpacked engine and install root on 127.0.0.1: a benign
request passes to the application, URL/SQL and script attacks get block
pages, the shipped logrotate file rotates its access log while it runs, and
an install root that is missing keeps it from starting.

    tests/package/package_test.py --build build [--deb FILE] [--keep]
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = "/opt/varnguard"
SBIN = "/usr/sbin"
PROGRAMS = ["vgdhost", "VarnguardSer", "vgdIIsCmd", "vgdpasswd", "vgdrulecheck"]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from vgdhost_probe import (App, check, check_url_sql_blocked, failures, get,  # noqa: E402
                           start_app, start_vgdhost)


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def package_names():
    """The files of package/ that the package installs (not .gitattributes)."""
    return sorted(n for n in os.listdir(os.path.join(SOURCE, "package")) if not n.startswith("."))


def build_package(build, out):
    """cpack with the build tree's own configuration; the .deb it made."""
    run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build, "CPackConfig.cmake")])
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise SystemExit("cpack made %r, not one .deb" % debs)
    return debs[0]


def check_contents(deb):
    entries = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        fields = line.split(None, 5)
        path = fields[5].split(" -> ")[0]
        path = path[1:] if path.startswith(".") else path
        entries[path.rstrip("/") or "/"] = (fields[0], fields[1])
    package_files = package_names()
    for program in PROGRAMS:
        mode = entries.get(SBIN + "/" + program, ("",))[0]
        check(mode == "-rwxr-xr-x", "%s/%s is installed, mode 0755 (%s)" % (SBIN, program, mode))
    for name in ["Varnguard.so"] + package_files:
        mode, owner = entries.get(ROOT + "/" + name, ("", ""))
        check(mode == "-rw-r--r--" and owner == "root/root",
              "%s/%s is installed root-owned, mode 0644 (%s %s)" % (ROOT, name, mode, owner))
    check(entries.get(ROOT + "/log", ("",))[0].startswith("d"), "the log folder is in the package")
    check(not any(p.startswith(ROOT + "/log/") for p in entries), "the log folder is empty")
    for path in ["/etc/vgdhost/MetaBase.xml", "/usr/lib/systemd/system/vgdhost.service",
                 "/usr/share/doc/varnguard/README.md", "/etc/logrotate.d/vgdhost"]:
        check(path in entries, path + " is installed")
    strays = [p for p in entries
              if not p.startswith(("/usr", "/opt/varnguard", "/etc/vgdhost", "/etc/logrotate.d"))
              and p not in ("/", "/opt", "/etc")]
    check(not strays, "nothing outside /usr, /opt/varnguard, /etc/vgdhost and /etc/logrotate.d %r"
          % strays)


def check_control(deb, control):
    run(["dpkg-deb", "-e", deb, control])
    fields = {k: run(["dpkg-deb", "-f", deb, k]).strip() for k in ("Package", "Depends")}
    check(fields["Package"] == "varnguard", "the package is called varnguard")
    depends = fields["Depends"]
    for needed in ["adduser", "libcurl", "libpugixml", "libsystemd0", "libacl1", "libvectorscan"]:
        check(needed in depends, "it depends on %s (%s)" % (needed, depends))
    with open(os.path.join(control, "conffiles")) as f:
        conffiles = set(f.read().split())
    wanted = {"/etc/vgdhost/MetaBase.xml", "/etc/logrotate.d/vgdhost"} | {
        ROOT + "/" + n for n in package_names()}
    check(conffiles == wanted, "the settings, rule lists, page texts, MetaBase.xml and the "
          "log rotation are configuration files (missing %r, extra %r)"
          % (wanted - conffiles, conffiles - wanted))
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        check(os.access(path, os.X_OK), script + " is executable")
        check(subprocess.run(["sh", "-n", path]).returncode == 0, script + " is valid sh")


def run_script(control, script, args, stubs, answers):
    """Runs a maintainer script with every system command it calls replaced
    by a stand-in that records its arguments; `answers` maps a command to
    its exit code.  Returns the recorded calls."""
    record = os.path.join(stubs, "calls")
    open(record, "w").close()
    for command in ["getent", "adduser", "addgroup", "useradd", "groupadd", "deluser", "userdel",
                    "groupdel", "install", "chgrp", "chmod", "chown", "systemctl", "rm", "rmdir"]:
        with open(os.path.join(stubs, command), "w") as f:
            f.write("#!/bin/sh\necho \"%s $*\" >> %s\nexit %d\n"
                    % (command, record, answers.get(command, 0)))
        os.chmod(os.path.join(stubs, command), 0o755)
    env = dict(os.environ, PATH=stubs + ":/usr/bin:/bin")
    result = subprocess.run(["/bin/sh", os.path.join(control, script)] + args, env=env,
                            capture_output=True, text=True)
    check(result.returncode == 0, "%s %s ends with 0 (%s)" % (script, " ".join(args),
                                                              result.stderr.strip()))
    with open(record) as f:
        return f.read()


def check_scripts(control, stubs):
    # A first install: no user yet.
    calls = run_script(control, "postinst", ["configure", ""], stubs, {"getent": 2})
    check(re.search(r"^addgroup --system .*varnguard$", calls, re.M) is not None,
          "postinst makes the system group")
    check(re.search(r"^adduser --system .*--ingroup varnguard .*--shell /usr/sbin/nologin .*varnguard$",
                    calls, re.M) is not None, "postinst makes the system user")
    check("install -d -o varnguard -g varnguard -m 0750 %s/log /var/log/vgdhost" % ROOT in calls,
          "postinst gives the log folders to the worker's user")
    check("try-restart" not in calls, "a first install starts nothing")
    # An upgrade: the user is there; a running server is restarted.
    calls = run_script(control, "postinst", ["configure", "0.0.9"], stubs, {"getent": 0})
    check("adduser" not in calls, "an upgrade keeps the user")
    if os.path.isdir("/run/systemd/system"):
        check("systemctl try-restart vgdhost.service" in calls, "an upgrade restarts the server")
    # Removal keeps the logs and the user; a purge takes them.
    calls = run_script(control, "postrm", ["remove"], stubs, {"getent": 0})
    check("deluser" not in calls and "rm " not in calls, "a removal keeps logs and user")
    calls = run_script(control, "postrm", ["purge"], stubs, {"getent": 0})
    check("rm -rf %s/log /var/log/vgdhost" % ROOT in calls, "a purge removes the logs")
    check(re.search(r"^deluser --system .*varnguard$", calls, re.M) is not None,
          "a purge removes the system user")


def check_unit(unpacked):
    with open(unpacked + "/usr/lib/systemd/system/vgdhost.service") as f:
        unit = f.read()
    for line in ["Type=notify", "ExecStart=/usr/sbin/vgdhost", "ExecReload=/usr/sbin/vgdhost reset",
                 "User=varnguard", "Group=varnguard", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "ReadWritePaths=%s/log" % ROOT, "ProtectHome=yes",
                 "PrivateTmp=yes", "Environment=VARNGUARD_HOME=%s" % ROOT,
                 "Environment=VGDHOST_METABASE=/etc/vgdhost/MetaBase.xml",
                 "AmbientCapabilities=CAP_NET_BIND_SERVICE", "WantedBy=multi-user.target"]:
        check(re.search("^" + re.escape(line) + "$", unit, re.M) is not None, "unit: " + line)
    if shutil.which("systemd-analyze"):
        result = subprocess.run(["systemd-analyze", "verify", "--root=" + unpacked,
                                 unpacked + "/usr/lib/systemd/system/vgdhost.service"],
                                capture_output=True, text=True)
        print("systemd-analyze verify: " + (result.stdout + result.stderr).strip())


def lintian(deb):
    """Debian's own checks, when lintian is there: shown, not judged here
    (it also speaks of what a Debian archive asks, such as a copyright file)."""
    if not shutil.which("lintian"):
        print("lintian is not installed: skipped")
        return
    result = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True,
                            text=True)
    print("lintian:\n" + (result.stdout + result.stderr).strip())


def check_log_rotation(unpacked, work, access_log, port):
    """The shipped logrotate file, pointed at this test's access log, rotates
    it under a running vgdhost: the old lines go to access.log.1, the next
    request's line starts the emptied file (no hole of zero bytes before it)."""
    if not shutil.which("logrotate"):
        print("logrotate is not installed: rotation not checked")
        return
    with open(unpacked + "/etc/logrotate.d/vgdhost") as f:
        config = f.read()
    # The test runs as whoever runs it: no change of user, its own folder.
    config = re.sub(r"^\s*su .*$", "", config, flags=re.M).replace("/var/log/vgdhost", work)
    config_path = os.path.join(work, "logrotate.conf")
    with open(config_path, "w") as f:
        f.write(config)
    def read_when(ready):
        """The access log once `ready` holds for it (lines come after the
        answer), or as it is after five seconds."""
        deadline = time.monotonic() + 5
        while True:
            with open(access_log, "rb") as f:
                text = f.read()
            if ready(text) or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    before = read_when(lambda text: b"/search?q=" in text)
    check(before.count(b"\n") >= 3, "the access log has the requests so far")
    result = subprocess.run(["logrotate", "--force", "--state", os.path.join(work, "lr.state"),
                             config_path], capture_output=True, text=True)
    check(result.returncode == 0, "logrotate takes the shipped file (%s)" % result.stderr.strip())
    get(port, "/after-rotation")
    after = read_when(lambda text: b"/after-rotation" in text)
    rotated = access_log + ".1"
    check(os.path.exists(rotated) and open(rotated, "rb").read() == before,
          "the lines before the rotation are in access.log.1")
    check(after.startswith(b"127.0.0.1 ") and b"/after-rotation" in after
          and after.count(b"\n") == 1, "the next line starts the emptied access log (%r)"
          % after[:80])


def serve_unpacked(unpacked, work):
    root = unpacked + ROOT
    vgdhost = unpacked + SBIN + "/vgdhost"
    app = start_app()
    upstream = "http://127.0.0.1:%d" % app.server_address[1]
    env = dict(os.environ, VARNGUARD_HOME=root,
               VARNGUARD_EVENTLOG=os.path.join(work, "events.jsonl"),
               VGDHOST_CONTROL=os.path.join(work, "vgdhost.sock"))
    quick = ["--listen", "127.0.0.1:0", "--upstream", upstream, "--engine", root + "/Varnguard.so",
             "--threads", "2"]

    # The check: everything read, nothing written into the root.
    before = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
    result = subprocess.run([vgdhost, "-t"] + quick, env=env, capture_output=True, text=True)
    check(result.returncode == 0 and "configuration ok" in result.stderr,
          "vgdhost -t passes on the unpacked root (%s)" % result.stderr.strip())
    after = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
    check(before == after, "vgdhost -t writes nothing into the root")

    # The shipped MetaBase.xml, pointed at the unpacked root and this test's ports.
    with open(unpacked + "/etc/vgdhost/MetaBase.xml") as f:
        metabase = f.read()
    metabase = metabase.replace(ROOT, root).replace("/var/log/vgdhost", work)
    metabase = metabase.replace("127.0.0.1:8080:", "127.0.0.1:0:").replace(
        "http://127.0.0.1:8000", upstream)
    with open(os.path.join(work, "MetaBase.xml"), "w") as f:
        f.write(metabase)
    result = subprocess.run([vgdhost, "-t", "--metabase", os.path.join(work, "MetaBase.xml")],
                            env=env, capture_output=True, text=True)
    check(result.returncode == 0 and "1 site(s), 1 filter(s), 1 extension(s)" in result.stderr,
          "the shipped MetaBase.xml passes vgdhost -t (%s)" % result.stderr.strip())

    access_log = os.path.join(work, "access.log")
    process, port, output = start_vgdhost([vgdhost] + quick + ["--access-log", access_log], env)
    if not check(process is not None and port, "the unpacked vgdhost starts:\n" + output):
        return
    try:
        status, body = get(port, "/news.asp?id=1")
        check(status == 200 and body == b"application page /news.asp?id=1",
              "a benign request reaches the application (%s %r)" % (status, body[:80]))
        seen = len(App.seen)
        check_url_sql_blocked(port)
        status, body = get(port, "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E")
        check(b"application page" not in body, "a script attack is refused (%s)" % status)
        check(len(App.seen) == seen, "neither attack reached the application")
        logs = glob.glob(root + "/log/20*.html")
        check(len(logs) >= 1, "the attack log is written in the unpacked root's log folder")
        check_log_rotation(unpacked, work, access_log, port)
    finally:
        process.send_signal(signal.SIGTERM)
        check(process.wait(timeout=60) == 0, "vgdhost stops on SIGTERM")
        app.shutdown()

    # An install root that is not there: no start, the root named.
    env["VARNGUARD_HOME"] = os.path.join(work, "missing")
    result = subprocess.run([vgdhost] + quick, env=env, capture_output=True, text=True, timeout=60)
    check(result.returncode == 1 and "the install root %s/missing does not exist" % work
          in result.stderr, "a missing install root keeps vgdhost from starting (%s)"
          % result.stderr.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a configured and built tree")
    parser.add_argument("--deb", help="check this package instead of building one")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vg-package-")
    try:
        deb = args.deb or build_package(os.path.abspath(args.build), os.path.join(work, "out"))
        print("package: " + deb)
        check_contents(deb)
        control = os.path.join(work, "control")
        check_control(deb, control)
        stubs = os.path.join(work, "stubs")
        os.makedirs(stubs)
        check_scripts(control, stubs)
        unpacked = os.path.join(work, "unpacked")
        run(["dpkg-deb", "-x", deb, unpacked])
        check_unit(unpacked)
        lintian(deb)
        serve_unpacked(unpacked, work)
    finally:
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    passed = "%d failed" % len(failures)
    print(passed if failures else "package test: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
