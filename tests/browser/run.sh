#!/bin/sh
# ctest entry for the browser test: node runs it; without node it is skipped
# (exit 77), except under CI, which must run it.
here=$(dirname "$0")
if ! command -v node >/dev/null 2>&1; then
  if [ -n "$CI" ]; then
    echo "FAILED: node is not installed (CI must run the browser test)"
    exit 1
  fi
  echo "SKIPPED: node is not installed"
  exit 77
fi
exec node "$here/demo.test.mjs"
