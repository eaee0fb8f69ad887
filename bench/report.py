#!/usr/bin/env python3
"""Turns one bench run's raw output into latest.md (tables of ratios) and
latest.png (a chart), beside each other in the output directory.

run.sh only runs things and keeps what they print; every figure is computed
here. Its interface with run.sh is the work directory, which holds:

  runs.tsv    one line per wrk run, in the order of the runs:
              NAME <TAB> URL <TAB> FILE. The k-th line of a NAME is round k of
              that target; FILE (relative to the work directory) is wrk's
              output as it printed it ("Requests/sec:", "Socket errors:",
              "Non-2xx or 3xx responses:").
              Server rows find their targets by NAME: "limit", and
              "parvel_KIND" / "nginx_KIND" for every KIND of SERVER_KINDS,
              "parvel_cN_wW" / "nginx_cN_wW" at N connections on W workers,
              "parvel_form_c64" / "proxy_form_c64" the form POST straight
              and through nginx. The keep-alive rows, wrk keeping its
              connections, are "ka_KIND_cN" at N connections, KIND one of
              limit, parvel_static_1k, parvel_handler_1k,
              parvel_cached_page, nginx_static_1k, proxy_pool (nginx in
              front with its pool of upstream connections) and
              proxy_unpooled (the same nginx without it, the library
              without keep-alive).
  cost.tsv    KIND <TAB> REQUESTS <TAB> START <TAB> FIRST <TAB> SECOND <TAB> END:
              the bench server's /stats lines ("key=value ..."), START from
              /stats/reset, FIRST and SECOND two /stats in a row (their
              difference is one /stats request's own cost), END after the
              REQUESTS requests of the kind.
  memory.tsv  "warm" <TAB> STATS, "soaked" <TAB> STATS and
              "requests" <TAB> WARM-UP COUNT <TAB> SOAK COUNT.
  probes.tsv  NAME <TAB> the probe line of bench_client ("probes=N answered=A
              p50_ms= p99_ms= max_ms= idle= idle_opened= idle_open_at_end=
              probing_s=") [<TAB> CSV <TAB> LOG <TAB> LASTED <TAB> CONNECTIONS
              <TAB> RATE]: idle_1, idle_many and idle_crowd_* with idle
              connections held open; attack_* during a slow-headers attack
              (attack_crowd_* the larger one) from one or more slowhttptest
              processes, CSV then being the comma-separated list of their
              per-second counts, LOG of their outputs, LASTED the attack's
              seconds, CONNECTIONS its connections in all and RATE each
              process's connections per second [<TAB> RSS <TAB> SPECS]: RSS
              the library's server's resident memory, its processes summed
              ("samples= first_kib= peak_kib= last_kib= processes=
              after_kib=": first just before the attack, the peak of the
              samples while it lasted, after a few seconds after it ended),
              SPECS the attack's slow clients ("MODE:CONNECTIONS",
              comma-separated, MODE headers, body or read). The slow-client
              rows are KIND_wN for N workers, KIND body_1, body_crowd, read
              or mixed. Names ending in _proxy are measured through nginx,
              the others on the library's server. ka_kept, ka_kept_idle and
              ka_kept_attack are measured while kept-alive clients sit idle
              on the library's server with keep-alive on (see kept.tsv):
              alone, with idle connections that send nothing, and during a
              slow-headers attack.
  kept.tsv    NAME <TAB> "kept=K kept_opened=O kept_alive=A
              kept_open_at_end=E": the kept-alive clients under the probe row
              NAME, K wanted, O opened with their request answered, A of
              those answers saying keep-alive, E still kept by the server
              when the row ended.
  kernel.start, kernel.end   NAME <TAB> VALUE: the kernel's connection
              settings when the run began and when it ended.
  syscalls.tsv BUILD <TAB> KIND <TAB> CLIENTS <TAB> REQUESTS <TAB> FILE:
              strace -c's summary over REQUESTS requests of KIND from CLIENTS
              clients at once, BUILD "after" (this build) or "before" (the
              baseline build).
              The handler's answer over kept connections has two peers:
              ka_nginx_handler_1k_cN (nginx's return of the same bytes) and
              ka_mhd_handler_1k_cN (the libmicrohttpd server).
  cpu.tsv     NAME <TAB> TICKS <TAB> FILE: the CPU time (user and system,
              in clock ticks) the server of a wrk run spent over it, its
              children included; FILE is that run's wrk output (its
              "N requests in" line gives the requests).
  templates.json, templates_counting.json   Google Benchmark's JSON output.
  jinja.json  jinja_bench.py's output.

Any of them may be absent or empty; its figures are then n/a. The run's
settings come as options (see main).
"""
import argparse
import datetime
import json
import math
import os
import re
import shutil
import subprocess
import sys

CHART_LABELS = {"static_1k": "static 1 KiB", "static_64k": "static 64 KiB",
                "static_4m": "static 4 MiB", "404": "404 page",
                "page": "table page", "page_shared": "page, context once",
                "page_fixed": "page bytes only", "handler_1k": "handler 1 KiB",
                "cached_page": "page, cache on", "cached_page_shared": "page, cache on, context once",
                "small": "small page", "table10": "10-row table", "table": "100-row table",
                "chain": "include chain"}
SERVER_KINDS = [
    ("static_1k", "static file, 1 KiB"),
    ("static_64k", "static file, 64 KiB"),
    ("static_4m", "static file, 4 MiB"),
    ("404", "404 page"),
    ("page", "handler page: 100-row loop, two includes"),
    ("page_shared", "the same page, context filled once at start-up"),
    ("page_fixed", "the same page's bytes sent as they are, no render"),
    ("handler_1k", "a handler's answer, 1 KiB body (nginx: return of the same bytes)"),
    ("cached_page", "handler page with the template cache on (checked every render)"),
    ("cached_page_shared", "the same, context filled once at start-up"),
]
TEMPLATE_PAGES = [
    ("small", "small page, 5 variables"),
    ("table10", "10-row table"),
    ("table", "100-row table"),
    ("page", "100-row table with two includes"),
    ("chain", "include chain, 10 files deep"),
]
TARGETS = {"nginx_static_1k": 1.0, "page_vs_static": 0.7, "mustache_table": 2.0,
           "jinja_table": 5.0, "cached_page_vs_handler": 0.8, "cached_vs_mustache_once": 3.0, "nginx_static_64k": 1.1,
           "limit_static_1k": 0.9, "c64_p99_ms": 10.0, "c64_w1": 1.0, "c64_w4": 0.9, "probe_p99_ms": 20.0,
           "nginx_static_4m": 1.0, "static_4m_p99_over_nginx": 2.0, "rss_peak_mib": 64, "rss_after_mib": 8,
           "kept_vs_nginx": 1.0, "pool_vs_unpooled": 1.3, "kept_handler_c64": 1.1, "kept_handler_c8": 1.0,
           "cached_on_change_vs_mustache_once": 5.0}
# The peers of the handler's answer over kept connections: at 64
# connections and more the library must be kept_handler_c64 times as fast as
# each, below that kept_handler_c8.
KEPT_HANDLER_PEERS = [("nginx", "nginx's return of the same bytes (one worker, keepalive on)"),
                      ("mhd", "libmicrohttpd (one epoll thread, keep-alive)")]
# The probe rows, in the report's order. The first one has no target.
PROBES = ["idle_1", "idle_many", "attack_parvel", "attack_crowd_parvel", "idle_crowd_parvel",
          "attack_proxy", "attack_crowd_proxy", "idle_crowd_proxy"]
# The slow-client rows, in the report's order: every kind of attack with 1
# and with 4 workers, alone and behind nginx.
SLOW_KINDS = ["body_1", "body_crowd", "read", "mixed"]
SLOW_WORKERS = [1, 4]
SLOW_PROBES = [f"{kind}_w{workers}{where}" for workers in SLOW_WORKERS for where in ("", "_proxy")
               for kind in SLOW_KINDS]
SLOW_MODES = {"headers": "slow headers", "body": "slow body", "read": "slow read"}
# The library's table of connections waiting for their request.
SERVER_TABLE = 4096
ALL_PARTS = ["throughput", "probes", "slow", "keepalive", "syscalls", "cost", "memory", "templates"]
# The keep-alive rows: the library's target kind, its label, and nginx's
# kind beside it (None: nginx has nothing to compare).
KEEPALIVE_KINDS = [("static_1k", "static file, 1 KiB (nginx: the same file)", "static_1k"),
                   ("handler_1k", "a handler's answer, 1 KiB body (nginx: the static 1 KiB file)",
                    "static_1k"),
                   ("cached_page", "handler page, 100-row loop, two includes, template cache on", None)]
# The probe rows with kept-alive clients idle, in the report's order.
KEPT_PROBES = ["ka_kept", "ka_kept_idle", "ka_kept_attack"]
SYSCALL_KINDS = [("static_1k", "static file, 1 KiB"), ("static_64k", "static file, 64 KiB"),
                 ("static_4m", "static file, 4 MiB"), ("404", "404 page"),
                 ("page", "handler page"), ("cached_page", "handler page, template cache on"),
                 ("form", "form POST, 1 KiB echoed")]
