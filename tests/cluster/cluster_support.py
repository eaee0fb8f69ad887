"""Pieces of the several-hosts test: network namespaces joined to the root
namespace by veth pairs, a PostgreSQL server of the test's own, the demo on
each host, nginx configured from the deploy guide, and a small browser that
keeps its cookies. Everything made here is recorded in a Teardown and undone
in reverse order, whatever happened."""

import glob
import http.client
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scale"))
from scale_support import (Child, Failure, check, children, pid_gone, read_text,  # noqa: E402,F401
                           stop_when_idle, wait_until, START_TIMEOUT, STOP_TIMEOUT)

# The test's own private range: host i of a run lives on 10.213.(BASE+i).0/24,
# the root side of its veth being .1 and the host .2.
SUBNET_PREFIX = "10.213."
SUBNET_BLOCK = 4          # third octets taken by one run (3 hosts, one spare)
HOST_PORT = 8080          # every host has a port space of its own
NAME_PREFIX = "pvcl"      # namespaces and links of this test: pvcl<pid>...
NFT_TABLE = "parvel_cluster"
COMMAND_TIMEOUT = 20.0

POSTGRES_USER = "nobody"  # the server refuses to run as root
POSTGRES_SUPERUSER = "demo"
DATABASE = "shelf"

BANNER = "Parvel server listening on {address}:{port}"

CSRF_FIELD = re.compile(r'name="csrf" value="([^"]+)"')
FORM_KEY_FIELD = re.compile(r'name="form_key" value="([0-9a-f]{32})"')


def run_command(argv, what, timeout=COMMAND_TIMEOUT, stdin_text=None):
    """Runs argv to its end; its output, or a Failure naming what failed."""
    done = subprocess.run(argv, input=stdin_text, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise Failure(f"{what}: {' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


class Teardown:
    """Undo steps run newest first; a step that fails is reported and the
    others still run."""

    def __init__(self):
        self.steps = []

    def add(self, what, step):
        self.steps.append((what, step))

    def run(self):
        problems = []
        while self.steps:
            what, step = self.steps.pop()
            try:
                step()
            except Exception as error:  # every step runs, whatever the one before did
                problems.append(f"{what}: {error!r}")
        for problem in problems:
            print(f"teardown: {problem}")
        return problems


# ---- network namespaces -------------------------------------------------------

def addresses_in_use():
    """The IPv4 addresses and routes of the root namespace, as text."""
    return run_command(["ip", "-4", "-o", "addr", "show"], "ip addr") + \
        run_command(["ip", "-4", "route", "show"], "ip route")


def free_subnet_base():
    """A block of third octets under 10.213. that no address or route of the
    root namespace uses (a run by someone else holds its own block)."""
    used = addresses_in_use()
    # Starting where the pid says, so that runs one after the other do not
    # meet the closing connections the last one left on the same addresses.
    blocks = list(range(0, 256 - SUBNET_BLOCK, SUBNET_BLOCK))
    first = os.getpid() % len(blocks)
    for base in blocks[first:] + blocks[:first]:
        if not any(f"{SUBNET_PREFIX}{base + i}." in used for i in range(SUBNET_BLOCK)):
            return base
    raise Failure(f"every block of {SUBNET_PREFIX}0.0/16 is in use")


def remove_leftovers():
    """Namespaces of earlier runs of this test whose process is gone (one cut
    short by SIGKILL had no chance to remove them). Links go with them."""
    listed = run_command(["ip", "netns", "list"], "ip netns list")
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        found = re.fullmatch(NAME_PREFIX + r"(\d+)h\d", name)
        if found and pid_gone(int(found.group(1))):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=COMMAND_TIMEOUT)
            print(f"removed the namespace {name} of an earlier run that had ended")


class Network:
    """One namespace per host, a veth pair to the root namespace, nothing else."""

    def __init__(self, hosts, teardown):
        self.base = free_subnet_base()
        self.hosts = []
        tag = f"{NAME_PREFIX}{os.getpid()}"
        for i in range(1, hosts + 1):
            octet = self.base + i
            host = {"index": i, "ns": f"{tag}h{i}", "root_link": f"{tag}r{i}", "host_link": f"{tag}n{i}",
                    "root_address": f"{SUBNET_PREFIX}{octet}.1", "address": f"{SUBNET_PREFIX}{octet}.2"}
            self._make(host, teardown)
            self.hosts.append(host)

    @staticmethod
    def _make(host, teardown):
        ns, root_link, host_link = host["ns"], host["root_link"], host["host_link"]
        run_command(["ip", "netns", "add", ns], "making a namespace")
        teardown.add(f"namespace {ns}", lambda: Network._remove(ns, root_link))
        run_command(["ip", "link", "add", root_link, "type", "veth", "peer", "name", host_link, "netns", ns],
                    "making a veth pair")
        run_command(["ip", "addr", "add", host["root_address"] + "/24", "dev", root_link], "root address")
        run_command(["ip", "link", "set", root_link, "up"], "root link up")
        run_command(["ip", "-n", ns, "addr", "add", host["address"] + "/24", "dev", host_link], "host address")
        run_command(["ip", "-n", ns, "link", "set", host_link, "up"], "host link up")
        run_command(["ip", "-n", ns, "link", "set", "lo", "up"], "host loopback up")

    @staticmethod
    def _remove(ns, root_link):
        # Deleting the namespace deletes its end of the pair, and so the pair.
        # The kernel removes the pair a little after the namespace goes: a link
        # that vanishes between the look and the delete is gone all the same.
        subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=COMMAND_TIMEOUT)
        if link_exists(root_link):
            subprocess.run(["ip", "link", "delete", root_link], capture_output=True, timeout=COMMAND_TIMEOUT)
        deadline = time.monotonic() + 5
        while link_exists(root_link) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(not link_exists(root_link), f"the veth link {root_link} is still there")
        listed = run_command(["ip", "netns", "list"], "ip netns list")
        check(ns not in listed.split(), f"the namespace {ns} is still there")


