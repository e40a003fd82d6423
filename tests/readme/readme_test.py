#!/usr/bin/env python3
"""Runs the commands of README.md.

Every fenced `sh` block of the README is read line by line.  The build is
installed into a temporary folder (cmake --install with DESTDIR), and each
command runs there: the paths /opt/varnguard, /etc/vgdhost, /var/log/vgdhost
and /srv/www and the ports 8080, 8000, 9000 and 38080 in its text are moved
into the folder and to free ports; `sudo` is left out; `systemctl` and
`journalctl` stand for what the installed unit runs (its ExecStart with its
Environment, its ExecReload) and for the server's output.  A command that
starts a server runs in the background until the next server or the end of
its block (each block starts from the installed MetaBase.xml); the server must say it is ready, answer a plain request, and
answer a URL/SQL attack with the block page.  Every other command must end
with 0.  The commands that are not run here are listed in NOT_RUN with the
test that covers each; a README command that is neither run nor listed
fails the test.

    tests/readme/readme_test.py --build build [--readme README.md]
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from vgdhost_probe import (check, check_url_sql_blocked, failures, free_port, get,  # noqa: E402
                           start_app, start_vgdhost)

# Commands not run here (matched at the start of the command, after sudo),
# and where they are run instead.
NOT_RUN = {
    "scripts/demo": "is the demo itself; run by hand",
    "scripts/test": "is the suite that runs this test",
    "scripts/bootstrap": "runs at the start of scripts/test",
    "cmake -S . -B build": "scripts/test configures the build tree",
    "cmake --build build -j2 --target package": "PackageInstall runs cpack on the same configuration",
    "cmake --build build -j2": "scripts/test builds the tree",
    "apt install ./build/varnguard_": "PackageInstall checks the package and serves from its "
                                      "unpacked files (installing would change this machine)",
    "sh build/dist/debian/postinst configure": "PackageInstall runs the same script with "
                                               "stand-ins of the user and folder commands",
    "tools/replay/vg_replay.py --build build --quick": "the ctest test ProtectionReplayQuick",
    "tools/replay/vg_replay.py --build build": "the measurement behind the README's numbers; "
                                               "its quick sample is ProtectionReplayQuick",
    "/opt/varnguard/VarnguardSetup": "a window; the setup tests drive it under Qt's offscreen "
                                     "platform, with the add script run for real",
    "scripts/fuzz": "scripts/test ends with scripts/fuzz --smoke (every target, a few seconds)",
    "build-fuzz/fuzz/": "the same targets that scripts/fuzz --smoke runs",
}

def sh_commands(readme):
    """The README's sh blocks: a list of (line number, [commands])."""
    blocks, block, start = [], None, 0
    with open(readme, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if block is None and line.strip() == "```sh":
                block, start = [], number
            elif block is not None and line.strip() == "```":
                blocks.append((start, block))
                block = None
            elif block is not None:
                text = re.sub(r"\s+#.*$", "", line.rstrip("\n"))
                if block and block[-1].endswith("\\"):  # a continued line
                    block[-1] = block[-1][:-1].rstrip() + " " + text.strip()
                elif text.strip() and not text.lstrip().startswith("#"):
                    block.append(text.strip())
    return blocks


class Sandbox:
    def __init__(self, build, work):
        self.work = work
        self.build = build
        self.dest = os.path.join(work, "install")
        env = dict(os.environ, DESTDIR=self.dest)
        subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=env, check=True,
                       capture_output=True)
        self.root = self.dest + "/opt/varnguard"
        self.etc = self.dest + "/etc/vgdhost"
        self.logs = self.dest + "/var/log/vgdhost"
        self.www = self.dest + "/srv/www"
        os.makedirs(self.logs, exist_ok=True)
        os.makedirs(self.www, exist_ok=True)
        with open(self.www + "/index.html", "w") as f:
            f.write("<html>static page</html>")
        self.app = start_app()
        app_port = str(self.app.server_address[1])
        self.ports = {"8080": str(free_port()), "9000": str(free_port()), "8000": app_port,
                      "38080": app_port}
        self.sbin = self.dest + "/usr/sbin"
        self.env = dict(os.environ,
                        PATH=self.sbin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        VARNGUARD_HOME=self.root,
                        VGDHOST_METABASE=self.etc + "/MetaBase.xml",
                        VGDHOST_CONTROL=os.path.join(work, "vgdhost.sock"),
                        VARNGUARD_EVENTLOG=os.path.join(work, "events.jsonl"),
                        VARNGUARD_UNITDIR=os.path.join(work, "units"))
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(self.env["VARNGUARD_UNITDIR"], exist_ok=True)
        # The installed configuration, moved into the sandbox.
        path = self.etc + "/MetaBase.xml"
        with open(path) as f:
            text = self.move(f.read())
        with open(path, "w") as f:
            f.write(text)
        self.installed_metabase = text
        self.unit = self.read_unit(self.dest + "/usr/lib/systemd/system/vgdhost.service")
        self.server = None
        self.server_output = ""

    def move(self, text):
        """The system paths and the README's ports, moved into the sandbox."""
        for path, moved in (("/usr/sbin", self.dest + "/usr/sbin"),
                            ("/opt/varnguard", self.root), ("/etc/vgdhost", self.etc),
                            ("/var/log/vgdhost", self.logs), ("/srv/www", self.www),
                            ("./build/", self.build + "/"), ("build/", self.build + "/")):
            text = re.sub(r"(?<![\w/.])" + re.escape(path), moved, text)
        for port, moved in self.ports.items():
            text = re.sub(r"(?<=127\.0\.0\.1:)" + port + r"\b", moved, text)
        return text

    def read_unit(self, path):
        unit = {"Environment": []}
        with open(path) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "Environment":
                    unit["Environment"].append(value)
                elif key in ("ExecStart", "ExecReload"):
                    unit[key] = value
        return unit

    def new_block(self):
        """Each block starts from the installed configuration."""
        self.stop_server()
        with open(self.etc + "/MetaBase.xml", "w") as f:
            f.write(self.installed_metabase)

    # ---- servers ---------------------------------------------------------

    def start_server(self, args, env):
        self.stop_server()
        process, port, output = start_vgdhost(args, env)
        self.server, self.server_output = process, output
        if process is not None:
            threading.Thread(target=self.drain, args=(process,), daemon=True).start()
        if not check(process is not None and port, "the server starts: " + " ".join(args[1:]) +
                     ("" if process else "\n" + output)):
            return
        status, body = get(port, "/")
        check(status in (200, 404), "it answers a plain request (%s)" % status)
        check_url_sql_blocked(port)

    def drain(self, process):
        for line in process.stdout:
            self.server_output += line

    def stop_server(self):
        if self.server is None:
            return
        self.server.send_signal(signal.SIGTERM)
        try:
            code = self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            code = -1
        check(code == 0, "the server stops on SIGTERM (%s)" % code)
        self.server = None

    def service_env(self):
        env = dict(self.env)
        for assignment in self.unit["Environment"]:
            key, _, value = assignment.partition("=")
            env[key] = self.move(value)
        # The unit's runtime folder is the sandbox's.
        env["VGDHOST_CONTROL"] = self.env["VGDHOST_CONTROL"]
        return env

    def start_service(self):
        self.start_server(shlex.split(self.move(self.unit["ExecStart"])), self.service_env())

    # ---- one command -----------------------------------------------------

    def run(self, command):
        text = command[5:] if command.startswith("sudo ") else command
        for prefix, reason in NOT_RUN.items():
            if text.startswith(prefix):
                print("skip %s: %s" % (text, reason))
                return
        moved = self.move(text)
        words = shlex.split(moved)
        program = words[0]
        if program == "cmake" and words[1:2] == ["--install"]:
            # Into the sandbox, from the tree under test.
            self.shell(shlex.join(["cmake", "--install", self.build, "--prefix", "/usr"]),
                       env=dict(self.env, DESTDIR=self.dest))
        elif program == "systemctl":
            self.systemctl(words[1:])
        elif program == "journalctl":
            check(bool(self.server_output), "journalctl: the server's messages are there")
        elif program == "vgdhost" and not ({"-t", "reset", "--help", "--version"} & set(words)):
            self.start_server([self.sbin + "/vgdhost"] + words[1:], self.env)
        else:
            if re.search(r"\bvgdhost reset\b", moved) and self.server is None:
                self.start_service()
            self.shell(moved)

    def systemctl(self, args):
        verb, unit = args[0], args[-1]
        check(unit in ("vgdhost", "vgdhost.service"), "systemctl acts on vgdhost: %r" % args)
        if verb in ("start", "restart") or (verb == "enable" and "--now" in args):
            self.start_service()
        elif verb == "reload":
            if self.server is None:
                self.start_service()
            self.shell(self.move(self.unit["ExecReload"]), env=self.service_env())
        elif verb == "stop":
            self.stop_server()
        else:
            check(False, "systemctl %s is not one the README test knows" % verb)

    def shell(self, command, env=None):
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], env=env or self.env,
                                cwd=SOURCE, capture_output=True, text=True, errors="replace",
                                timeout=120,
                                input="Passw0rd-2026\nPassw0rd-2026\n")
        output = (result.stdout + result.stderr).strip()
        check(result.returncode == 0, "%s ends with 0%s" % (
            command, "" if result.returncode == 0 else " (%d): %s" % (result.returncode,
                                                                     output[-2000:])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--readme", default=os.path.join(SOURCE, "README.md"))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vg-readme-")
    sandbox = None
    try:
        sandbox = Sandbox(os.path.abspath(args.build), work)
        for line, commands in sh_commands(args.readme):
            print("-- README.md line %d" % line, flush=True)
            sandbox.new_block()
            for command in commands:
                sandbox.run(command)
            sandbox.stop_server()
    finally:
        if sandbox:
            sandbox.stop_server()
            sandbox.app.shutdown()
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "README commands: all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