# The calls whose counts the table gives by themselves, present or not.
SYSCALLS_NAMED = ["sendfile", "rt_sigprocmask", "fcntl"]
KIB_PER_MIB = 1024
NA = "n/a"


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def read_json(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return None if math.isnan(value) else value


def ratio(numerator, denominator):
    if numerator is None or denominator in (None, 0):
        return None
    return numerator / denominator


def fmt_rate(value):
    return NA if value is None else f"{value:,.0f}"


def fmt_spread(spread):
    if not spread or spread[0] is None:
        return NA
    return f"{spread[0]:,.0f} to {spread[1]:,.0f}"


def fmt_ratio(value):
    return NA if value is None else f"{value:.2f}x"


def fmt_ns(value):
    if value is None:
        return NA
    if value >= 1e6:
        return f"{value / 1e6:.2f} ms"
    if value >= 1e3:
        return f"{value / 1e3:.1f} us"
    return f"{value:.0f} ns"


def fmt_int(value):
    return NA if value is None else f"{value:,.0f}"


def stats_fields(line):
    fields = {}
    for part in line.split():
        key, _, value = part.partition("=")
        fields[key] = int(value) if value.lstrip("-").isdigit() else value
    return fields


# ---- the figures ------------------------------------------------------------

def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def wrk_duration_ms(text):
    """A wrk duration ("812.00us", "5.23ms", "1.02s", "1.50m") in ms."""
    for unit, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3), ("m", 6e4)):
        if text.endswith(unit):
            value = number(text[:-len(unit)])
            return None if value is None else value * scale
    return None


def wrk_fields(path):
    """The rate, the socket errors, the count of answers that were no
    success and the 99th latency percentile (ms) in one wrk output."""
    rate, errors, p99 = None, None, None
    refused = None
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if line.startswith("Requests/sec:"):
                    rate = number(line.split(":", 1)[1].strip())
                elif line.startswith("Socket errors:"):
                    errors = line.split(":", 1)[1].strip()
                elif line.startswith("Non-2xx or 3xx responses:"):
                    refused = line.split(":", 1)[1].strip()
                elif line.startswith("99%") and p99 is None:
                    p99 = wrk_duration_ms(line.split()[-1])
    except OSError:
        pass
    return rate, errors, refused, p99


def wrk_runs(work):
    """Each target's rate and p99 latency in every round (the k-th run of a
    name is round k), and the (name, url, text) of every run that reported
    socket errors or, but for the 404 targets, answers that were no success."""
    rounds, p99s, errors = {}, {}, []
    for name, url, file in read_tsv(os.path.join(work, "runs.tsv")):
        rate, error, refused, p99 = wrk_fields(os.path.join(work, file))
        rounds.setdefault(name, []).append(rate)
        p99s.setdefault(name, []).append(p99)
        if refused and not name.endswith("_404"):
            error = "; ".join(part for part in (error, f"{refused} answers not 2xx or 3xx") if part)
        if error:
            errors.append((name, url, error))
    return rounds, p99s, errors


def round_ratio(rounds, numerator, denominator):
    """The median over the rounds of the two targets' ratio in the same round,
    so that a change in the machine's speed between rounds cancels out."""
    tops, bottoms = rounds.get(numerator), rounds.get(denominator)
    if not tops or not bottoms:
        return None
    return median(ratio(top, bottom) for top, bottom in zip(tops, bottoms))


def server_figures(rounds):
    """The median rate of every target with its lowest and highest run, and
    the server rows."""
    rates, spreads = {}, {}
    for name, values in rounds.items():
        measured = [v for v in values if v is not None]
        rates[name] = median(measured)
        spreads[name] = (min(measured), max(measured)) if measured else (None, None)
    limit = rates.get("limit")
    rows = []
    for kind, label in SERVER_KINDS:
        parvel = rates.get("parvel_" + kind)
        nginx = rates.get("nginx_" + kind) if not kind.startswith("page") else None
        rows.append({"kind": kind, "label": label, "parvel": parvel, "nginx": nginx,
                     "parvel_spread": spreads.get("parvel_" + kind),
                     "nginx_spread": spreads.get("nginx_" + kind) if nginx else None,
                     "parvel_vs_limit": round_ratio(rounds, "parvel_" + kind, "limit"),
                     "nginx_vs_limit": round_ratio(rounds, "nginx_" + kind, "limit") if nginx else None,
                     "parvel_vs_nginx": round_ratio(rounds, "parvel_" + kind, "nginx_" + kind)
                     if nginx else None,
                     "parvel_vs_static": round_ratio(rounds, "parvel_" + kind, "parvel_static_1k"),
                     "parvel_vs_handler": round_ratio(rounds, "parvel_" + kind, "parvel_handler_1k")})
    return limit, spreads.get("limit"), rows


def concurrency_figures(rounds, p99s):
    """The 64-connection rows: each server's median rate and median p99, and
    the library against nginx with as many workers."""
    rows = []
    for workers in (1, 4):
        parvel, nginx = f"parvel_c64_w{workers}", f"nginx_c64_w{workers}"
        rows.append({"workers": workers,
                     "parvel": median(rounds.get(parvel, [])),
                     "nginx": median(rounds.get(nginx, [])),
                     "parvel_p99": median(p99s.get(parvel, [])),
                     "nginx_p99": median(p99s.get(nginx, [])),
                     "parvel_vs_nginx": round_ratio(rounds, parvel, nginx)})
    return rows


def form_figures(rounds, p99s):
    """The form POST at 64 connections: the library straight and through
    nginx, the median rate and p99 of each, and their ratio."""
    parvel, proxy = "parvel_form_c64", "proxy_form_c64"
    return {"parvel": median(rounds.get(parvel, [])), "proxy": median(rounds.get(proxy, [])),
            "parvel_p99": median(p99s.get(parvel, [])), "proxy_p99": median(p99s.get(proxy, [])),
            "parvel_vs_proxy": round_ratio(rounds, parvel, proxy)}


def keepalive_figures(rounds, p99s, counts):
    """The keep-alive rows at every connection count: the library's median
    rate and p99 against nginx's and the limit's, and behind nginx, with the
    pool against without it."""
    rows, proxy = [], []
    for open_ in counts:
        limit = f"ka_limit_c{open_}"
        for kind, label, nginx_kind in KEEPALIVE_KINDS:
            parvel = f"ka_parvel_{kind}_c{open_}"
            nginx = f"ka_nginx_{nginx_kind}_c{open_}" if nginx_kind else None
            rows.append({"kind": kind, "label": label, "connections": open_, "has_nginx": nginx is not None,
                         "parvel": median(rounds.get(parvel, [])),
                         "parvel_p99": median(p99s.get(parvel, [])),
                         "nginx": median(rounds.get(nginx, [])) if nginx else None,
                         "nginx_p99": median(p99s.get(nginx, [])) if nginx else None,
                         "limit": median(rounds.get(limit, [])),
                         "parvel_vs_nginx": round_ratio(rounds, parvel, nginx) if nginx else None,
                         "parvel_vs_limit": round_ratio(rounds, parvel, limit)})
        pool, unpooled = f"ka_proxy_pool_c{open_}", f"ka_proxy_unpooled_c{open_}"
        proxy.append({"connections": open_,
                      "pool": median(rounds.get(pool, [])), "pool_p99": median(p99s.get(pool, [])),
                      "unpooled": median(rounds.get(unpooled, [])),
                      "unpooled_p99": median(p99s.get(unpooled, [])),
                      "pool_vs_unpooled": round_ratio(rounds, pool, unpooled)})
    return rows, proxy


def wrk_requests(path):
    """The requests wrk counted in one run ("N requests in 5.00s, ...")."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.match(r"\s*(\d+) requests in ", line)
                if found:
                    return int(found.group(1))
    except OSError:
        pass
    return None


def cpu_figures(work):
    """Each measured target's CPU time per request (us), the median of its runs."""
    ticks_per_second = os.sysconf("SC_CLK_TCK")
    runs = {}
    for name, ticks, file in read_tsv(os.path.join(work, "cpu.tsv")):
        requests = wrk_requests(os.path.join(work, file))
        spent = number(ticks)
        if requests and spent is not None:
            runs.setdefault(name, []).append(spent / ticks_per_second * 1e6 / requests)
    return {name: median(values) for name, values in runs.items()}


def kept_handler_peers(rounds):
    """The peers the run measured: libmicrohttpd only where its server was built."""
    return [(peer, label) for peer, label in KEPT_HANDLER_PEERS
            if peer != "mhd" or any(name.startswith("ka_mhd_") for name in rounds)]


def kept_handler_figures(rounds, p99s, cpu, counts):
    """The handler's 1 KiB answer over kept connections at every connection
    count: the library's and each peer's median rate, p99 and CPU time per
    request, and the library against each peer."""
    rows = []
    for open_ in counts:
        names = {key: f"ka_{key}_handler_1k_c{open_}" for key in ("parvel", "nginx", "mhd")}
        bound = TARGETS["kept_handler_c64" if open_ >= 64 else "kept_handler_c8"]
        row = {"connections": open_, "bound": bound}
        for key, name in names.items():
            row[key] = median(rounds.get(name, []))
            row[key + "_p99"] = median(p99s.get(name, []))
            row[key + "_cpu_us"] = cpu.get(name)
        for peer, _ in KEPT_HANDLER_PEERS:
            row["vs_" + peer] = round_ratio(rounds, names["parvel"], names[peer])
        rows.append(row)
    return rows


def kept_figures(work):
    """The kept-alive clients under each probe row, by the row's name."""
    return {entry[0]: {k: number(v) for k, v in stats_fields(entry[1]).items()}
            for entry in read_tsv(os.path.join(work, "kept.tsv")) if len(entry) > 1}


