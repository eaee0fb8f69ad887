#!/usr/bin/env python3
"""The README's commands in their order, on a fresh clone of the commit the
source tree is at, as a newcomer would type them:

1. the lines of the fenced block under "## Install", read from README.md
   itself (a `sudo` line is replaced by its "# or:" alternative, with HOME in
   the test's temporary directory, so nothing is installed on the machine);
2. `make demo` on a free loopback port: at most MAX_LINES_BEFORE_BANNER lines
   before the server's banner, a 200 answer for /, and a quiet stop (no line
   from make) on SIGTERM to make, on SIGTERM to the server and on SIGINT to
   the whole process group, as Ctrl-C sends it;
3. `ctest -N` in the plain build that `make demo` configured: it lists tests,
   so the install lines did not switch them off.

Only committed files take part. Exit 77 (skipped) when the source tree is not
a git checkout or a tool is missing.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_ports import (children, command_name, free_loopback_port,  # noqa: E402
                            listened_only_by)

SKIP = 77
MAX_LINES_BEFORE_BANNER = 15
STEP_TIMEOUT = 600.0  # seconds for one README line or one build; the machine may be loaded
STOP_TIMEOUT = 20.0
START_ATTEMPTS = 5  # ports tried for one make demo, should the free ones be shared
IO_TIMEOUT = 10.0
POLL_INTERVAL = 0.05
# Make's own messages: "make: *** [Makefile:57: demo] Error 143", "make[1]: ...".
MAKE_LINE = re.compile(r"^make(\[\d+\])?: ", re.MULTILINE)
# Variables through which an outer make (make test runs ctest) or a caller's
# settings of the Makefile's own variables would reach the clone's make: a
# newcomer's shell has none of them.
MAKE_ENVIRONMENT = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "MAKE_TERMOUT",
                    "MAKE_TERMERR", "GNUMAKEFLAGS", "BUILD", "ASAN_BUILD", "JOBS", "CMAKE_ARGS",
                    "HOST", "PORT", "WORKERS")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def install_commands(readme):
    """The commands of the first fenced block after the Install heading."""
    match = re.search(r"^## Install\n.*?^```[a-z]*\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
    check(match, "README.md has no fenced block under '## Install'")
    commands = []
    for line in match.group(1).splitlines():
        command, _, comment = line.partition("#")
        command = command.strip()
        if not command:
            continue
        if command.startswith("sudo "):
            alternative = re.match(r"\s*or:\s*(.+)$", comment)
            check(alternative, f"README line '{line}' needs root and names no '# or:' alternative")
            command = alternative.group(1).strip()
        commands.append(command)
    check(commands, "the Install block of README.md holds no command")
    return commands


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def run_line(command, cwd, env, log):
    print(f"$ {command}", flush=True)
    with open(log, "wb") as out:
        try:
            result = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"'{command}' took more than {STEP_TIMEOUT:.0f} s")
    check(result.returncode == 0,
          f"'{command}' failed with status {result.returncode}:\n{read_text(log)[-3000:]}")


def http_status(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode("latin-1")



def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found



def runs_in(pid, directory):
    try:
        return os.readlink(f"/proc/{pid}/cwd").startswith(directory)
    except OSError:
        return False


def gone(pid):
    """True once pid has ended (reaped, or a zombie waiting for its parent)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] in (b"Z", b"X")
    except (OSError, IndexError):
        return True


def restore_default_signals():
    # A test started from a background job inherits SIGINT ignored; a shell's
    # make in a terminal has it at its default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