def link_exists(name):
    return subprocess.run(["ip", "link", "show", name], capture_output=True,
                          timeout=COMMAND_TIMEOUT).returncode == 0


def cut_off(host):
    """Drops every packet in and out of the host's link, inside its namespace,
    in a table of the test's own."""
    link = host.host_link
    rules = (f"table inet {NFT_TABLE} {{\n"
             f"  chain incoming {{ type filter hook input priority 0; policy accept; iifname \"{link}\" drop; }}\n"
             f"  chain outgoing {{ type filter hook output priority 0; policy accept; oifname \"{link}\" drop; }}\n"
             "}\n")
    run_command(["ip", "netns", "exec", host.ns, "nft", "-f", "-"], "nft cut-off", stdin_text=rules)


def heal(host):
    run_command(["ip", "netns", "exec", host.ns, "nft", "delete", "table", "inet", NFT_TABLE], "nft heal")


def is_cut_off(host):
    listed = subprocess.run(["ip", "netns", "exec", host.ns, "nft", "list", "tables"], capture_output=True,
                            text=True, timeout=COMMAND_TIMEOUT)
    return NFT_TABLE in listed.stdout


# ---- PostgreSQL -----------------------------------------------------------------

def postgres_bin():
    """The folder of initdb and pg_ctl: on the PATH, else Debian's newest."""
    found = shutil.which("initdb")
    if found:
        return os.path.dirname(os.path.realpath(found))
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                      key=lambda p: int(re.search(r"/(\d+)/bin/", p).group(1)))
    return os.path.dirname(versions[-1]) if versions else ""


