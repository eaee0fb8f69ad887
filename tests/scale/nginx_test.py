#!/usr/bin/env python3
"""Two demo instances behind nginx as reverse proxy and load balancer, all on
loopback. Client threads send bounded traffic through nginx on keep-alive
connections and check every answer; one instance is killed mid-run and
proxy_next_upstream must carry every request to the other one.

usage: nginx_test.py DEMO_BINARY DEMO_SITE_DIR"""

import http.client
import os
import shutil
import signal
import sys
import threading

sys.dont_write_bytecode = True  # keep the source tree clean
from scale_support import (Child, Failure, check, footer_pid, free_loopback_port, run, skip,
                           start_server, stop_when_idle, wait_for_port, wait_until,
                           work_directory, IO_TIMEOUT, START_TIMEOUT)

CLIENTS = 4
REQUESTS_PER_CLIENT = 150
KILL_AFTER = CLIENTS * REQUESTS_PER_CLIENT // 3  # answers received before the kill

# (target, request Cookie header or None, a text the page must hold)
ROUTES = [
    ("/", None, b"<p class=\"lead\">6 books on the shelf.</p>"),
    ("/book/3", None, b"Mary Shelley"),
    ("/search?q=dracula", "theme=dark", b"Bram Stoker"),
    ("/about", "theme=dark", b"<h1>About this shelf</h1>"),
]

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log info;

events {{
    worker_connections 256;
}}