class Demo:
    """`make demo` in its own process group, its output in a file."""

    def __init__(self, clone, env, port, log):
        self.log = log
        self.banner = f"Parvel server listening on 127.0.0.1:{port}"
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(["make", "demo", f"PORT={port}", "JOBS=2"], cwd=clone,
                                         env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True,
                                         preexec_fn=restore_default_signals)
        self.clone = clone
        self.server = None
        self.seen = set()  # the processes under make once it serves, for the last resort

    def wait_for_banner(self):
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            lines = read_text(self.log).splitlines()
            if self.banner in lines:
                self.seen.update(descendants(self.proc.pid))
                # With exec in the recipe, make's one child is the server
                # itself, with no shell between them to turn its end into an
                # error of make's.
                servers = children(self.proc.pid)
                check(len(servers) == 1 and command_name(servers[0]) == "demo",
                      f"make demo's children are {[command_name(p) for p in servers]}, "
                      "not the server alone")
                self.server = servers[0]
                return lines.index(self.banner)
            check(self.proc.poll() is None,
                  f"make demo ended with status {self.proc.returncode} before the banner:\n"
                  f"{read_text(self.log)[-3000:]}")
            time.sleep(POLL_INTERVAL)
        raise Failure(f"no banner from make demo within {STEP_TIMEOUT:.0f} s")

    def stop(self, how):
        """Stops it as `how` says and returns what it printed after the banner."""
        if how == "SIGTERM to make":
            os.kill(self.proc.pid, signal.SIGTERM)
        elif how == "SIGTERM to the server":
            os.kill(self.server, signal.SIGTERM)
        else:  # Ctrl-C: the terminal signals the whole foreground process group
            os.killpg(self.proc.pid, signal.SIGINT)
        try:
            status = self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"make demo did not end within {STOP_TIMEOUT:.0f} s of {how}")
        text = read_text(self.log)
        after = text[text.index(self.banner) + len(self.banner):]
        check(not MAKE_LINE.search(after), f"make demo, stopped by {how}, printed:\n{after}")
        # make passes a signal it got on to itself once its child has ended.
        quiet = {"SIGTERM to make": (0, -signal.SIGTERM), "SIGTERM to the server": (0,),
                 "SIGINT to the process group": (0, -signal.SIGINT)}[how]
        check(status in quiet, f"make demo, stopped by {how}, ended with status {status}")
        check(gone(self.server), f"the server {self.server} outlived make demo ({how})")

    def kill(self):
        """The last resort of a failed test: make and what ran under it, by their pids."""
        if self.proc.poll() is None:
            self.seen.update(descendants(self.proc.pid))
        for pid in self.seen:
            # A pid of this test's, not one the system has given out again.
            if not gone(pid) and runs_in(pid, self.clone):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_demo(clone, env, port, work, round_, how, demos):
    """make demo on port, or on another free one if the server had to share it
    with another listener (the library's sets SO_REUSEPORT, so a server there
    starts silently); returns the demo, its port and its lines before the banner."""
    for attempt in range(1, START_ATTEMPTS + 1):
        print(f"$ make demo PORT={port}   (stopped by {how})", flush=True)
        demo = Demo(clone, env, port, os.path.join(work, f"demo-{round_}-{attempt}.log"))
        demos.append(demo)
        before = demo.wait_for_banner()
        if listened_only_by(port, demo.server):
            return demo, port, before
        print(f"  port {port} is shared with another listener; trying another", flush=True)
        demo.kill()
        port = free_loopback_port()
    raise Failure(f"every one of {START_ATTEMPTS} ports was shared with another listener")


def main():
    source = os.environ.get("PARVEL_SOURCE_DIR") or (sys.argv[1] if len(sys.argv) > 1 else "")
    check(source and os.path.isfile(os.path.join(source, "README.md")),
          "give the source tree in PARVEL_SOURCE_DIR")
    for tool in ("git", "make", "cmake", "ctest", "bash"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    head = subprocess.run(["git", "-C", source, "rev-parse", "HEAD"], capture_output=True, text=True)
    if head.returncode != 0:
        skip("the source tree is not a git checkout")
    commit = head.stdout.strip()
    dirty = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    if dirty:
        print(f"note: uncommitted changes are not part of this test, which runs commit {commit[:12]}")

    work = tempfile.mkdtemp(prefix="parvel-readme-")
    demos = []
    try:
        clone = os.path.join(work, "clone")
        subprocess.run(["git", "clone", "--quiet", "--no-checkout", source, clone], check=True,
                       timeout=STEP_TIMEOUT)
        subprocess.run(["git", "-C", clone, "checkout", "--quiet", commit], check=True,
                       timeout=STEP_TIMEOUT)
        home = os.path.join(work, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if k not in MAKE_ENVIRONMENT}
        env["HOME"] = home

        with open(os.path.join(clone, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        check("`make demo`" in readme, "README.md no longer mentions make demo")
        for i, command in enumerate(install_commands(readme)):
            run_line(command, clone, env, os.path.join(work, f"install-{i}.log"))
        installed = [os.path.join(d, f) for d, _, files in os.walk(home) for f in files]
        check(any(p.endswith("/include/parvel.h") for p in installed) and
              any(p.endswith("/libparvel.so.1") or "/libparvel.so.1." in p for p in installed),
              f"the install lines installed no library and header under HOME: {installed}")
        check(not os.path.exists(os.path.join(clone, "build")),
              "the install lines wrote into build/, where make demo and make test build")

        port = free_loopback_port()
        for round_, how in enumerate(("SIGTERM to make", "SIGTERM to the server",
                                      "SIGINT to the process group")):
            demo, port, before = start_demo(clone, env, port, work, round_, how, demos)
            check(before <= MAX_LINES_BEFORE_BANNER,
                  f"make demo printed {before} lines before its banner, more than "
                  f"{MAX_LINES_BEFORE_BANNER}:\n{read_text(demo.log)}")
            status_line = http_status(port, "/")
            check(status_line == "HTTP/1.1 200 OK", f"/ answered '{status_line}'")
            demo.stop(how)
            print(f"  {before} lines before the banner, / answered 200, stopped quietly", flush=True)

        listing = subprocess.run(["ctest", "--test-dir", "build", "-N"], cwd=clone, env=env,
                                 capture_output=True, text=True, timeout=STEP_TIMEOUT)
        total = re.search(r"^Total Tests: (\d+)$", listing.stdout, re.MULTILINE)
        check(listing.returncode == 0 and total and int(total.group(1)) > 0,
              f"ctest -N in the plain build lists no tests:\n{listing.stdout}{listing.stderr}")
        print(f"$ ctest --test-dir build -N   ({total.group(1)} tests)")
    finally:
        for demo in demos:
            demo.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
