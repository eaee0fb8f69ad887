#!/usr/bin/env python3
"""Three hosts behind nginx sharing one PostgreSQL server.

Each host is a network namespace of the test's own, joined to the root
namespace by a veth pair, running the demo with --workers 2 --keep-alive
--behind-proxy on the shared database, with one secret and one admin
password. nginx, in the root namespace, runs the deploy guide's "Several
hosts" configuration in front of them. Client threads send bounded traffic
(reads, suggestions with their CSRF tokens and form keys, some of them sent
twice, a signed-in admin removing suggestions) while the hosts are put
through three faults, one at a time: a graceful restart (SIGTERM to the
parent), a crash (SIGKILL to the host's process group, then a start), and a
cut-off (every packet of the host's link dropped by nftables, then healed).

Checked: no read answered 5xx; no request lost to the graceful restart;
every suggestion answered 303 is on every host's shelf, asked directly;
a form sent twice stores one row; a session and a token made through one
host work on the others; a removal removes exactly its row. Then the
throughput through nginx with 1, 2 and 3 hosts, with the upstream pool on
and off. Everything made is removed at the end.

usage: cluster_test.py DEMO_BINARY DEMO_SITE_DIR DEPLOY_GUIDE [--measure]

--measure runs each throughput figure for 5 s rather than 2."""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import http.client

sys.dont_write_bytecode = True  # keep the source tree clean
from cluster_support import (Browser, Child, Failure, Host, Network, Postgres, Teardown, check, csrf_token,
                             cut_off, form_key, heal, is_cut_off, postgres_bin, remove_leftovers,
                             several_hosts_config,
                             START_TIMEOUT)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scale"))
from scale_support import free_loopback_port, run, skip, wait_for_port, work_directory  # noqa: E402

SECRET = "one secret that every host of the cluster shares"
ADMIN_PASSWORD = "cluster admin password"
HOSTS = 3
WORKERS = 2

# The load: bounded in count and in time.
READERS = 3
READS_PER_READER = 3000
READ_PAUSE = 0.01
POSTERS = 3
SUGGESTIONS_PER_POSTER = 18   # 6 books + 54 suggestions stay under the shelf's 100
SUGGESTION_PAUSE = 0.6
SENT_TWICE_EVERY = 3          # every third suggestion is sent again with its key
POST_ATTEMPTS = 6             # a form answered 5xx or lost is sent again, with the same key
RETRY_PAUSE = 0.5
REMOVAL_PAUSE = 2.0
LOAD_DEADLINE = 90.0          # seconds: the load stops by then whatever happened
CLIENT_TIMEOUT = 25.0         # above nginx's 10 s read time-out and a retry
DIRECT_TIMEOUT = 3.0          # a host asked directly; one that is down is asked again at the end

# The faults, in seconds. A host that fails once is left out by nginx for
# fail_timeout (10 s) however soon it is back: the next fault waits for that,
# or two hosts out and one failure of the third leave "no live upstreams".
WARM_UP = 4.0
BETWEEN_FAULTS = 11.0
GRACEFUL_AFTER_READY = 1.0
KILL_AFTER_READY = 2.0
CUT_SECONDS = 5.0
CUT_AFTER_HEAL = 11.0         # nginx's read time-out on a kept connection, and a second

# Throughput through nginx, GET /.
MEASURE_SECONDS = 2
MEASURE_SECONDS_LONG = 5
MEASURE_THREADS = 2
MEASURE_CONNECTIONS = 16

SUGGESTION_SAVED = "Thank you: your suggestion is on the shelf."
READ_TARGETS = ["/", "/book/3", "/api/books", "/healthz", "/about"]