http {{
    access_log {work}/access.log;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;

    keepalive_timeout 30s;
    keepalive_requests 10000;

    upstream parvel {{
        server 127.0.0.1:{port1} max_fails=1 fail_timeout=30s;
        server 127.0.0.1:{port2} max_fails=1 fail_timeout=30s;
    }}

    server {{
        listen 127.0.0.1:{proxy_port};
        location / {{
            proxy_pass http://parvel;
            proxy_next_upstream error timeout;
            proxy_connect_timeout 2s;
            proxy_read_timeout 10s;
            proxy_set_header Cookie $http_cookie;
            add_header X-Upstream $upstream_addr always;
        }}
    }}
}}
"""


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answers = 0
        self.failures = []
        self.by_pid = {}
        self.retried = 0  # answers for which nginx tried a second instance
        self.enough = threading.Event()

    def record(self, pid, retried):
        with self.lock:
            self.answers += 1
            self.by_pid[pid] = self.by_pid.get(pid, 0) + 1
            self.retried += retried
            if self.answers >= KILL_AFTER:
                self.enough.set()

    def fail(self, message):
        with self.lock:
            self.failures.append(message)
            self.enough.set()


def check_answer(response, body, route, port_of_pid):
    target, cookie, marker = route
    check(response.status == 200, f"{target}: status {response.status} {response.reason}")
    check(response.getheader("Content-Type") == "text/html; charset=UTF-8",
          f"{target}: Content-Type {response.getheader('Content-Type')!r}")
    check(marker in body, f"{target}: page lacks {marker!r}")
    check(body.rstrip().endswith(b"</html>"), f"{target}: page cut short")
    theme = b"dark" if cookie else b"light"
    check(b'<span id="theme-name">' + theme + b"</span>" in body,
          f"{target}: not the {theme.decode()} theme (cookie {cookie!r})")
    pid = footer_pid(body)
    check(pid in port_of_pid, f"{target}: served by pid {pid}, not by an instance")
    tried = [a.strip() for a in response.getheader("X-Upstream", "").split(",")]
    check(tried[-1] == f"127.0.0.1:{port_of_pid[pid]}",
          f"{target}: nginx names {tried} but the page comes from pid {pid}")
    return pid, len(tried) > 1


def client(index, proxy_port, port_of_pid, tally):
    connection = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=IO_TIMEOUT)
    try:
        for n in range(REQUESTS_PER_CLIENT):
            route = ROUTES[(index + n) % len(ROUTES)]
            headers = {"Cookie": route[1]} if route[1] else {}
            try:
                connection.request("GET", route[0], headers=headers)
                response = connection.getresponse()
                body = response.read()
                tally.record(*check_answer(response, body, route, port_of_pid))
            except (Failure, OSError, http.client.HTTPException) as error:
                tally.fail(f"client {index}, request {n}: {error!r}")
                connection.close()
    finally:
        connection.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    demo, site = sys.argv[1], sys.argv[2]
    if not demo or not os.access(demo, os.X_OK):
        skip(f"the demo binary is not built ({demo or 'no demo target'})")
    nginx = shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)), None)
    if not nginx:
        skip("nginx is not installed (apt-get install nginx)")

    with work_directory("parvel-nginx-") as work:
        children = []
        try:
            instances, ports = [], []
            # Both instances keep the shelf in one file, as instances of one site would.
            database = os.path.join(work, "shelf.db")
            for i in (1, 2):
                instance, port = start_server(
                    f"demo{i}", lambda port: [demo, "127.0.0.1", str(port), "--database", database],
                    site, work)
                children.append(instance)
                instances.append(instance)
                ports.append(port)
            proxy_port = free_loopback_port()
            check(len({*ports, proxy_port}) == 3, "the same free port came up twice")
            port_of_pid = {inst.pid: port for inst, port in zip(instances, ports)}

            conf = os.path.join(work, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(work=work, port1=ports[0], port2=ports[1],
                                          proxy_port=proxy_port))
            proxy = Child("nginx", [nginx, "-p", work, "-e", os.path.join(work, "error.log"),
                                    "-c", conf], work, work)
            children.append(proxy)
            wait_for_port(proxy_port)

            tally = Tally()
            threads = [threading.Thread(target=client, args=(i, proxy_port, port_of_pid, tally))
                       for i in range(CLIENTS)]
            for t in threads:
                t.start()

            victim, survivor = instances
            wait_until(tally.enough.is_set, START_TIMEOUT, f"{KILL_AFTER} answers")
            with tally.lock:
                before_kill = dict(tally.by_pid)
            idle = stop_when_idle(victim.pid)
            victim.stop(signal.SIGKILL)

            for t in threads:
                t.join(START_TIMEOUT)
            check(not any(t.is_alive() for t in threads), "a client did not finish")

            sent = CLIENTS * REQUESTS_PER_CLIENT
            print(f"{sent} requests through nginx from {CLIENTS} keep-alive clients; "
                  f"{len(tally.failures)} failed")
            for inst, port in zip(instances, ports):
                print(f"instance pid {inst.pid} (port {port}): {tally.by_pid.get(inst.pid, 0)} "
                      f"answers, {before_kill.get(inst.pid, 0)} of them before the kill")
            print(f"instance pid {victim.pid} killed after {sum(before_kill.values())} answers"
                  f"{' while waiting for connections' if idle else ''}; {tally.retried} requests were "
                  "passed on to the other instance by proxy_next_upstream")

            check(not tally.failures, "failed requests:\n" + "\n".join(tally.failures[:20]))
            check(tally.answers == sent, f"{tally.answers} answers for {sent} requests")
            check(all(before_kill.get(inst.pid, 0) > 0 for inst in instances),
                  f"an instance served nothing before the kill: {before_kill}")
            check(tally.by_pid.get(survivor.pid, 0) > before_kill.get(survivor.pid, 0),
                  "the surviving instance served nothing after the kill")
            check(tally.retried > 0, "nginx never passed a request on after the kill")
            check(survivor.running(), "the surviving instance ended")
            check(proxy.running(), "nginx ended")
        except BaseException:
            for child in children:
                print(child.log())
            print("--- nginx error.log:\n" + open(os.path.join(work, "error.log")).read()
                  if os.path.exists(os.path.join(work, "error.log")) else "")
            raise
        finally:
            for child in reversed(children):
                child.stop(signal.SIGTERM)


if __name__ == "__main__":
    run(main)