def probe_label(args, name):
    where = ", Parvel behind nginx" if name.endswith("_proxy") else ", Parvel alone"
    if name == "idle_1":
        return "1 idle connection open"
    if name == "idle_many":
        return f"{args.idle:,} idle connections open"
    if name.startswith("idle_crowd"):
        return f"{args.crowd:,} idle connections open{where}"
    attackers = args.crowd if name.startswith("attack_crowd") else args.attack_connections
    return f"slow-headers attack of {attackers:,} connections{where}"


def slow_attacks(args, name, row):
    """The slow clients of a slow-client row: (mode, connections) pairs, as
    the run recorded them or, for a row that did not run, as it would have."""
    if row and row.get("attacks"):
        return row["attacks"]
    kind = name.split("_w")[0]
    return {"body_1": [("body", 1)], "body_crowd": [("body", args.slow_bodies)],
            "read": [("read", args.slow_reads)],
            "mixed": [("body", args.slow_bodies), ("read", args.slow_reads)]}[kind]


def slow_label(args, name, row):
    clients = " and ".join(f"{SLOW_MODES.get(mode, mode)} of {count:,} connection"
                           f"{'' if count == 1 else 's'}" for mode, count in slow_attacks(args, name, row))
    workers = name.split("_w")[1].split("_")[0]
    where = "behind nginx" if name.endswith("_proxy") else "alone"
    return f"{clients}, {workers} worker{'' if workers == '1' else 's'}, Parvel {where}"


def slowhttptest_exit_status(path):
    """The reason slowhttptest gives for ending ("Hit test time limit", "No
    open connections left", ...), its colours taken out."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        text = re.sub(r"\x1b\[[0-9;]*m", "", f.read())
    found = re.search(r"Exit status:\s*(.+)", text)
    return found.group(1).strip() if found else None


def attack_open_at_most(work, csvs):
    """The most connections the attack's processes had open together in one
    second (they start together, so their seconds line up)."""
    by_second = {}
    for csv in csvs:
        # slowhttptest's CSV: seconds, closed, pending, connected, available
        for row in read_csv_rows(os.path.join(work, csv)):
            second = number(row[0])
            connected = number(row[3]) if len(row) > 3 else None
            if second is not None and connected is not None:
                by_second[second] = by_second.get(second, 0) + connected
    return max(by_second.values()) if by_second else None


def probe_figures(work):
    """Every probe row: the probe line's fields and, for an attack, the most
    connections slowhttptest had open in any second, how long the attack
    lasted and why it ended."""
    rows = {}
    for entry in read_tsv(os.path.join(work, "probes.tsv")):
        fields = {k: number(v) for k, v in stats_fields(entry[1]).items()}
        fields["attack_open"] = attack_open_at_most(work, entry[2].split(",")) if len(entry) > 2 else None
        if len(entry) > 6:
            logs = entry[3].split(",")
            statuses = [slowhttptest_exit_status(os.path.join(work, log)) for log in logs]
            fields["exit_status"] = "; ".join(sorted({status for status in statuses if status}))
            fields["processes"] = len(logs)
            fields["lasted_s"] = number(entry[4])
            fields["connections"] = number(entry[5])
            fields["rate"] = number(entry[6])
        if len(entry) > 8:
            fields["rss"] = {k: number(v) for k, v in stats_fields(entry[7]).items()}
            fields["attacks"] = [(mode, int(count)) for mode, _, count in
                                 (attack.partition(":") for attack in entry[8].split(","))]
        rows[entry[0]] = fields
    return rows


def kernel_figures(work):
    """The kernel settings read at the start and at the end: (name, start, end)."""
    start = dict(read_tsv(os.path.join(work, "kernel.start")))
    end = dict(read_tsv(os.path.join(work, "kernel.end")))
    return [(name, value, end.get(name, NA)) for name, value in start.items()]


def read_csv_rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.strip().split(",") for line in f if line.strip()][1:]


def strace_summary(path):
    """strace -c's table: calls of every system call, errors included."""
    calls = {}
    if not os.path.exists(path):
        return calls
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[3].isdigit() or parts[-1] == "total":
                continue
            calls[parts[-1]] = int(parts[3])
    return calls


def syscall_figures(work):
    """System calls per request, by build and kind, with the calls by name."""
    figures = {}
    for build, kind, clients, requests, file in read_tsv(os.path.join(work, "syscalls.tsv")):
        calls = strace_summary(os.path.join(work, file))
        count = int(requests)
        figures[(build, kind, int(clients))] = {"total": sum(calls.values()) / count if calls else None,
                                  "by_name": {name: n / count for name, n in calls.items()}}
    return figures


def template_figures(work):
    bench = read_json(os.path.join(work, "templates.json")) or {}
    context = bench.get("context", {})
    medians = {}
    for entry in bench.get("benchmarks", []):
        if entry.get("aggregate_name", "median") != "median":
            continue
        name = entry.get("run_name", entry["name"])
        unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
        medians[name] = {"ns": entry["real_time"] * unit}
    counted = read_json(os.path.join(work, "templates_counting.json")) or {}
    for entry in counted.get("benchmarks", []):
        name = entry.get("run_name", entry["name"])
        if name in medians and "allocs" in entry:
            medians[name]["allocs"] = entry["allocs"]
    jinja = read_json(os.path.join(work, "jinja.json")) or {}
    rows = []
    for page, label in TEMPLATE_PAGES:
        full = medians.get("parvel_render_template/" + page, {})
        cached = medians.get("parvel_render_cached/" + page, {})
        cached_interval = medians.get("parvel_render_cached_interval/" + page, {})
        in_loop = medians.get("parvel_render_cached_in_loop/" + page, {})
        segment = medians.get("parvel_render_segment/" + page, {})
        mustache = medians.get("mustache_parse_render/" + page, {})
        mustache_once = medians.get("mustache_parsed_once/" + page, {})
        jinja_page = jinja.get("pages", {}).get(page, {})
        rows.append({
            "page": page, "label": label,
            "render_template": full.get("ns"), "segment": segment.get("ns"),
            "cached": cached.get("ns"), "cached_interval": cached_interval.get("ns"),
            "cached_in_loop": in_loop.get("ns"),
            "mustache_once_over_in_loop": ratio(mustache_once.get("ns"), in_loop.get("ns")),
            "mustache": mustache.get("ns"), "mustache_once": mustache_once.get("ns"),
            "jinja": jinja_page.get("ns"),
            "allocs_parvel": full.get("allocs"), "allocs_mustache": mustache.get("allocs"),
            "allocs_cached": cached.get("allocs"), "allocs_mustache_once": mustache_once.get("allocs"),
            "mustache_over_parvel": ratio(mustache.get("ns"), full.get("ns")),
            "jinja_over_parvel": ratio(jinja_page.get("ns"), full.get("ns")),
            "mustache_once_over_cached": ratio(mustache_once.get("ns"), cached.get("ns")),
            "mustache_once_over_interval": ratio(mustache_once.get("ns"), cached_interval.get("ns")),
            "jinja_over_cached": ratio(jinja_page.get("ns"), cached.get("ns")),
            "same_mustache": context.get("same_output_mustache_" + page),
            "same_cached": context.get("same_output_cached_" + page),
            "same_jinja": jinja_page.get("same_output"),
        })
    return rows, jinja.get("version")


def cost_figures(work):
    """Allocations and bytes per request of each kind, without the share of
    the /stats request that read the counters at the end; the peak heap above
    the idle server and the resident high-water mark."""
    rows = []
    for kind, requests, start, first, second, end in read_tsv(os.path.join(work, "cost.tsv")):
        count = int(requests)
        start, first, second, end = (stats_fields(line) for line in (start, first, second, end))
        stats_calls = second["calls"] - first["calls"]
        stats_bytes = second["bytes"] - first["bytes"]
        calls = end["calls"] - second["calls"] - stats_calls
        allocated = end["bytes"] - second["bytes"] - stats_bytes
        rows.append({"kind": kind, "allocs": calls / count, "bytes": allocated / count,
                     "peak_heap": end["peak_live"] - start["live"], "hwm_kib": end["hwm_kib"]})
    return rows


def memory_figures(work):
    lines = {row[0]: row[1:] for row in read_tsv(os.path.join(work, "memory.tsv"))}
    if "warm" not in lines or "soaked" not in lines:
        return None
    warm = stats_fields(lines["warm"][0])
    soaked = stats_fields(lines["soaked"][0])
    warmup, soak = (int(v) for v in lines["requests"])
    return {"warm": warm, "soaked": soaked, "warmup_requests": warmup, "soak_requests": soak}


# ---- the report -------------------------------------------------------------

def yes_no(value):
    return NA if value is None else ("yes" if value else "no")


def met(measured, required):
    return NA if measured is None else ("yes" if measured >= required else "no")


def machine_line(args):
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    wrk = ""
    if "throughput" in args.parts:
        wrk = (f" wrk: {args.wrk_threads} threads, {args.connections} connections, header "
               f"\"Connection: close\" (one request per connection), {args.duration} s per run, "
               f"median of {args.repeat} runs.")
    return (f"Run of {stamp} on {os.cpu_count()} cores ({cpu}), Release build.{wrk} "
            f"Load average when the run began: {args.load}. CPUs: {args.cpu_split}.")


def fmt_ms(value):
    return NA if value is None else f"{value:.2f} ms"


def below(measured, bound):
    return NA if measured is None else ("yes" if measured < bound else "no")