class Postgres:
    """initdb and the server in a folder of the work directory, on a Unix
    socket in that folder only (every namespace shares the file system)."""

    def __init__(self, work, teardown):
        self.bin = postgres_bin()
        self.dir = os.path.join(work, "pg")
        os.mkdir(self.dir)
        user = pwd.getpwnam(POSTGRES_USER)
        os.chown(self.dir, user.pw_uid, user.pw_gid)
        data = os.path.join(self.dir, "data")
        self.pg_ctl = [self.tool("pg_ctl"), "-D", data]
        self._as_owner([self.tool("initdb"), "-D", data, "-U", POSTGRES_SUPERUSER, "--auth=trust", "-E", "UTF8",
                        "--no-sync"], "initdb", timeout=120)
        self._as_owner(self.pg_ctl + ["-o", f"-k {self.dir} -c listen_addresses='' -c max_connections=60",
                                      "-w", "-t", "60", "-l", os.path.join(self.dir, "server.log"), "start"],
                       "pg_ctl start", timeout=90)
        teardown.add("PostgreSQL", self.stop)
        run_command([self.tool("createdb"), "-h", self.dir, "-U", POSTGRES_SUPERUSER, DATABASE], "createdb")
        self.uri = f"postgresql:///{DATABASE}?host={self.dir}&user={POSTGRES_SUPERUSER}"

    def tool(self, name):
        return os.path.join(self.bin, name)

    def _as_owner(self, argv, what, timeout=COMMAND_TIMEOUT):
        return run_command(["runuser", "-u", POSTGRES_USER, "--"] + argv, what, timeout=timeout)

    def query(self, sql):
        return run_command([self.tool("psql"), "-h", self.dir, "-U", POSTGRES_SUPERUSER, "-d", DATABASE, "-Atc",
                            sql], "psql").strip()

    def stop(self):
        self._as_owner(self.pg_ctl + ["-m", "fast", "-w", "-t", "30", "stop"], "pg_ctl stop", timeout=60)


# ---- the demo on a host -----------------------------------------------------------

