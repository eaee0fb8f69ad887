#!/usr/bin/env python3
"""Several workers on one port: the demo with --workers 2 on a loopback port.
Both workers serve requests (told apart by the pid in the page footer); after
one worker is killed by its pid, the other serves every request.

usage: workers_test.py DEMO_BINARY DEMO_SITE_DIR"""

import os
import re
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from scale_support import (check, footer_pid, http_get_once, pid_gone, run, skip, start_server,
                           wait_until, work_directory, STOP_TIMEOUT)

WORKERS = 2
REQUESTS_BEFORE_KILL = 200  # sequential; the kernel spreads them by connection hash
REQUESTS_AFTER_KILL = 100
PAGE = "/about"


def fetch_pid(port, pids):
    status, fields, body = http_get_once(port, PAGE)
    check(status == "HTTP/1.1 200 OK", f"status line {status!r}")
    check(fields.get("content-type") == "text/html; charset=UTF-8",
          f"Content-Type {fields.get('content-type')!r}")
    check(fields.get("connection") == "close", f"Connection {fields.get('connection')!r}")
    check(b"<h1>About this shelf</h1>" in body and body.rstrip().endswith(b"</html>"),
          f"not the whole about page: {body[:120]!r}...{body[-60:]!r}")
    pid = footer_pid(body)
    check(pid in pids, f"page served by pid {pid}, not one of the workers {sorted(pids)}")
    return pid


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    demo, site = sys.argv[1], sys.argv[2]
    if not demo or not os.access(demo, os.X_OK):
        skip(f"the demo binary is not built ({demo or 'no demo target'})")

    with work_directory("parvel-workers-") as workdir:
        supervisor, port = start_server(
            "demo", lambda port: [demo, "127.0.0.1", str(port), "--workers", str(WORKERS)], site,
            workdir, banners=WORKERS)
        workers = []
        try:
            found = re.search(r"pids((?: \d+)+)", supervisor.out())
            check(found, f"no worker pids in:\n{supervisor.out()}")
            workers = [int(p) for p in found.group(1).split()]
            check(len(workers) == WORKERS and supervisor.pid not in workers,
                  f"worker pids {workers}")

            served = {pid: 0 for pid in workers}
            for _ in range(REQUESTS_BEFORE_KILL):
                served[fetch_pid(port, set(workers))] += 1
            print(f"{REQUESTS_BEFORE_KILL} requests to {WORKERS} workers: " +
                  ", ".join(f"pid {pid} served {n}" for pid, n in served.items()))
            check(all(n > 0 for n in served.values()), f"a worker served nothing: {served}")

            victim, survivor = workers
            os.kill(victim, signal.SIGKILL)
            wait_until(lambda: pid_gone(victim), STOP_TIMEOUT, f"worker {victim} to end")
            check(supervisor.running(), "the demo ended with one of its workers")

            after = {pid: 0 for pid in workers}
            for _ in range(REQUESTS_AFTER_KILL):
                after[fetch_pid(port, {survivor})] += 1
            print(f"worker {victim} killed; {REQUESTS_AFTER_KILL} more requests, "
                  f"all {after[survivor]} served by pid {survivor}")

            status = supervisor.stop(signal.SIGTERM)
            check(status == 0, f"the demo exited with {status} on SIGTERM\n{supervisor.log()}")
            check(pid_gone(survivor), f"worker {survivor} outlived the demo")
        except BaseException:
            print(supervisor.log())
            raise
        finally:
            supervisor.stop(signal.SIGKILL)
            for pid in workers:
                if not pid_gone(pid):
                    os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    run(main)