def intro_lines(args):
    lines = ["# Parvel benchmarks", ""]
    if args.smoke:
        lines += ["**Smoke run: tiny loads, the figures mean nothing.**", ""]
    if args.parts != ALL_PARTS:
        lines += [f"**Partial run: only {', '.join(args.parts)}.**", ""]
    lines += [machine_line(args), "",
              "Every figure is measured in the same run as its reference. The limit is a "
              "single-threaded accept/read/write/close server that answers a fixed 200 answer "
              "with a 1 KiB body; nginx runs with one worker process, keepalive off, sendfile on "
              "and its access log written to a file; the library's server writes its "
              "\"Accessing\" lines to a file too, and so does the libmicrohttpd peer.", ""]
    return lines


def probe_target_met(row):
    if row is None or row.get("p99_ms") is None:
        return None
    return row.get("answered") == row.get("probes") and row["p99_ms"] < TARGETS["probe_p99_ms"]


def probe_measured(row):
    if row is None:
        return NA
    return f"{fmt_int(row.get('answered'))} of {fmt_int(row.get('probes'))}, {fmt_ms(row.get('p99_ms'))}"


def p99_ratio(pair):
    return ratio(pair[0], pair[1]) if pair else None


def fmt_p99_pair(pair):
    """The library's p99 and the peer's, and how many times the peer's the first is."""
    if not pair or pair[0] is None or pair[1] is None:
        return NA
    return f"{fmt_ms(pair[0])} against {fmt_ms(pair[1])} ({fmt_ratio(p99_ratio(pair))})"


def at_most(measured, bound):
    return NA if measured is None else ("yes" if measured <= bound else "no")


def fmt_us(value):
    return NA if value is None else f"{value:.1f} us"


def target_lines(args, server, templates, memory, concurrency, probes, keepalive, static_4m_p99):
    """The targets table: (part, row) pairs in their order, kept for the parts
    this run measured."""
    by_kind = {row["kind"]: row for row in server}
    page_vs_static = by_kind["page"]["parvel_vs_static"]
    cached_vs_handler = by_kind["cached_page"]["parvel_vs_handler"]
    table = next(row for row in templates if row["page"] == "table")
    table10 = next(row for row in templates if row["page"] == "table10")
    memory_flat = None
    if memory:
        memory_flat = memory["soaked"].get("live") == memory["warm"].get("live")
    rows = [
        ("throughput", f"| static 1 KiB, requests/s against nginx with one worker | >= 1.0x | "
                       f"{fmt_ratio(by_kind['static_1k']['parvel_vs_nginx'])} | "
                       f"{met(by_kind['static_1k']['parvel_vs_nginx'], TARGETS['nginx_static_1k'])} |"),
        ("throughput", f"| rendered 100-row page, requests/s against static 1 KiB | >= 0.7x | "
                       f"{fmt_ratio(page_vs_static)} | {met(page_vs_static, TARGETS['page_vs_static'])} |"),
        ("templates", f"| 100-row table, render_template speed against mustache parse-and-render | "
                      f">= 2x | {fmt_ratio(table['mustache_over_parvel'])} | "
                      f"{met(table['mustache_over_parvel'], TARGETS['mustache_table'])} |"),
        ("templates", f"| 100-row table, render_template speed against cached Jinja2 | >= 5x | "
                      f"{fmt_ratio(table['jinja_over_parvel'])} | "
                      f"{met(table['jinja_over_parvel'], TARGETS['jinja_table'])} |"),
        ("throughput", f"| rendered 100-row page with the template cache on, requests/s against a 1 KiB "
                       f"handler answer | >= 0.8x | {fmt_ratio(cached_vs_handler)} | "
                       f"{met(cached_vs_handler, TARGETS['cached_page_vs_handler'])} |"),
    ]
    bound = TARGETS["cached_vs_mustache_once"]
    for row in (table10, table):
        for key, checks in (("mustache_once_over_cached", "files checked on every change, the change "
                                                          "notices read at the render, as outside a server"),
                            ("mustache_once_over_interval", "files checked once a second")):
            rows.append(("templates", f"| {row['label']}, render_template speed with the template cache on "
                                      f"({checks}) against mustache parsed once | >= {bound:.0f}x | "
                                      f"{fmt_ratio(row[key])} | {met(row[key], bound)} |"))
    bound = TARGETS["cached_on_change_vs_mustache_once"]
    rows.append(("templates", f"| {table10['label']}, render_template speed with the template cache on "
                              f"(files checked on every change, the change notices read by the serving "
                              f"loop, as in a server) against mustache parsed once | >= {bound:.0f}x | "
                              f"{fmt_ratio(table10['mustache_once_over_in_loop'])} | "
                              f"{met(table10['mustache_once_over_in_loop'], bound)} |"))
    rows += [
        ("memory", f"| live heap after {memory['soak_requests'] if memory else 0:,} more requests "
                   f"against after warm-up | unchanged | "
                   f"{memory_change(memory, 'live', ' B') if memory else NA} | {yes_no(memory_flat)} |"),
        ("throughput", f"| static 64 KiB, \"Connection: close\", requests/s against nginx with one worker "
                       f"(sendfile on) | >= {TARGETS['nginx_static_64k']:.1f}x | "
                       f"{fmt_ratio(by_kind['static_64k']['parvel_vs_nginx'])} | "
                       f"{met(by_kind['static_64k']['parvel_vs_nginx'], TARGETS['nginx_static_64k'])} |"),
        ("throughput", f"| static 4 MiB, requests/s against nginx with one worker (sendfile on) | >= 1.0x | "
                       f"{fmt_ratio(by_kind['static_4m']['parvel_vs_nginx'])} | "
                       f"{met(by_kind['static_4m']['parvel_vs_nginx'], TARGETS['nginx_static_4m'])} |"),
        ("throughput", f"| static 4 MiB, p99 latency (wrk --latency) against nginx's with one worker | within "
                       f"{TARGETS['static_4m_p99_over_nginx']:.0f}x | {fmt_p99_pair(static_4m_p99)} | "
                       f"{at_most(p99_ratio(static_4m_p99), TARGETS['static_4m_p99_over_nginx'])} |"),
        ("throughput", f"| static 1 KiB, requests/s against the limit | >= {TARGETS['limit_static_1k']:.2f}x | "
                       f"{fmt_ratio(by_kind['static_1k']['parvel_vs_limit'])} | "
                       f"{met(by_kind['static_1k']['parvel_vs_limit'], TARGETS['limit_static_1k'])} |"),
    ]
    for row in concurrency:
        bound = TARGETS["c64_w1" if row["workers"] == 1 else "c64_w4"]
        rows += [("throughput", f"| {args.many_connections} connections, {row['workers']} worker(s): "
                                f"requests/s against nginx with as many | >= {bound:.1f}x | "
                                f"{fmt_ratio(row['parvel_vs_nginx'])} | {met(row['parvel_vs_nginx'], bound)} |"),
                 ("throughput", f"| {args.many_connections} connections, {row['workers']} worker(s): "
                                f"p99 latency | < 10 ms | {fmt_ms(row['parvel_p99'])} | "
                                f"{below(row['parvel_p99'], TARGETS['c64_p99_ms'])} |")]
    for name in PROBES[1:]:
        row = probes.get(name)
        rows.append(("probes", f"| probe with {probe_label(args, name)}: all answered, p99 | every one, "
                               f"< {TARGETS['probe_p99_ms']:.0f} ms | {probe_measured(row)} | "
                               f"{yes_no(probe_target_met(row))} |"))
    for name in SLOW_PROBES:
        row = probes.get(name)
        label = slow_label(args, name, row)
        rows.append(("slow", f"| probe during {label}: all answered, p99 | every one, "
                             f"< {TARGETS['probe_p99_ms']:.0f} ms | {probe_measured(row)} | "
                             f"{yes_no(probe_target_met(row))} |"))
        rows.append(("slow", f"| server memory during {label}: peak, and after, above before | "
                             f"< +{TARGETS['rss_peak_mib']} MiB, < +{TARGETS['rss_after_mib']} MiB | "
                             f"{fmt_mib_change(rss_rise_mib(row, 'peak_kib'))}, "
                             f"{fmt_mib_change(rss_rise_mib(row, 'after_kib'))} | "
                             f"{yes_no(rss_target_met(row))} |"))
    rows += keepalive_target_rows(args, keepalive)
    lines = ["## Targets", "", "| target | required | measured | met |", "|---|---|---|---|"]
    lines += [line for part, line in rows if part in args.parts]
    lines.append("")
    return lines