class Record:
    """Every request the load sent: when, what, and how it ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []   # (start, end, method, kind, status or None, error text)
        self.failures = []

    def add(self, start, method, kind, status, error):
        with self.lock:
            self.requests.append((start, time.monotonic(), method, kind, status, error))

    def fail(self, message):
        with self.lock:
            self.failures.append(message)


def sent(record, browser, method, target, kind, fields=None, via=None, cookies=True):
    """One request, recorded; (status, body) or (None, None) on a connection error."""
    start = time.monotonic()
    try:
        status, _, body = browser.request(method, target, fields, via=via, cookies=cookies)
    except (OSError, http.client.HTTPException) as error:
        record.add(start, method, kind, None, repr(error))
        return None, None
    record.add(start, method, kind, status, "")
    return status, body


class Shared:
    """What the clients tell each other: suggestions checked on every host
    (the admin removes only those), removals, and the stop."""

    def __init__(self, hosts):
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.hosts = hosts
        self.checked = []          # (id, title) seen on every host
        self.answered = {}         # title -> id, for every suggestion answered 303
        self.deferred = []         # (title, host address) that could not be asked then
        self.removed = {}          # id -> title
        self.figures = {"sent": 0, "answered": 0, "lost": 0, "sent_twice": 0, "second_answered": 0,
                        "retried": 0, "reloads": 0, "reload_misses": 0, "host_checks": 0,
                        "removals": 0}

    def count(self, name, by=1):
        with self.lock:
            self.figures[name] += by


def on_shelf(page, title):
    return f">{title}</a>" in (page or "")


def suggestion_id(body, title):
    found = re.search(r'<a href="/book/(\d+)">' + re.escape(title) + "</a>", body)
    return int(found.group(1)) if found else None


def post_keyed(record, browser, target, fields, shared, kind):
    """A form sent until answered 303, again with the same key after a 5xx or
    a connection error; the status it ended with (None: never answered)."""
    last = None
    for attempt in range(POST_ATTEMPTS):
        if attempt:
            shared.count("retried")
            time.sleep(RETRY_PAUSE)
        status, _ = sent(record, browser, "POST", target, kind, fields)
        last = status
        if status is not None and status < 500:
            return status
    return last


def poster(index, proxy_port, record, shared):
    browser = Browser(proxy_port, CLIENT_TIMEOUT)
    try:
        for n in range(SUGGESTIONS_PER_POSTER):
            if shared.stop.is_set():
                break
            status, page = sent(record, browser, "GET", "/suggest", "read")
            if status != 200:
                record.fail(f"poster {index}: GET /suggest answered {status}")
                time.sleep(RETRY_PAUSE)
                continue
            title, author = f"Cluster {index}-{n:02d}", f"Author {index}"
            fields = {"csrf": csrf_token(page), "title": title, "author": author, "form_key": form_key(page)}
            shared.count("sent")
            cookies = dict(browser.cookies)  # what a retry after a lost answer still has
            status = post_keyed(record, browser, "/suggest", fields, shared, "suggest")
            if status != 303:
                if status is None or status >= 500:
                    shared.count("lost")
                record.fail(f"poster {index}: {title!r} ended with {status}")
                continue
            shared.count("answered")
            if n % SENT_TWICE_EVERY == 0:
                # Sent again as a visitor retrying after a lost answer: the
                # same fields and cookies (the token is bound to the session).
                shared.count("sent_twice")
                browser.cookies = dict(cookies)
                again = post_keyed(record, browser, "/suggest", fields, shared, "suggest")
                if again == 303:
                    shared.count("second_answered")
                else:
                    record.fail(f"poster {index}: {title!r} sent again ended with {again}")
            confirm_suggestion(index, browser, title, record, shared)
            time.sleep(SUGGESTION_PAUSE)
    except Failure as failure:
        record.fail(f"poster {index}: {failure}")
    finally:
        browser.close()


def confirm_suggestion(index, browser, title, record, shared):
    """The redirect's page through nginx (the first reload), then every host's
    shelf asked directly."""
    status, page = sent(record, browser, "GET", "/", "read")
    shared.count("reloads")
    if status != 200 or not on_shelf(page, title):
        shared.count("reload_misses")
    if status == 200 and SUGGESTION_SAVED not in page and on_shelf(page, title):
        record.fail(f"poster {index}: the reload after {title!r} lacks the saved message")
    ident = suggestion_id(page or "", title)
    complete = True
    for host in shared.hosts:
        status, shelf = sent(record, Browser(0, DIRECT_TIMEOUT), "GET", "/", "direct", via=host.address,
                             cookies=False)
        if status != 200:
            # That host is down or cut off now: asked again once all are back.
            with shared.lock:
                shared.deferred.append((title, host.address))
            complete = False
            continue
        shared.count("host_checks")
        if not on_shelf(shelf, title):
            record.fail(f"{host.name} does not show {title!r} after its 303")
        ident = ident or suggestion_id(shelf, title)
    with shared.lock:
        shared.answered[title] = ident
        if complete and ident is not None:
            shared.checked.append((ident, title))


def reader(index, proxy_port, record, shared, deadline):
    browser = Browser(proxy_port, CLIENT_TIMEOUT)
    try:
        for n in range(READS_PER_READER):
            if shared.stop.is_set() or time.monotonic() > deadline:
                break
            target = READ_TARGETS[(index + n) % len(READ_TARGETS)]
            status, body = sent(record, browser, "GET", target, "read")
            if status == 200 and target == "/" and not body.rstrip().endswith("</html>"):
                record.fail(f"reader {index}: a shelf page cut short")
            time.sleep(READ_PAUSE)
    finally:
        browser.close()


def suggestion_ids(record, browser, via=None):
    """The ids of the suggestions on the shelf, from /api/books, or None."""
    status, body = sent(record, browser, "GET", "/api/books", "read" if via is None else "direct", via=via,
                        cookies=False)
    if status != 200:
        return None
    return {book["id"]: book["title"] for book in json.loads(body)["books"] if book["suggested"]}


def admin(proxy_port, record, shared, deadline):
    """Signs in through nginx, then removes one checked suggestion at a time,
    checking on a host asked directly that exactly that row went."""
    browser = Browser(proxy_port, CLIENT_TIMEOUT)
    try:
        sign_in(browser, record)
        turn = 0
        while not shared.stop.wait(REMOVAL_PAUSE) and time.monotonic() < deadline:
            with shared.lock:
                if not shared.checked:
                    continue
                ident, title = shared.checked.pop(0)
            status, page = sent(record, browser, "GET", "/admin", "read")
            if status != 200 or "<h1>Admin</h1>" not in page:
                record.fail(f"admin: the admin page answered {status}")
                continue
            before = suggestion_ids(record, browser)
            fields = {"csrf": csrf_token(page), "form_key": form_key(page)}
            status = post_keyed(record, browser, f"/suggestions/{ident}/delete", fields, shared, "remove")
            if status != 303:
                record.fail(f"admin: removing {ident} ended with {status}")
                continue
            with shared.lock:
                shared.removed[ident] = title
                shared.figures["removals"] += 1
            turn += 1
            host = shared.hosts[turn % len(shared.hosts)]
            after = suggestion_ids(record, Browser(0, DIRECT_TIMEOUT), via=host.address)
            if before is None or after is None:
                continue  # checked at the end, on every host
            with shared.lock:
                gone = set(shared.removed)
            if ident in after or not (set(before) - gone) <= set(after):
                record.fail(f"admin: removing {ident} changed {sorted(set(before) - set(after))} on {host.name}")
    except Failure as failure:
        record.fail(f"admin: {failure}")
    finally:
        browser.close()


def sign_in(browser, record, via=None):
    for _ in range(POST_ATTEMPTS):
        status, page = sent(record, browser, "GET", "/login", "read", via=via)
        if status != 200:
            time.sleep(RETRY_PAUSE)
            continue
        status, _ = sent(record, browser, "POST", "/login", "login",
                         {"csrf": csrf_token(page), "password": ADMIN_PASSWORD}, via=via)
        if status == 303:
            return
        time.sleep(RETRY_PAUSE)
    raise Failure("the admin could not sign in")


# ---- checks across hosts, before the load -------------------------------------------

def check_across_hosts(hosts, record):
    """A token and a session made on one host, used on the others."""
    first, second, third = hosts
    visitor = Browser(0, DIRECT_TIMEOUT)
    status, page = sent(record, visitor, "GET", "/suggest", "direct", via=first.address)
    check(status == 200, f"GET /suggest on {first.name}: {status}")
    fields = {"csrf": csrf_token(page), "title": "Across hosts", "author": "Ann", "form_key": form_key(page)}
    status, _ = sent(record, visitor, "POST", "/suggest", "direct", fields, via=second.address)
    check(status == 303, f"a form of {first.name} sent to {second.name}: {status}")
    status, page = sent(record, visitor, "GET", "/", "direct", via=third.address)
    check(status == 200 and on_shelf(page, "Across hosts") and SUGGESTION_SAVED in page,
          f"{third.name} shows neither the suggestion nor the message of {second.name}'s session")
    ident = suggestion_id(page, "Across hosts")

    admin_browser = Browser(0, DIRECT_TIMEOUT)
    status, page = sent(record, admin_browser, "GET", "/login", "direct", via=second.address)
    check(status == 200, f"GET /login on {second.name}: {status}")
    status, _ = sent(record, admin_browser, "POST", "/login", "direct",
                     {"csrf": csrf_token(page), "password": ADMIN_PASSWORD}, via=third.address)
    check(status == 303, f"signing in on {third.name} with {second.name}'s form: {status}")
    status, page = sent(record, admin_browser, "GET", "/admin", "direct", via=first.address)
    check(status == 200 and "<h1>Admin</h1>" in page,
          f"the session of {third.name} does not open {first.name}'s admin page: {status}")
    fields = {"csrf": csrf_token(page), "form_key": form_key(page)}
    status, _ = sent(record, admin_browser, "POST", f"/suggestions/{ident}/delete", "direct", fields,
                     via=second.address)
    check(status == 303, f"removing on {second.name} with {first.name}'s admin page: {status}")
    for host in hosts:
        ids = suggestion_ids(record, Browser(0, DIRECT_TIMEOUT), via=host.address)
        check(ids == {}, f"{host.name} still has suggestions {ids} after the removal")
    print(f"across hosts: a form of {first.name} stored by {second.name}, shown with its message by "
          f"{third.name}; a sign-in on {third.name} opened {first.name}'s admin page; row {ident} removed")


# ---- the faults -------------------------------------------------------------------------

def graceful_restart(host):
    start = time.monotonic()
    status = host.stop_gracefully()
    check(status == 0, f"{host.name} ended its graceful stop with status {status}")
    stopped = time.monotonic()
    host.start()
    ready = time.monotonic()
    print(f"graceful restart of {host.name}: stopped in {stopped - start:.2f} s, serving again "
          f"{ready - stopped:.2f} s later")
    return start, ready + GRACEFUL_AFTER_READY


def crash(host):
    start = time.monotonic()
    host.kill()
    host.start()
    ready = time.monotonic()
    print(f"SIGKILL to {host.name}'s process group; serving again {ready - start:.2f} s later")
    return start, ready + KILL_AFTER_READY


def cut(host, teardown):
    start = time.monotonic()
    cut_off(host)
    teardown.add(f"nft table in {host.ns}", lambda: heal(host) if is_cut_off(host) else None)
    time.sleep(CUT_SECONDS)
    heal(host)
    healed = time.monotonic()
    print(f"{host.name} cut off by nftables for {healed - start:.2f} s, then healed")
    return start, healed + CUT_AFTER_HEAL


# ---- figures ------------------------------------------------------------------------------

def window_of(start, windows):
    for name, (begin, end) in windows.items():
        if begin <= start <= end:
            return name
    return "no fault"


def tally(record, windows):
    """Per window: requests, 5xx, connection errors, each for GET and POST."""
    table = {name: {"GET": [0, 0, 0], "POST": [0, 0, 0]} for name in list(windows) + ["no fault"]}
    bad = []
    for start, end, method, kind, status, error in record.requests:
        if kind == "direct":
            continue  # hosts asked directly while down are expected to fail
        name = window_of(start, windows)
        row = table[name][method]
        row[0] += 1
        if status is None:
            row[2] += 1
        elif status >= 500:
            row[1] += 1
        if (status is None or status >= 500) and (method == "GET" or name == "graceful restart"):
            bad.append(f"{method} {kind} in '{name}' at {start:.2f}: {status} {error}")
    return table, bad


def measure(guide, work, hosts, seconds):
    """Requests/s of GET / through nginx, for 1, 2 and 3 hosts, with the
    upstream pool on and off."""
    wrk = shutil.which("wrk")
    if not wrk:
        return {}, "wrk is not installed: no throughput figures"
    results = {}
    for count in (1, 2, 3):
        for pool in (True, False):
            port = free_loopback_port()
            conf = os.path.join(work, f"measure-{count}-{int(pool)}.conf")
            with open(conf, "w") as f:
                f.write(several_hosts_config(guide, work, port, [h.address for h in hosts[:count]], pool))
            proxy = Child(f"nginx-measure-{count}-{int(pool)}",
                          [nginx_program(), "-p", work, "-e", os.path.join(work, "nginx-error.log"), "-c", conf],
                          work, work)
            try:
                wait_for_port(port)
                done = subprocess.run([wrk, f"-t{MEASURE_THREADS}", f"-c{MEASURE_CONNECTIONS}", f"-d{seconds}s",
                                       "--timeout", "5s", f"http://127.0.0.1:{port}/"],
                                      capture_output=True, text=True, timeout=seconds + 30)
                rate = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
                errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
                results[(count, pool)] = (float(rate.group(1)) if rate else 0.0,
                                          int(errors.group(1)) if errors else 0,
                                          [closing_connections(h.address) for h in hosts])
            finally:
                proxy.stop(signal.SIGTERM)
    return results, ""


def closing_connections(address):
    """nginx's closed connections to a host still in TIME_WAIT (60 s): each
    holds one of the ports that connections to that host can use."""
    listed = subprocess.run(["ss", "-Htan", "state", "time-wait", "dst", address], capture_output=True, text=True,
                            timeout=30)
    return len(listed.stdout.splitlines())


def nginx_program():
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)), "")


def figures_text(shared, table, throughput, note):
    f = shared.figures
    lines = ["figures:"]
    rate = f["reload_misses"] / f["reloads"] if f["reloads"] else 0.0
    lines.append(f"  reload-miss rate: {f['reload_misses']}/{f['reloads']} = {rate:.3f} (first reload through "
                 f"nginx after a 303); {f['host_checks']} direct host checks during the load, "
                 f"{len(shared.deferred)} deferred to the end")
    lines.append(f"  suggestions: sent {f['sent']}, answered 303 {f['answered']}, lost {f['lost']}, "
                 f"sent again {f['retried']} times after a 5xx or error; {f['sent_twice']} sent twice on "
                 f"purpose ({f['second_answered']} answered 303 again); duplicated rows: {f.get('duplicates', 0)}")
    lines.append(f"  removals by the admin: {f['removals']}")
    for name, methods in table.items():
        parts = [f"{m} {n} sent, {fives} 5xx, {errors} errors" for m, (n, fives, errors) in methods.items()]
        lines.append(f"  {name}: " + "; ".join(parts))
    if throughput:
        base = throughput.get((1, True), (0.0, 0))[0] or 1.0
        for (count, pool), (rate, errors, waiting) in sorted(throughput.items(),
                                                              key=lambda i: (i[0][0], not i[0][1])):
            lines.append(f"  GET / through nginx, {count} host{'s' if count > 1 else ''}, upstream keep-alive "
                         f"{'on ' if pool else 'off'}: {rate:7.0f} requests/s ({rate / base:.2f} x 1 host with "
                         f"keep-alive; {errors} non-2xx; TIME_WAIT to the hosts then: "
                         f"{', '.join(str(w) for w in waiting)})")
    if note:
        lines.append(f"  {note}")
    return "\n".join(lines) + "\n"


def host_lines_text(hosts):
    counts = {}
    for host in hosts:
        for line in host.error_lines():
            counts[line] = counts.get(line, 0) + 1
    lines = [f"  {n} x {line}" for line, n in sorted(counts.items())]
    return "hosts' failure and security lines:" + ("\n" + "\n".join(lines) if lines else " none") + "\n"


# ---- the run ---------------------------------------------------------------------------------

def preconditions(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    demo, site, guide = argv[1], argv[2], argv[3]
    if os.geteuid() != 0:
        skip("network namespaces, veth links and nftables need root")
    if not demo or not os.access(demo, os.X_OK):
        skip(f"the demo binary is not built ({demo or 'no demo target'})")
    for tool, package in (("ip", "iproute2"), ("nft", "nftables"), ("runuser", "util-linux")):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (apt-get install {package})")
    if not nginx_program():
        skip("nginx is not installed (apt-get install nginx)")
    if not postgres_bin():
        skip("the PostgreSQL server tools are not installed (apt-get install postgresql)")
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        skip("there is no user 'nobody' to run PostgreSQL as")
    refusal = namespace_refusal()
    if refusal:
        skip(f"network namespaces or nftables are not available here: {refusal}")
    return os.path.abspath(demo), os.path.abspath(site), guide


def namespace_refusal():
    """Why a namespace of the test's own with an nftables table in it cannot be
    made here, or None: a container may list namespaces and refuse to make one."""
    name = f"pvclprobe{os.getpid()}"
    steps = (["ip", "netns", "add", name],
             ["ip", "netns", "exec", name, "nft", "add", "table", "inet", "probe"])
    try:
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True, timeout=10)
            if done.returncode != 0:
                return f"{' '.join(step[:3])}: {done.stderr.strip()}"
        return None
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


class Stopped(BaseException):
    pass


def on_signal(number, _frame):
    raise Stopped(f"signal {number}")


def main():
    demo, site, guide_path = preconditions(sys.argv)
    seconds = MEASURE_SECONDS_LONG if "--measure" in sys.argv else MEASURE_SECONDS
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    with open(guide_path) as f:
        guide = f.read()
    began = time.monotonic()
    teardown = Teardown()
    with work_directory("parvel-cluster-") as work:
        os.chmod(work, 0o755)  # the database server runs as another user
        hosts, ok = [], False
        try:
            remove_leftovers()
            postgres = Postgres(work, teardown)
            network = Network(HOSTS, teardown)
            environment = dict(os.environ, PARVEL_SECRET=SECRET, PARVEL_DEMO_ADMIN_PASSWORD=ADMIN_PASSWORD)
            environment.pop("PARVEL_DEMO_DATABASE", None)
            for net_host in network.hosts:
                host = Host(net_host, demo, site, postgres.uri, environment, work, WORKERS)
                teardown.add(host.name, host.end)
                hosts.append(host)
            start_together(hosts)
            print(f"{HOSTS} hosts on {', '.join(h.address for h in hosts)} (namespaces "
                  f"{', '.join(h.ns for h in hosts)}), {WORKERS} workers each, PostgreSQL on a Unix socket")

            proxy_port = free_loopback_port()
            conf = os.path.join(work, "nginx.conf")
            with open(conf, "w") as f:
                f.write(several_hosts_config(guide, work, proxy_port, [h.address for h in hosts]))
            proxy = Child("nginx", [nginx_program(), "-p", work, "-e", os.path.join(work, "nginx-error.log"),
                                    "-c", conf], work, work)
            teardown.add("nginx", lambda: proxy.stop(signal.SIGTERM))
            wait_for_port(proxy_port)

            record = Record()
            check_across_hosts(hosts, record)

            shared = Shared(hosts)
            deadline = time.monotonic() + LOAD_DEADLINE
            threads = [threading.Thread(target=reader, args=(i, proxy_port, record, shared, deadline))
                       for i in range(READERS)]
            threads += [threading.Thread(target=poster, args=(i, proxy_port, record, shared))
                        for i in range(POSTERS)]
            threads.append(threading.Thread(target=admin, args=(proxy_port, record, shared, deadline)))
            for t in threads:
                t.daemon = True
                t.start()
            windows = {}
            try:
                time.sleep(WARM_UP)
                windows["graceful restart"] = graceful_restart(hosts[2])
                time.sleep(BETWEEN_FAULTS)
                windows["kill"] = crash(hosts[0])
                time.sleep(BETWEEN_FAULTS)
                windows["cut-off"] = cut(hosts[1], teardown)
                end = max(w[1] for w in windows.values())
                while time.monotonic() < min(end, deadline):
                    time.sleep(0.2)
            finally:
                shared.stop.set()
                for t in threads:
                    t.join(CLIENT_TIMEOUT * 2)
            check(not any(t.is_alive() for t in threads), "a client did not finish")
            check(proxy.running(), "nginx ended")

            final_checks(hosts, record, shared)
            table, bad = tally(record, windows)
            throughput, note = measure(guide, work, hosts, seconds)
            text = figures_text(shared, table, throughput, note) + host_lines_text(hosts)
            figures_path = os.path.join(work, "figures.txt")
            with open(figures_path, "w") as f:
                f.write(text)
            print(f"{len(record.requests)} requests in {time.monotonic() - began:.0f} s; figures in "
                  f"{os.path.basename(figures_path)}:")
            print(open(figures_path).read(), end="")

            check(not bad, "failed requests:\n" + "\n".join(bad[:30]))
            check(not record.failures, "failures:\n" + "\n".join(record.failures[:30]))
            f = shared.figures
            check(f["lost"] == 0, f"{f['lost']} suggestions were never answered 303")
            check(f["reload_misses"] == 0, f"{f['reload_misses']} first reloads missed their suggestion")
            check(f["answered"] >= POSTERS, f"only {f['answered']} suggestions were answered")
            check(f["removals"] > 0, "the admin removed nothing")
            ok = True
        except BaseException:
            for h in hosts:
                print(h.log())
            print("--- nginx error.log:\n" + open(os.path.join(work, "nginx-error.log")).read()
                  if os.path.exists(os.path.join(work, "nginx-error.log")) else "")
            raise
        finally:
            problems = teardown.run()
            if ok:
                check(not problems, "the teardown failed")
    print(f"everything removed; {time.monotonic() - began:.0f} s in all")


def start_together(hosts):
    """The hosts started at once, as a site's hosts come up together: their
    migrations are applied once under the database's lock."""
    problems = []

    def start(host):
        try:
            host.start()
        except Failure as failure:
            problems.append(str(failure))
    starting = [threading.Thread(target=start, args=(h,)) for h in hosts]
    for t in starting:
        t.start()
    for t in starting:
        t.join(START_TIMEOUT + 5)
    check(not problems and all(h.running() for h in hosts), "a host did not start: " + "\n".join(problems))