class Host:
    """The demo with its workers in the host's namespace, in a process group
    of its own; started again as often as the test likes."""

    def __init__(self, net_host, demo, site, uri, environment, work, workers):
        self.__dict__.update(net_host)
        self.name = f"host{self.index}"
        self.argv = ["ip", "netns", "exec", self.ns, demo, self.address, str(HOST_PORT), "--workers",
                     str(workers), "--keep-alive", "--behind-proxy", "--database", uri]
        self.site, self.environment, self.workers = site, environment, workers
        self.out_path = os.path.join(work, f"{self.name}.out")
        self.err_path = os.path.join(work, f"{self.name}.err")
        self.proc = None
        self.starts = 0

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        offset = len(read_text(self.out_path))
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen(self.argv, cwd=self.site, env=self.environment, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        self.starts += 1
        banner = BANNER.format(address=self.address, port=HOST_PORT)

        def ready():
            check(self.running(), f"{self.name} ended at start:\n{self.log()}")
            return read_text(self.out_path)[offset:].count(banner) >= self.workers
        wait_until(ready, START_TIMEOUT, f"{self.workers} banners of {self.name}")

    def worker_pids(self):
        return children(self.proc.pid) if self.running() else []

    def stop_gracefully(self):
        """SIGTERM to the parent only, as a service manager with KillMode=mixed
        sends it; the exit status of the parent."""
        workers = self.worker_pids()
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(STOP_TIMEOUT)
        wait_until(lambda: all(pid_gone(w) for w in workers), STOP_TIMEOUT, f"the workers of {self.name} to end")
        return status

    def kill(self):
        """SIGKILL to the whole process group, each worker stopped first at a
        moment it waits for connections, so that no answer is cut mid-way
        (what it had not read is lost, as on a crash)."""
        workers = self.worker_pids()
        for worker in workers:
            stop_when_idle(worker)
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(STOP_TIMEOUT)
        wait_until(lambda: all(pid_gone(w) for w in workers), STOP_TIMEOUT, f"the workers of {self.name} to end")

    def end(self):
        """Teardown: a graceful stop, then SIGKILL to the group it leads."""
        if self.proc is None:
            return
        workers = self.worker_pids()
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(STOP_TIMEOUT)
        for worker in workers:
            if not pid_gone(worker):
                os.kill(worker, signal.SIGKILL)

    def error_lines(self):
        """The host's failure and security lines, every start of it."""
        return [line for line in read_text(self.err_path).splitlines()
                if line.startswith(("[ERROR]", "[SECURITY]"))]

    def log(self):
        return (f"--- {self.name} stdout:\n{read_text(self.out_path)[-4000:]}"
                f"--- {self.name} stderr:\n{read_text(self.err_path)[-4000:]}")


# ---- nginx ------------------------------------------------------------------------

def guide_block(guide_text, marker):
    """The fenced nginx block of the deploy guide that holds marker."""
    for found in re.finditer(r"```nginx\n(.*?)```", guide_text, re.S):
        if marker in found.group(1):
            return found.group(1)
    raise Failure(f"no nginx block of the deploy guide holds {marker!r}")


SERVER_LINE = re.compile(r"^(\s*)server 10\.0\.0\.\d+:8080(.*)$", re.M)
LISTEN_COMMENT = re.compile(r"^(\s*)# listen, .*$", re.M)
UPSTREAM_POOL = re.compile(r"^\s*(keepalive|keepalive_timeout) .*\n", re.M)


def several_hosts_config(guide_text, work, listen_port, addresses, upstream_keepalive=True):
    """The guide's "Several hosts" block with the test's hosts for its
    example addresses and a listen line where it says where listen goes;
    without upstream_keepalive its pool lines are left out."""
    block = guide_block(guide_text, "# One line per host;")
    examples = list(SERVER_LINE.finditer(block))
    check(len(examples) >= len(addresses), f"the guide's upstream has {len(examples)} servers")
    indent, rest = examples[0].group(1), examples[0].group(2)
    servers = "\n".join(f"{indent}server {address}:{HOST_PORT}{rest}" for address in addresses)
    block = block[:examples[0].start()] + servers + block[examples[-1].end():]
    check(LISTEN_COMMENT.search(block), "the guide's server block has no listen comment")
    block = LISTEN_COMMENT.sub(lambda m: f"{m.group(0)}\n{m.group(1)}listen 127.0.0.1:{listen_port};", block)
    if not upstream_keepalive:
        block = UPSTREAM_POOL.sub("", block)
    return ("daemon off;\nmaster_process off;\nworker_processes 1;\n"
            f"pid {work}/nginx.pid;\nerror_log {work}/nginx-error.log warn;\n"
            "events {\n    worker_connections 512;\n}\n"
            "http {\n"
            f"    access_log {work}/nginx-access.log;\n"
            f"    client_body_temp_path {work}/client_body;\n    proxy_temp_path {work}/proxy;\n"
            f"    fastcgi_temp_path {work}/fastcgi;\n    uwsgi_temp_path {work}/uwsgi;\n"
            f"    scgi_temp_path {work}/scgi;\n"
            # Which host answered, for the test's own bookkeeping.
            "    add_header X-Upstream $upstream_addr always;\n"
            + block + "}\n")


# ---- a browser ----------------------------------------------------------------------

class Browser:
    """Cookies kept across requests to any host, a kept connection to nginx,
    and a fresh one for each request sent to a host directly."""

    def __init__(self, proxy_port, timeout):
        self.proxy_port = proxy_port
        self.timeout = timeout
        self.cookies = {}
        self.connection = None

    def _connection(self, via):
        if via is None:
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.proxy_port, timeout=self.timeout)
            return self.connection, True
        return http.client.HTTPConnection(via, HOST_PORT, timeout=self.timeout), False

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def request(self, method, target, fields=None, via=None, cookies=True):
        """(status, headers, body text); via is a host's address, or None for
        nginx. An error of the connection raises OSError or HTTPException."""
        connection, kept = self._connection(via)
        headers = {}
        if cookies and self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException):
            if kept:
                self.close()
            raise
        finally:
            if not kept:
                connection.close()
        if cookies:
            self._take_cookies(response.msg.get_all("Set-Cookie") or [])
        if kept and response.will_close:
            self.close()
        return response.status, response, text

    def _take_cookies(self, lines):
        for line in lines:
            pair, _, attributes = line.partition(";")
            name, _, value = pair.strip().partition("=")
            if re.search(r"(?i)max-age=0\b", attributes):
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value


def csrf_token(page):
    found = CSRF_FIELD.search(page)
    check(found, "the page has no CSRF token")
    return found.group(1)


def form_key(page):
    found = FORM_KEY_FIELD.search(page)
    check(found, "the page has no form key")
    return found.group(1)
