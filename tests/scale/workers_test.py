#!/usr/bin/env python3
"""Several workers on one port: the demo with --workers 2 on a loopback port,
its workers forked and watched by parvel_run_workers.

1. Both workers serve requests (told apart by the pid on the about page).
2. A worker killed by its pid is replaced: the restart line names it, a new
   worker with another pid starts and serves beside the survivor.
3. SIGTERM to the demo ends every worker, and the demo exits with status 0.
4. After SIGKILL to the demo, no worker is left: each ends by itself (the
   kernel sends it SIGTERM when its parent dies).

usage: workers_test.py DEMO_BINARY DEMO_SITE_DIR"""

import os
import re
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from scale_support import (check, children, command_name, footer_pid, http_get_once, pid_gone, run,
                           skip, start_server, wait_until, work_directory, STOP_TIMEOUT)

WORKERS = 2
REQUESTS_BEFORE_KILL = 200  # sequential; the kernel spreads them by connection hash
REQUESTS_AFTER_KILL = 200
PAGE = "/about"
# The first restart of a slot waits 100 ms.
RESTART_LINE = (r"^\[WARNING\] parvel_run_workers: Worker [12] \(pid {pid}\) was ended by signal "
                f"{int(signal.SIGKILL)}" r" \(Killed\); restarting in 100 ms\.$")
SUPERVISOR_LINE = "[WARNING] parvel_run_workers:"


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




def serve_counts(port, pids, requests):
    served = {pid: 0 for pid in pids}
    for _ in range(requests):
        served[fetch_pid(port, set(pids))] += 1
    return served


class Demo:
    """The demo with its workers; whatever is left of them is killed by pid at the end."""

    def __init__(self, demo, site, workdir, name):
        # On a port that its workers hold alone.
        self.child, self.port = start_server(
            name, lambda port: [demo, "127.0.0.1", str(port), "--workers", str(WORKERS),
                                "--database", os.path.join(workdir, f"{name}.db")], site,
            workdir, banners=WORKERS)
        self.known = set()

    def wait_for_workers(self, banners):
        self.child.wait_for_out(f"Parvel server listening on 127.0.0.1:{self.port}", banners)
        workers = children(self.child.pid)
        check(len(workers) == WORKERS and all(command_name(p) == "demo" for p in workers),
              f"the demo's children are {workers} ({[command_name(p) for p in workers]})")
        self.known.update(workers)
        return workers

    def cleanup(self):
        self.child.stop(signal.SIGKILL)
        for pid in self.known:
            if not pid_gone(pid) and command_name(pid) == "demo":
                os.kill(pid, signal.SIGKILL)


def kill_one_worker_and_stop(demo, site, workdir):
    d = Demo(demo, site, workdir, "demo")
    try:
        workers = d.wait_for_workers(WORKERS)
        served = serve_counts(d.port, workers, REQUESTS_BEFORE_KILL)
        print(f"{REQUESTS_BEFORE_KILL} requests to {WORKERS} workers: " +
              ", ".join(f"pid {pid} served {n}" for pid, n in served.items()))
        check(all(n > 0 for n in served.values()), f"a worker served nothing: {served}")

        victim, survivor = workers
        os.kill(victim, signal.SIGKILL)
        wait_until(lambda: pid_gone(victim), STOP_TIMEOUT, f"worker {victim} to end")
        restart = re.compile(RESTART_LINE.format(pid=victim), re.MULTILINE)
        wait_until(lambda: restart.search(d.child.err()), STOP_TIMEOUT,
                   f"a line like {restart.pattern!r}")
        replaced = d.wait_for_workers(WORKERS + 1)
        check(survivor in replaced and victim not in replaced, f"workers after the kill: {replaced}")
        newcomer = next(pid for pid in replaced if pid != survivor)
        check(d.child.running(), "the demo ended with one of its workers")

        after = serve_counts(d.port, replaced, REQUESTS_AFTER_KILL)
        print(f"worker {victim} killed and replaced by {newcomer}; {REQUESTS_AFTER_KILL} more "
              "requests: " + ", ".join(f"pid {pid} served {n}" for pid, n in after.items()))
        check(after[newcomer] > 0, f"the new worker {newcomer} served nothing: {after}")

        status = d.child.stop(signal.SIGTERM)
        check(status == 0, f"the demo exited with {status} on SIGTERM\n{d.child.log()}")
        for pid in replaced:
            check(pid_gone(pid), f"worker {pid} outlived the demo")
        check(d.child.err().count(SUPERVISOR_LINE) == 1,
              f"more than the one restart line:\n{d.child.err()}")
        print(f"SIGTERM to the demo: status 0, workers {replaced} gone")
    except BaseException:
        print(d.child.log())
        raise
    finally:
        d.cleanup()


def kill_the_demo(demo, site, workdir):
    d = Demo(demo, site, workdir, "demo-killed")
    try:
        workers = d.wait_for_workers(WORKERS)
        d.child.stop(signal.SIGKILL)
        for pid in workers:
            wait_until(lambda: pid_gone(pid), STOP_TIMEOUT, f"worker {pid} to end after its parent")
        print(f"SIGKILL to the demo: workers {workers} ended by themselves")
    except BaseException:
        print(d.child.log())
        raise
    finally:
        d.cleanup()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    demo, site = sys.argv[1], sys.argv[2]
    if not demo or not os.access(demo, os.X_OK):
        skip(f"the demo binary is not built ({demo or 'no demo target'})")
    with work_directory("parvel-workers-") as workdir:
        kill_one_worker_and_stop(demo, site, workdir)
        kill_the_demo(demo, site, workdir)


if __name__ == "__main__":
    run(main)
