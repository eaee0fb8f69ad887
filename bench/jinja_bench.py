#!/usr/bin/env python3
"""Times Jinja2 on the pages of bench/site/jinja, each compiled once and cached
by its environment, so that only rendering is measured.

usage: jinja_bench.py SITE_DIR OUT_JSON [--expect DIR] [--min-time SECONDS]

--expect DIR holds the same pages as rendered by the library, each as
LABEL.html; each result says whether Jinja2's output is the same text.
"""
import argparse
import json
import os
import sys
import time

try:
    import jinja2
except ImportError:  # reported, not fatal: the report marks the column n/a
    jinja2 = None

TABLE_ROWS = 100
CHAIN_TOP = "chain0.html"
REPEATS = 3


def table_rows(count):
    return [[str(row + 1), "Item %d & Sons <ltd>" % (row + 1),
             "%d.%02d" % ((row * 37) % 1000, (row * 13) % 100)] for row in range(count)]


def page_data(kind, rows):
    if kind == "small":
        return {"title": "Welcome", "name": "Ann & Bob", "message": "<em>hi</em>",
                "count": "3", "sender": "<admin>"}
    if kind == "chain":
        return {"title": "Level", "name": "Ann & Bob"}
    return {"title": "Parvel bench table", "note": "%d rows" % rows, "rows": table_rows(rows)}


# (label, file, kind, table rows), as bench_templates.cpp has them.
PAGES = [("small", "small.html", "small", 0), ("table10", "table.html", "table", 10),
         ("table", "table.html", "table", TABLE_ROWS), ("page", "page.html", "table", TABLE_ROWS),
         ("chain", CHAIN_TOP, "chain", 0)]


def time_render(template, data, min_time):
    """Best of REPEATS runs, each of at least min_time seconds: ns per render."""
    best = None
    for _ in range(REPEATS):
        count = 0
        start = time.perf_counter()
        while True:
            for _ in range(10):
                template.render(data)
            count += 10
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        per = elapsed / count * 1e9
        best = per if best is None else min(best, per)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("site")
    parser.add_argument("out")
    parser.add_argument("--expect")
    parser.add_argument("--min-time", type=float, default=0.5)
    args = parser.parse_args()

    result = {"available": jinja2 is not None, "pages": {}}
    if jinja2 is not None:
        result["version"] = jinja2.__version__
        env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(args.site, "jinja")),
                                 autoescape=True, keep_trailing_newline=True)
        for label, file, kind, rows in PAGES:
            template = env.get_template(file)
            data = page_data(kind, rows)
            entry = {"ns": time_render(template, data, args.min_time)}
            if args.expect:
                with open(os.path.join(args.expect, label + ".html"), encoding="utf-8") as expected:
                    entry["same_output"] = template.render(data) == expected.read()
            result["pages"][label] = entry
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(result, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
