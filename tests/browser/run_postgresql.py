#!/usr/bin/env python3
"""The browser test with the demo's shelf in PostgreSQL: a server of the
test's own (initdb and pg_ctl in a temporary folder, on a Unix socket only,
run as nobody), the same test run with DEMO_DATABASE naming it, the server
stopped and the folder removed afterwards. Exit 77 (skipped) with its reason
when not root (the server must not run as root) or the server's tools are
missing; otherwise the browser test's own exit status."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cluster"))
sys.path.insert(0, os.path.join(HERE, "..", "scale"))

from cluster_support import Postgres, Teardown, postgres_bin  # noqa: E402


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(77)


def main():
    if os.geteuid() != 0:
        skip("the test's PostgreSQL server runs as nobody, which needs root")
    if not postgres_bin() or not shutil.which("runuser"):
        skip("the PostgreSQL server tools are not installed (apt-get install postgresql)")
    work = tempfile.mkdtemp(prefix="parvel-browser-pg.")
    os.chmod(work, 0o755)
    teardown = Teardown()
    teardown.add("work folder", lambda: shutil.rmtree(work, ignore_errors=True))
    try:
        server = Postgres(work, teardown)
        environment = dict(os.environ, DEMO_DATABASE=server.uri)
        return subprocess.run(["sh", os.path.join(HERE, "run.sh")], env=environment).returncode
    finally:
        if teardown.run():
            print("FAIL: the teardown failed")
            sys.exit(1)


if __name__ == "__main__":
    sys.exit(main())