def keepalive_target_rows(args, keepalive):
    rows = []
    for row in keepalive["handler"]:
        for peer, label in keepalive["handler_peers"]:
            rows.append(("keepalive", f"| keep-alive on, a handler's 1 KiB answer, {row['connections']} connections: "
                                      f"requests/s against {label} | >= {row['bound']:.1f}x | "
                                      f"{fmt_ratio(row['vs_' + peer])} | {met(row['vs_' + peer], row['bound'])} |"))
        rows.append(("keepalive", f"| keep-alive on, a handler's 1 KiB answer, {row['connections']} connections: "
                                  f"server CPU time per request, parvel / nginx's return / libmicrohttpd | "
                                  f"report only | {fmt_us(row['parvel_cpu_us'])} / {fmt_us(row['nginx_cpu_us'])} / "
                                  f"{fmt_us(row['mhd_cpu_us'])} | - |"))
    bound = TARGETS["kept_vs_nginx"]
    for row in keepalive["rows"]:
        if not row["has_nginx"]:
            continue
        what = "static 1 KiB" if row["kind"] == "static_1k" else "a handler's 1 KiB answer"
        rows.append(("keepalive", f"| keep-alive on, {what}, {row['connections']} connections: requests/s "
                                  f"against nginx's static 1 KiB with one worker, keepalive on | >= {bound:.1f}x | "
                                  f"{fmt_ratio(row['parvel_vs_nginx'])} | {met(row['parvel_vs_nginx'], bound)} |"))
    bound = TARGETS["pool_vs_unpooled"]
    for row in keepalive["proxy"]:
        rows.append(("keepalive", f"| behind nginx, a handler's 1 KiB answer, {row['connections']} connections: "
                                  f"requests/s with the upstream keep-alive pool against one upstream connection "
                                  f"per request | >= {bound:.1f}x | {fmt_ratio(row['pool_vs_unpooled'])} | "
                                  f"{met(row['pool_vs_unpooled'], bound)} |"))
    for name in KEPT_PROBES:
        row = keepalive["probes"].get(name)
        kept = keepalive["kept"].get(name)
        rows.append(("keepalive", f"| probe with {kept_probe_label(args, name)}: all answered, p99, the "
                                  f"kept-alive clients kept to the end | every one, < "
                                  f"{TARGETS['probe_p99_ms']:.0f} ms, all kept | "
                                  f"{probe_measured(row)}, {fmt_kept(kept)} | "
                                  f"{yes_no(kept_probe_target_met(row, kept))} |"))
    return rows


def kept_probe_label(args, name):
    kept = f"{args.kept:,} kept-alive clients idle"
    if name == "ka_kept":
        return kept
    if name == "ka_kept_idle":
        return f"{kept} and {args.idle:,} idle connections open"
    return f"{kept} and a slow-headers attack of {args.attack_connections:,} connections"


def fmt_kept(kept):
    """How many kept-alive clients the server kept to the end of the row."""
    if not kept or kept.get("kept_open_at_end") is None:
        return NA
    said = ""
    if kept.get("kept_alive") != kept.get("kept_opened"):
        said = f" ({fmt_int(kept.get('kept_alive'))} answered keep-alive)"
    return f"{fmt_int(kept['kept_open_at_end'])} of {fmt_int(kept.get('kept'))} kept{said}"


def kept_probe_target_met(row, kept):
    """Every probe answered within the bound, with every kept-alive client
    opened, answered keep-alive and still kept at the end: without them the
    row measures something else."""
    probes_met = probe_target_met(row)
    if probes_met is None or not kept or kept.get("kept_open_at_end") is None:
        return None
    whole = kept.get("kept") == kept.get("kept_opened") == kept.get("kept_alive") == kept.get("kept_open_at_end")
    return probes_met and whole


