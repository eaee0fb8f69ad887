"""Helpers for the scale tests: servers on loopback ports of their own, child
processes that are always ended by their pid, bounded waits and checked HTTP
answers."""

import os
import platform
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_ports import children, command_name, free_loopback_port, listened_only_by  # noqa: E402,F401

SKIP = 77  # ctest SKIP_RETURN_CODE of these tests

START_TIMEOUT = 60.0  # seconds for a server to come up (sanitizer builds are slow)
START_ATTEMPTS = 5    # ports tried for one server, should the free ones be shared
STOP_TIMEOUT = 20.0
IO_TIMEOUT = 10.0
POLL_INTERVAL = 0.02

FOOTER_PID = re.compile(rb'<span id="server-pid">(\d+)</span>')


class Failure(Exception):
    pass


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(POLL_INTERVAL)
    raise Failure(f"gave up waiting for {what} after {timeout:.0f} s")


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def pid_gone(pid):
    """True once pid has ended (reaped, or a zombie waiting for its parent)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
        return state in (b"Z", b"X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


class Child:
    """A process started by the test, its output in files of a work directory."""

    def __init__(self, name, argv, cwd, workdir):
        self.name = name
        self.out_path = os.path.join(workdir, f"{name}.out")
        self.err_path = os.path.join(workdir, f"{name}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def out(self):
        return read_text(self.out_path)

    def err(self):
        return read_text(self.err_path)

    def running(self):
        return self.proc.poll() is None

    def wait_for_out(self, text, count=1, timeout=START_TIMEOUT):
        def seen():
            check(self.running() or self.out().count(text) >= count,
                  f"{self.name} ended early:\n{self.out()}{self.err()}")
            return self.out().count(text) >= count
        wait_until(seen, timeout, f"{count} x {text!r} from {self.name}")

    def stop(self, sig=signal.SIGTERM):
        """Ends the process by its pid; returns its exit status."""
        if self.running():
            self.proc.send_signal(sig)
            try:
                return self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait(STOP_TIMEOUT)

    def log(self):
        return f"--- {self.name} stdout:\n{self.out()}--- {self.name} stderr:\n{self.err()}"


def start_server(name, argv_for_port, cwd, workdir, banners=1):
    """Starts argv_for_port(port) on a free loopback port; returns (child, port)
    once it has printed `banners` banners and holds the port's listening
    sockets alone. A port that another listener shares (the library's sets
    SO_REUSEPORT, so a server there starts silently) is given up for another."""
    for attempt in range(1, START_ATTEMPTS + 1):
        port = free_loopback_port()
        child = Child(name if attempt == 1 else f"{name}.{attempt}", argv_for_port(port), cwd,
                      workdir)
        try:
            child.wait_for_out(f"Parvel server listening on 127.0.0.1:{port}", banners)
            if listened_only_by(port, child.pid):
                return child, port
        except BaseException:
            print(child.log())
            child.stop(signal.SIGKILL)
            raise
        print(f"{name}: port {port} is shared with another listener; trying another")
        child.stop(signal.SIGKILL)
    raise Failure(f"{name}: every one of {START_ATTEMPTS} ports was shared with another listener")


def wait_for_port(port, timeout=START_TIMEOUT):
    def accepting():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT):
                return True
        except OSError:
            return False
    wait_until(accepting, timeout, f"127.0.0.1:{port} to accept")


def http_get_once(port, target, headers=()):
    """One request on a fresh connection to a server that closes it after the
    answer; returns (status line, header dict, body) after checking framing."""
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    request += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(request.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, sep, body = data.partition(b"\r\n\r\n")
    check(sep, f"no end of header in {data[:200]!r}")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        fields[name.lower()] = value
    check(int(fields.get("content-length", "-1")) == len(body),
          f"Content-Length {fields.get('content-length')} for a body of {len(body)} bytes")
    return lines[0], fields, body


def footer_pid(body):
    found = FOOTER_PID.findall(body)
    check(len(found) == 1, f"expected one footer pid, found {found}")
    return int(found[0])


# Syscall numbers of accept and accept4, for telling an idle server.
# The server is idle when it waits for readiness: epoll_wait, epoll_pwait and
# epoll_pwait2 on x86_64, the last two on aarch64.
IDLE_SYSCALLS = {"x86_64": {232, 281, 441}, "aarch64": {22, 441}}


def stop_when_idle(pid, attempts=2000):
    """Stops pid (SIGSTOP) at a moment when it waits for readiness, so that no
    answer of its own is half sent; returns True when such a moment was seen.
    The caller then kills it: only connections it had not served are lost."""
    accepts = IDLE_SYSCALLS.get(platform.machine())
    for _ in range(attempts):
        os.kill(pid, signal.SIGSTOP)
        wait_until(lambda: stopped(pid), STOP_TIMEOUT, f"pid {pid} to stop")
        if accepts is None:
            return False
        try:
            with open(f"/proc/{pid}/syscall") as f:
                number = f.read().split()[0]
        except OSError:
            return False
        if number.isdigit() and int(number) in accepts:
            return True
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.001)
    return False


def stopped(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] in (b"T", b"t")
    except OSError:
        return True


def work_directory(prefix):
    return tempfile.TemporaryDirectory(prefix=prefix)


def run(main):
    """Runs main(); prints the reason and exits 1 on failure."""
    try:
        main()
    except Failure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