def final_checks(hosts, record, shared):
    """Every host, asked directly now that all are back, shows the same
    shelf: each answered suggestion once, no removed one, unique ids."""
    shelves = {}
    for host in hosts:
        ids = suggestion_ids(record, Browser(0, DIRECT_TIMEOUT * 3), via=host.address)
        check(ids is not None, f"{host.name} does not answer /api/books")
        shelves[host.name] = ids
    first = next(iter(shelves.values()))
    for name, ids in shelves.items():
        check(ids == first, f"{name} has another shelf than {hosts[0].name}")
    titles = list(first.values())
    duplicates = len(titles) - len(set(titles))
    shared.figures["duplicates"] = duplicates
    check(duplicates == 0, f"{duplicates} suggestions are stored twice")
    for ident, title in shared.removed.items():
        check(ident not in first, f"removed suggestion {ident} is still on the shelf")
    for title, ident in shared.answered.items():
        if ident in shared.removed:
            continue
        check(title in titles, f"{title!r}, answered 303, is not on the shelf")
    for title, address in shared.deferred:
        host = next(h for h in hosts if h.address == address)
        if shared.answered.get(title) in shared.removed:
            continue
        check(title in shelves[host.name].values(), f"{host.name} does not show {title!r}")


if __name__ == "__main__":
    run(main)