def keepalive_lines(args, keepalive, errors):
    lines = ["## Keep-alive", "",
             f"Keep-alive on, and wrk keeping its connections (no \"Connection: close\"; "
             f"{args.wrk_threads} threads, {args.duration} s per run, the rounds and the medians as in "
             f"the throughput part): the library's one worker with parvel_set_keep_alive("
             f"{args.keepalive_requests}, 5000) and the template cache on (its files looked at on every "
             f"render); nginx with one worker, keepalive_timeout 65s and keepalive_requests "
             f"{args.keepalive_requests}, sendfile on, its access log written to a file; the limit in "
             "its keep-alive form (one epoll thread, the same fixed 1 KiB answer saying keep-alive "
             f"to every request on a connection, the {args.keepalive_requests:,}th saying close). The "
             "library writes its \"Accessing\" lines to a file. In this table the handler's answer "
             "stands against nginx's static 1 KiB file (the table after it has it against nginx's "
             "return of the same bytes and against libmicrohttpd), and the rendered page against "
             "the limit only.", "",
             "| request | connections | parvel requests/s | parvel p99 | nginx requests/s | nginx p99 | "
             "limit requests/s | parvel / nginx | parvel / limit | parvel / nginx >= 1.0x |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    bound = TARGETS["kept_vs_nginx"]
    for row in keepalive["rows"]:
        nginx = row["has_nginx"]
        target = met(row["parvel_vs_nginx"], bound) if nginx else "-"
        lines.append(f"| {row['label']} | {row['connections']} | {fmt_rate(row['parvel'])} | "
                     f"{fmt_ms(row['parvel_p99'])} | {fmt_rate(row['nginx']) if nginx else '-'} | "
                     f"{fmt_ms(row['nginx_p99']) if nginx else '-'} | {fmt_rate(row['limit'])} | "
                     f"{fmt_ratio(row['parvel_vs_nginx']) if nginx else '-'} | "
                     f"{fmt_ratio(row['parvel_vs_limit'])} | {target} |")
    lines += kept_handler_lines(args, keepalive["handler"], keepalive["handler_peers"])
    bound = TARGETS["pool_vs_unpooled"]
    lines += ["", "Behind nginx (one worker, as docs/deploy.md sets it up, keeping its client "
              "connections as above), a handler's 1 KiB answer (/hello): with the pool, an upstream "
              f"block with keepalive {args.upstream_pool} and keepalive_timeout 4s, proxy_http_version "
              "1.1 and proxy_set_header Connection \"\" in front of the library with keep-alive on "
              f"({args.keepalive_requests} requests, 5 s idle); without it, the same nginx speaking "
              "HTTP/1.0 with Connection: close, in front of the library without keep-alive: one "
              "upstream connection per request, as before keep-alive. At 64 connections nginx has "
              f"more requests out to the library at once than the {args.upstream_pool} idle "
              "connections it keeps; those beyond are closed as they fall idle and opened anew "
              "later.", "",
              "| connections | with the pool requests/s | with the pool p99 | without requests/s | "
              f"without p99 | with / without | >= {bound:.1f}x |", "|---|---|---|---|---|---|---|"]
    for row in keepalive["proxy"]:
        lines.append(f"| {row['connections']} | {fmt_rate(row['pool'])} | {fmt_ms(row['pool_p99'])} | "
                     f"{fmt_rate(row['unpooled'])} | {fmt_ms(row['unpooled_p99'])} | "
                     f"{fmt_ratio(row['pool_vs_unpooled'])} | {met(row['pool_vs_unpooled'], bound)} |")
    kept_errors = [(url, text) for name, url, text in errors if name.startswith("ka_")]
    if kept_errors:
        lines += ["", "wrk reported socket errors, or answers that were no success:", ""]
        lines += [f"- {url.split('/', 3)[-1] or '/'}: {text}" for url, text in kept_errors]
    lines += ["", f"Probes while {args.kept:,} kept-alive clients sit idle on a fresh server with "
              "keep-alive on (one worker; its idle connections kept longer than the rows last, so "
              "that the clients stay through all of them): each client opened its connection, sent "
              "one request for the 1 KiB file, read the answer and left the connection open, sending "
              "nothing more. Then, as in the probes part, a request for the 1 KiB file from a fresh "
              f"connection every 20 ms, each given 5 s: for {args.idle_seconds} s with nothing else, "
              f"for {args.idle_seconds} s with {args.idle:,} more connections open that send nothing, "
              f"and during a slow-headers attack of {args.attack_connections:,} connections (at most "
              f"{args.attack_seconds} s). A row meets its target when every probe was answered, the "
              "p99 is below 20 ms and every kept-alive client was still kept at its end.", "",
              "| while | probes answered | p50 | p99 | max | kept-alive clients kept to the end | "
              "attack connections open at most | how the load ended | server memory: before, peak, "
              "after | every one answered, p99 < 20 ms, all kept |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for name in KEPT_PROBES:
        label = kept_probe_label(args, name)
        row = keepalive["probes"].get(name)
        kept = keepalive["kept"].get(name)
        if row is None:
            lines.append(f"| {label} | n/a | n/a | n/a | n/a | {fmt_kept(kept)} | n/a | n/a | n/a | n/a |")
            continue
        attack = name == "ka_kept_attack"
        ended = load_end(name, row) if attack or row.get("idle") else "-"
        lines.append(f"| {label} | {fmt_share(row)} | {fmt_ms(row.get('p50_ms'))} | "
                     f"{fmt_ms(row.get('p99_ms'))} | {fmt_ms(row.get('max_ms'))} | {fmt_kept(kept)} | "
                     f"{fmt_int(row.get('attack_open')) if attack else '-'} | {ended} | "
                     f"{fmt_rss(row) if attack else '-'} | {yes_no(kept_probe_target_met(row, kept))} |")
    lines.append("")
    return lines


def kept_handler_lines(args, handler, peers):
    """The handler's answer against its two peers doing the same work."""
    lines = ["", "A handler's 1 KiB answer (/hello) against peers that do the same work, over kept "
             "connections as above: nginx's return of the same bytes (location = /hello, return 200 "
             "with the body, default_type text/html and charset UTF-8, as the handler's type; one "
             "worker, keepalive on, its access log written) and a libmicrohttpd server "
             "(bench/mhd_server.c: one internal epoll thread, no thread per connection, the same "
             "body and header set, each connection kept as its client asks and closed at its "
             f"{args.keepalive_requests:,}th answer, an access line per request written to a file). "
             "CPU per request is the server's user and system time over a run (from /proc, nginx's "
             "worker included) over the requests wrk counted, the median over the rounds.", "",
             "| connections | parvel requests/s | parvel p99 | nginx return requests/s | nginx p99 | "
             "libmicrohttpd requests/s | libmicrohttpd p99 | parvel / nginx | parvel / libmicrohttpd | "
             "CPU per request: parvel / nginx / libmicrohttpd | target |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    if all(peer != "mhd" for peer, _ in peers):
        lines[1] += (" libmicrohttpd was absent (its server is built only where pkg-config finds "
                     "the library; make bench installs it): its columns are n/a and its target rows "
                     "left out.")
    for row in handler:
        both = [row["vs_" + peer] for peer, _ in peers]
        target = NA if None in both else yes_no(all(value >= row["bound"] for value in both))
        against = "both" if len(peers) > 1 else "nginx"
        lines.append(f"| {row['connections']} | {fmt_rate(row['parvel'])} | {fmt_ms(row['parvel_p99'])} | "
                     f"{fmt_rate(row['nginx'])} | {fmt_ms(row['nginx_p99'])} | {fmt_rate(row['mhd'])} | "
                     f"{fmt_ms(row['mhd_p99'])} | {fmt_ratio(row['vs_nginx'])} | {fmt_ratio(row['vs_mhd'])} | "
                     f"{fmt_us(row['parvel_cpu_us'])} / {fmt_us(row['nginx_cpu_us'])} / "
                     f"{fmt_us(row['mhd_cpu_us'])} | >= {row['bound']:.1f}x against {against}: {target} |")
    return lines


def throughput_lines(limit, limit_spread, server, errors):
    by_kind = {row["kind"]: row for row in server}
    lines = ["## Server throughput", "",
             f"Reference: the limit, {fmt_rate(limit)} requests/s (runs: "
             f"{fmt_spread(limit_spread)}). Every target ran once per round, the rounds one "
             "after the other; the rates are medians, the runs' range beside them, and every "
             "ratio is the median over the rounds of the ratio within one round, so that a "
             "change in the machine's speed between rounds cancels out.", "",
             "| request | parvel requests/s | parvel runs | parvel / limit | nginx requests/s | "
             "nginx runs | nginx / limit | parvel / nginx |", "|---|---|---|---|---|---|---|---|"]
    for row in server:
        lines.append(f"| {row['label']} | {fmt_rate(row['parvel'])} | "
                     f"{fmt_spread(row['parvel_spread'])} | "
                     f"{fmt_ratio(row['parvel_vs_limit'])} | {fmt_rate(row['nginx'])} | "
                     f"{fmt_spread(row['nginx_spread'])} | "
                     f"{fmt_ratio(row['nginx_vs_limit'])} | {fmt_ratio(row['parvel_vs_nginx'])} |")
    page_vs_static = by_kind["page"]["parvel_vs_static"]
    shared_vs_static = by_kind["page_shared"]["parvel_vs_static"]
    fixed_vs_static = by_kind["page_fixed"]["parvel_vs_static"]
    lines += ["", f"The handler page runs at {fmt_ratio(page_vs_static)} of the library's own "
              f"static 1 KiB rate. Where its time goes: a handler that sends the same "
              f"page (7.7 KB) without rendering runs at "
              f"{fmt_ratio(fixed_vs_static)}; rendering it (three template files read afresh, "
              f"the loop, the escaping) from a context filled once brings that to "
              f"{fmt_ratio(shared_vs_static)}; filling the context on every request (the 300 "
              "cells copied as separate heap strings, as the context's contract requires, and "
              f"released again) brings it to {fmt_ratio(page_vs_static)}.", "",
              "With the template cache on, checking the three files on every render, the same "
              f"page runs at {fmt_ratio(by_kind['cached_page']['parvel_vs_handler'])} of a "
              "handler that answers with a fixed 1 KiB body, and at "
              f"{fmt_ratio(by_kind['cached_page_shared']['parvel_vs_handler'])} from a context "
              "filled once.", ""]
    errors = [error for error in errors if not error[0].startswith("ka_")]
    if errors:
        lines += ["wrk reported socket errors, or answers that were no success:", ""]
        lines += [f"- {url.split('/', 3)[-1] or '/'}: {text}" for _, url, text in errors]
        lines.append("")
    return lines


def form_lines(args, form):
    return [f"A POST of a {args.form_bytes:,}-byte form body (one field, echoed by a handler "
            "with get_form_value as text/plain) from wrk with "
            f"{args.many_connections} connections (bench/form_post.lua), the rounds as above: "
            "the library's one worker straight, and through nginx in front of it as "
            "docs/deploy.md sets it up (one nginx worker).", "",
            "| form POST | parvel requests/s | parvel p99 | nginx in front requests/s | "
            "nginx in front p99 | parvel / nginx in front |", "|---|---|---|---|---|---|",
            f"| {args.many_connections} connections | {fmt_rate(form['parvel'])} | "
            f"{fmt_ms(form['parvel_p99'])} | {fmt_rate(form['proxy'])} | {fmt_ms(form['proxy_p99'])} | "
            f"{fmt_ratio(form['parvel_vs_proxy'])} |", ""]


def concurrency_lines(args, concurrency):
    lines = [f"wrk with {args.many_connections} connections on the 1 KiB static file, the rounds "
             "as above; the latency is wrk's 99th percentile, the median over the rounds. Four "
             "workers of the library are four processes on one port (SO_REUSEPORT); nginx has "
             "as many worker processes. Every listener has the kernel's backlog "
             f"({args.somaxconn}).", "",
             "| workers | parvel requests/s | parvel p99 | nginx requests/s | nginx p99 | "
             "parvel / nginx |", "|---|---|---|---|---|---|"]
    for row in concurrency:
        lines.append(f"| {row['workers']} | {fmt_rate(row['parvel'])} | {fmt_ms(row['parvel_p99'])} | "
                     f"{fmt_rate(row['nginx'])} | {fmt_ms(row['nginx_p99'])} | "
                     f"{fmt_ratio(row['parvel_vs_nginx'])} |")
    lines.append("")
    return lines


def fmt_share(row):
    answered, sent = row.get("answered"), row.get("probes")
    if answered is None or not sent:
        return NA
    # A share short of all is never rounded up to 100%.
    share = "100%" if answered == sent else f"{math.floor(1000 * answered / sent) / 10:.1f}%"
    return f"{answered:,.0f} of {sent:,.0f} ({share})"


def rss_rise_mib(row, key):
    """How far the server's resident memory (its processes summed) stood
    above the figure just before the attack, in MiB."""
    rss = (row or {}).get("rss") or {}
    first, later = rss.get("first_kib"), rss.get(key)
    if not first or not later:
        return None
    return (later - first) / KIB_PER_MIB


def fmt_rss(row):
    rss = (row or {}).get("rss")
    if not rss or not rss.get("first_kib"):
        return NA
    processes = rss.get("processes") or 1
    who = "" if processes == 1 else f" ({processes:.0f} processes)"
    peak, after = rss_rise_mib(row, "peak_kib"), rss_rise_mib(row, "after_kib")
    return (f"{rss['first_kib'] / KIB_PER_MIB:.1f} MiB{who}, peak {fmt_mib_change(peak)}, "
            f"after {fmt_mib_change(after)}")


def fmt_mib_change(value):
    return NA if value is None else f"{value:+.1f} MiB"


def rss_target_met(row):
    peak, after = rss_rise_mib(row, "peak_kib"), rss_rise_mib(row, "after_kib")
    if peak is None or after is None:
        return None
    return peak < TARGETS["rss_peak_mib"] and after < TARGETS["rss_after_mib"]


def load_end(name, row):
    """How the load under a probe row ended: the attack's length and why it
    stopped, or the idle connections the server still kept open."""
    if name.startswith("attack") or "lasted_s" in row:
        if row.get("lasted_s") is None:
            return NA
        why = f": {row['exit_status'].lower()}" if row.get("exit_status") else ""
        processes = row.get("processes") or 1
        who = "1 process" if processes == 1 else f"{processes} processes"
        each = " each" if processes > 1 else ""
        rate = f" at {fmt_int(row['rate'])} a second{each}" if row.get("rate") else ""
        return f"{who}{rate}, over after {row['lasted_s']:.1f} s{why}"
    if row.get("idle_opened") is None:
        return NA
    return (f"{fmt_int(row.get('idle_open_at_end'))} of {fmt_int(row['idle_opened'])} opened still "
            f"open after {row.get('probing_s') or 0:.1f} s of probes")


def probe_lines(args):
    return ["Probes: requests for the 1 KiB file one after another from a fresh connection, "
            "each given 5 s; one library worker. With 1 and with "
            f"{args.idle:,} idle connections open, {args.probes} probes 5 ms apart. During an "
            "attack, a probe every 20 ms from its start until it ends (at most "
            f"{args.attack_seconds} s), at least 10; with {args.crowd:,} idle connections open, "
            f"a probe every 20 ms for {args.idle_seconds} s. The idle connections send nothing "
            "and are held by the probing client; the slow-headers attack is slowhttptest -H (a "
            "header line every 3 s); a larger attack is shared out among several processes, "
            "since one opens fewer connections a second as it holds more. "
            f"{crowd_against_table(args.crowd)} Behind nginx the probes go through "
            "nginx, configured as docs/deploy.md does, with room for every connection "
            "(worker_connections). A probe that got no answer counts with its 5 s. Server "
            "memory is the library's server's VmRSS (behind nginx too; nginx's is not counted) "
            "just before an attack, the highest of samples every 200 ms while it lasted, and "
            f"{args.rss_after} s after it ended; peak and after are given above the figure "
            "before.", ""]


def crowd_against_table(crowd):
    if crowd > SERVER_TABLE:
        return (f"{crowd:,} connections are more than the server's table of {SERVER_TABLE:,} "
                "waiting connections holds.")
    return (f"{crowd:,} connections fit in the server's table of {SERVER_TABLE:,} waiting "
            "connections; a full run's crowd outnumbers it.")


def probe_table(args, probes):
    lines = ["| while | probes answered | p50 | p99 | max | attack connections open at most | "
             "how the load ended | server memory: before, peak, after | "
             "every one answered, p99 < 20 ms |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name in PROBES:
        label = probe_label(args, name)
        row = probes.get(name)
        if row is None:
            lines.append(f"| {label} | n/a | n/a | n/a | n/a | n/a | n/a | n/a | n/a |")
            continue
        attack = name.startswith("attack")
        open_at_most = fmt_int(row.get("attack_open")) if attack else "-"
        target = "-" if name == "idle_1" else yes_no(probe_target_met(row))
        lines.append(f"| {label} | {fmt_share(row)} | {fmt_ms(row.get('p50_ms'))} | "
                     f"{fmt_ms(row.get('p99_ms'))} | {fmt_ms(row.get('max_ms'))} | {open_at_most} | "
                     f"{load_end(name, row)} | {fmt_rss(row) if attack else '-'} | {target} |")
    lines.append("")
    return lines


def slow_lines(args, probes):
    lines = ["## Slow clients", "",
             "Probes as above (the 1 KiB file from a fresh connection, one every 20 ms, each given "
             "5 s, at least 10) while slow clients hold the server, each attack "
             f"{args.slow_seconds} s at most. A slow body is slowhttptest -B: POST /form, whose "
             "handler reads the body with get_form_value and echoes a field, announcing 8,192 "
             "bytes of form body and sending 1 to 24 of them every 3 s. A slow read is "
             "slowhttptest -X: GET of a 16 MiB static file, read 32 bytes a second through a "
             "receive window of 512 to 1,024 bytes. Mixed is both attacks at once. The server "
             "is a fresh parvel_run_workers with 1 or 4 workers; behind nginx it is the same "
             "server with nginx in front as docs/deploy.md sets it up (one nginx worker, room "
             "for every connection; it reads a whole body before it opens the upstream "
             "connection and buffers the answer, a large one in its temporary files). Server memory is VmRSS summed over the "
             "library's processes (the parent and its workers; nginx not counted): just before "
             f"the attack, the highest of samples every 200 ms while it lasted, and {args.rss_after} s "
             "after it ended; peak and after are given above the figure before.", "",
             "| while | probes answered | p50 | p99 | max | attack connections open at most | "
             "how the load ended | server memory: before, peak, after | "
             "every one answered, p99 < 20 ms | peak < +64 MiB, after < +8 MiB |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for name in SLOW_PROBES:
        row = probes.get(name)
        label = slow_label(args, name, row)
        if row is None:
            lines.append(f"| {label} | n/a | n/a | n/a | n/a | n/a | n/a | n/a | n/a | n/a |")
            continue
        lines.append(f"| {label} | {fmt_share(row)} | {fmt_ms(row.get('p50_ms'))} | "
                     f"{fmt_ms(row.get('p99_ms'))} | {fmt_ms(row.get('max_ms'))} | "
                     f"{fmt_int(row.get('attack_open'))} | {load_end(name, row)} | {fmt_rss(row)} | "
                     f"{yes_no(probe_target_met(row))} | {yes_no(rss_target_met(row))} |")
    lines.append("")
    return lines


def kernel_lines(kernel):
    if not kernel:
        return []
    found = ", ".join(f"{key} {start}" for key, start, _ in kernel)
    changed = [f"{key} from {start} to {end}" for key, start, end in kernel if start != end]
    after = ("changed during the run, by something else: " + "; ".join(changed) + "."
             if changed else "the same at the end.")
    return [f"The kernel's settings, as the run found them (it reads them and sets none): "
            f"{found}; {after}", ""]


def template_lines(templates, jinja_version):
    lines = ["## Template engine", "",
             "Time per render (median). render_template reads the file on every call; "
             "render_template_segment starts from text in memory (includes still read their "
             "files); mustache parses and renders on every call; Jinja2 "
             f"{jinja_version or ''} renders a template compiled once and cached. A ratio is "
             "the reference's time over render_template's: above 1 the library is faster.", "",
             "| template | render_template | render_template_segment | mustache | Jinja2 | "
             "mustache / parvel | Jinja2 / parvel | allocations per render, parvel / mustache | "
             "same output as mustache / Jinja2 |", "|---|---|---|---|---|---|---|---|---|"]
    for row in templates:
        allocs = (f"{fmt_int(row['allocs_parvel'])} / {fmt_int(row['allocs_mustache'])}")
        same = f"{yes_no(None if row['same_mustache'] is None else row['same_mustache'] == 'yes')}"
        lines.append(f"| {row['label']} | {fmt_ns(row['render_template'])} | "
                     f"{fmt_ns(row['segment'])} | {fmt_ns(row['mustache'])} | "
                     f"{fmt_ns(row['jinja'])} | {fmt_ratio(row['mustache_over_parvel'])} | "
                     f"{fmt_ratio(row['jinja_over_parvel'])} | {allocs} | "
                     f"{same} / {yes_no(row['same_jinja'])} |")
    lines += ["", "With the template cache on (parvel_set_template_cache), render_template "
              "reads each file once and renders from its pieces. Checked on every render "
              "(PARVEL_TEMPLATE_CHECK_EVERY_RENDER), a file is checked on every change: the cache "
              "watches its files (inotify) and the change notices are read at the render, as "
              "outside a server, or by the serving loop, as in a server (the \"in a serving loop\" "
              "column); or its files are looked at (stat) once a second. Against engines that also keep their "
              "templates: mustache with the template parsed once (only its render is timed) "
              "and the cached Jinja2 above. A ratio is the reference's time over the cached "
              "render's.", "",
              "| template | cached, checked on every change | cached, in a serving loop | "
              "cached, checked once a second | "
              "mustache parsed once | mustache once / cached | mustache once / cached (in a serving "
              "loop) | mustache once / cached (once a "
              "second) | Jinja2 / cached | allocations per render, cached / mustache once | "
              "same output cached / uncached |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in templates:
        allocs = f"{fmt_int(row['allocs_cached'])} / {fmt_int(row['allocs_mustache_once'])}"
        same = yes_no(None if row["same_cached"] is None else row["same_cached"] == "yes")
        lines.append(f"| {row['label']} | {fmt_ns(row['cached'])} | {fmt_ns(row['cached_in_loop'])} | "
                     f"{fmt_ns(row['cached_interval'])} | "
                     f"{fmt_ns(row['mustache_once'])} | {fmt_ratio(row['mustache_once_over_cached'])} | "
                     f"{fmt_ratio(row['mustache_once_over_in_loop'])} | "
                     f"{fmt_ratio(row['mustache_once_over_interval'])} | "
                     f"{fmt_ratio(row['jinja_over_cached'])} | {allocs} | {same} |")
    lines.append("")
    return lines


def cost_lines(costs):
    lines = ["Counted by an allocator front linked into the bench server (every allocation of "
             "the process, the C library's own included), over the requests of one kind in a "
             "row. Peak heap is the most heap held above the idle server during those requests; "
             "peak resident is the kernel's high-water mark over them.", "",
             "| request | allocations | bytes allocated | peak heap above idle | "
             "peak resident |", "|---|---|---|---|---|"]
    labels = dict(SERVER_KINDS) | {"form": "form POST, 1 KiB echoed"}
    for row in costs:
        lines.append(f"| {labels.get(row['kind'], row['kind'])} | {row['allocs']:.1f} | "
                     f"{row['bytes']:,.0f} | {row['peak_heap']:,} B | {row['hwm_kib']:,} KiB |")
    if not costs:
        lines.append("| (not counted in this build) | n/a | n/a | n/a | n/a |")
    lines.append("")
    return lines


def syscall_lines(syscalls):
    if not syscalls:
        return []
    has_before = any(key[0] == "before" for key in syscalls)
    builds = ["before", "after"] if has_before else ["after"]
    lines = ["System calls per request: strace -c attached to a fresh bench server over "
             "the requests of one kind, from one client and from 8 clients at once (the "
             "wait, and the accept that finds no further connection, are shared by the "
             "requests served between two waits; strace slows the server, so more of them "
             "fall between two waits than without it). \"before\" is the baseline build "
             "given to run.sh. The calls named in their own columns are per request from 8 "
             "clients (the baseline's figure first when there is one); the last column has every "
             "call made at least once per hundred requests.", "",
             "| request | " + " | ".join(f"{b}, 1 client" for b in builds) + " | "
             + " | ".join(f"{b}, 8 clients" for b in builds) + " | "
             + " | ".join(SYSCALLS_NAMED) + " | after, 8 clients, by call |",
             "|---|" + "---|" * (2 * len(builds) + len(SYSCALLS_NAMED)) + "---|"]
    for kind, label in SYSCALL_KINDS:
        after = syscalls.get(("after", kind, 8))
        if after is None:
            continue
        detail = ", ".join(f"{name} {n:.2f}" for name, n in
                           sorted(after["by_name"].items(), key=lambda item: -item[1]) if n >= 0.01)
        cells = [label]
        for clients in (1, 8):
            for build in builds:
                entry = syscalls.get((build, kind, clients))
                cells.append(fmt_count(entry["total"] if entry else None))
        for call in SYSCALLS_NAMED:
            cells.append(" / ".join(calls_per_request(syscalls.get((build, kind, 8)), call)
                                    for build in builds))
        cells.append(detail)
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def calls_per_request(entry, call):
    """One call's count per request, 0 when the run made none of it."""
    return NA if entry is None else f"{entry['by_name'].get(call, 0):.2f}"


def memory_lines(memory):
    if not memory:
        return []
    warm, soaked = memory["warm"], memory["soaked"]
    lines = ["## Memory over a long run", "",
             f"A fresh server, {memory['warmup_requests']:,} requests of warm-up, then "
             f"{memory['soak_requests']:,} more, the four kinds in turn.", "",
             "| measure | after warm-up | after the long run | change |", "|---|---|---|---|",
             f"| resident (VmRSS) | {warm.get('rss_kib', 0):,} KiB | "
             f"{soaked.get('rss_kib', 0):,} KiB | {memory_change(memory, 'rss_kib', ' KiB')} |"]
    if warm.get("counting") == 1:
        lines += [
            f"| live heap | {warm['live']:,} B | {soaked['live']:,} B | "
            f"{memory_change(memory, 'live', ' B')} |",
            f"| live blocks | {warm['calls'] - warm['frees']:,} | "
            f"{soaked['calls'] - soaked['frees']:,} | "
            f"{(soaked['calls'] - soaked['frees']) - (warm['calls'] - warm['frees']):+,} |"]
    lines.append("")
    return lines


def write_markdown(out, args, figures):
    parts = args.parts
    lines = intro_lines(args)
    lines += target_lines(args, figures["server"], figures["templates"], figures["memory"],
                          figures["concurrency"], figures["probes"], figures["keepalive"],
                          figures["static_4m_p99"])
    if "throughput" in parts:
        lines += throughput_lines(figures["limit"], figures["limit_spread"], figures["server"],
                                  figures["errors"])
        lines += form_lines(args, figures["form"])
    if "throughput" in parts or "probes" in parts:
        lines += ["## Many connections", ""]
    if "throughput" in parts:
        lines += concurrency_lines(args, figures["concurrency"])
    if "probes" in parts:
        lines += probe_lines(args) + probe_table(args, figures["probes"])
    if "slow" in parts:
        lines += slow_lines(args, figures["probes"])
    if "keepalive" in parts:
        lines += keepalive_lines(args, figures["keepalive"], figures["errors"])
    if "probes" in parts or "slow" in parts or "keepalive" in parts:
        lines += kernel_lines(figures["kernel"])
    if "templates" in parts:
        lines += template_lines(figures["templates"], figures["jinja_version"])
    if "cost" in parts or "syscalls" in parts:
        lines += ["## Cost per request", ""]
    if "cost" in parts:
        lines += cost_lines(figures["costs"])
    if "syscalls" in parts:
        lines += syscall_lines(figures["syscalls"])
    if "memory" in parts:
        lines += memory_lines(figures["memory"])
    if "throughput" in parts or "templates" in parts:
        lines += ["Chart: latest.png beside this file.", ""]
    with open(os.path.join(out, "latest.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def fmt_count(value):
    return NA if value is None else f"{value:.1f}"


def memory_change(memory, key, unit):
    warm, soaked = memory["warm"].get(key), memory["soaked"].get(key)
    if not isinstance(warm, int) or not isinstance(soaked, int) or memory["warm"].get(
            "counting") != 1 and key == "live":
        return NA
    return f"{soaked - warm:+,}{unit}"


# ---- the chart --------------------------------------------------------------

def gp_value(value):
    return "NaN" if value is None else f"{value:.4f}"


def write_chart(out, work, server, templates, smoke):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("report.py: gnuplot is absent, no chart", file=sys.stderr)
        return
    server_data = os.path.join(work, "chart_server.dat")
    with open(server_data, "w", encoding="utf-8") as f:
        for row in server:
            f.write(f"\"{CHART_LABELS[row['kind']]}\" {gp_value(row['parvel_vs_limit'])} "
                    f"{gp_value(row['nginx_vs_limit'])}\n")
    template_data = os.path.join(work, "chart_templates.dat")
    with open(template_data, "w", encoding="utf-8") as f:
        for row in templates:
            f.write(f"\"{CHART_LABELS[row['page']]}\" {gp_value(row['mustache_over_parvel'])} "
                    f"{gp_value(row['jinja_over_parvel'])} {gp_value(row['mustache_once_over_cached'])}\n")
    title = "Parvel benchmarks" + (" (smoke run, meaningless)" if smoke else "")
    server_panel = f"""
set title "Server requests/s as a share of the limit"
unset logscale y
set yrange [0:*]
set ylabel "share of the limit (accept/read/write/close)"
plot "{server_data}" using 2:xtic(1) title "parvel" lc rgb "#1f77b4", \\
     "" using 3 title "nginx, 1 worker" lc rgb "#2ca02c"
"""
    template_panel = f"""
set title "Template speed: reference time / render_template time"
set ylabel "times faster than the reference (log)"
set logscale y
set yrange [0.01:*]
plot "{template_data}" using 2:xtic(1) title "vs mustache parse+render" lc rgb "#ff7f0e", \\
     "" using 3 title "vs Jinja2, cached" lc rgb "#9467bd", \\
     "" using 4 title "cache on vs mustache parsed once" lc rgb "#8c564b", \\
     1 notitle with lines lc rgb "black" dt 2
"""
    # A panel without a single figure (a part the run did not measure) is left out.
    panels = []
    if any(row["parvel_vs_limit"] is not None or row["nginx_vs_limit"] is not None for row in server):
        panels.append(server_panel)
    if any(row["mustache_over_parvel"] is not None or row["jinja_over_parvel"] is not None
           for row in templates):
        panels.append(template_panel)
    if not panels:
        print("report.py: no figures to chart", file=sys.stderr)
        return
    script = f"""
set terminal pngcairo size {650 * len(panels)},560 font "sans,10" noenhanced
set output "{os.path.join(out, 'latest.png')}"
set datafile missing "NaN"
set multiplot layout 1,{len(panels)} title "{title}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set grid ytics
set key outside below horizontal
set xtics rotate by -25 scale 0
""" + "".join(panels) + """
unset multiplot
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--smoke", type=int, default=0)
    parser.add_argument("--duration", default="?")
    parser.add_argument("--repeat", default="?")
    parser.add_argument("--connections", default="?")
    parser.add_argument("--wrk-threads", default="?")
    parser.add_argument("--load", default="?")
    parser.add_argument("--many-connections", default="?")
    parser.add_argument("--somaxconn", default="?")
    parser.add_argument("--parts", default=",".join(ALL_PARTS),
                        help="the parts the run measured, comma-separated")
    parser.add_argument("--probes", type=int, default=200)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--attack-connections", type=int, default=1000)
    parser.add_argument("--crowd", type=int, default=6000)
    parser.add_argument("--attack-seconds", default="?")
    parser.add_argument("--idle-seconds", default="?")
    parser.add_argument("--slow-bodies", type=int, default=1000)
    parser.add_argument("--slow-reads", type=int, default=500)
    parser.add_argument("--slow-seconds", default="?")
    parser.add_argument("--rss-after", default="?")
    parser.add_argument("--form-bytes", type=int, default=1024)
    parser.add_argument("--keepalive-connections", default="8,64",
                        help="the connection counts of the keep-alive rows, comma-separated")
    parser.add_argument("--kept", type=int, default=1000)
    parser.add_argument("--keepalive-requests", type=int, default=1000)
    parser.add_argument("--upstream-pool", type=int, default=16)
    parser.add_argument("--cpu-split", default="nothing pinned",
                        help="how the run shared the CPUs out between servers and load tools")
    args = parser.parse_args()
    args.parts = [part for part in ALL_PARTS if part in args.parts.split(",")]

    rounds, p99s, errors = wrk_runs(args.work)
    limit, limit_spread, server = server_figures(rounds)
    templates, jinja_version = template_figures(args.work)
    probes = probe_figures(args.work)
    kept_counts = [int(count) for count in args.keepalive_connections.split(",") if count]
    kept_rows, kept_proxy = keepalive_figures(rounds, p99s, kept_counts)
    kept_handler = kept_handler_figures(rounds, p99s, cpu_figures(args.work), kept_counts)
    static_4m_p99 = (median(p99s.get("parvel_static_4m", [])), median(p99s.get("nginx_static_4m", [])))
    figures = {"limit": limit, "limit_spread": limit_spread, "server": server, "errors": errors,
               "concurrency": concurrency_figures(rounds, p99s), "form": form_figures(rounds, p99s),
               "probes": probes,
               "static_4m_p99": static_4m_p99,
               "keepalive": {"rows": kept_rows, "proxy": kept_proxy, "handler": kept_handler,
                             "handler_peers": kept_handler_peers(rounds), "probes": probes,
                             "kept": kept_figures(args.work)},
               "kernel": kernel_figures(args.work), "syscalls": syscall_figures(args.work),
               "templates": templates, "jinja_version": jinja_version,
               "costs": cost_figures(args.work), "memory": memory_figures(args.work)}
    write_markdown(args.out, args, figures)
    if "throughput" in args.parts or "templates" in args.parts:
        write_chart(args.out, args.work, server, templates, args.smoke)
    return 0


if __name__ == "__main__":
    sys.exit(main())
