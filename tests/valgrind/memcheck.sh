#!/usr/bin/env bash
# valgrind memcheck over the test binaries of a plain (not sanitizer) build.
# Every process must end without memory errors and without definitely or
# indirectly lost blocks: the test processes themselves, where the library
# runs in-process, and the server children they fork (fork keeps a child under
# valgrind, with a log of its own). The database server that the demo's
# tests start is not ours: it runs outside valgrind, as its own user.
#   tests/valgrind/memcheck.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: tests/valgrind/memcheck.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
logs="$build/memcheck"
jobs=${JOBS:-$(nproc)}
# A whole binary under valgrind; the slowest (the hostile storm) takes minutes.
per_binary_seconds=1500

rm -rf "$logs"
mkdir -p "$logs"
mapfile -t binaries < <(find "$build/tests" -type f -perm -u+x -name 'test_*' | sort)
if [ ${#binaries[@]} -eq 0 ]; then
  echo "no test binaries under $build/tests" >&2
  exit 1
fi

run_one() {
  local binary=$1 logs=$2 root=$3 seconds=$4
  local name
  name=$(basename "$binary")
  mkdir -p "$logs/$name"
  local status=0
  (cd "$logs/$name" && PARVEL_SOURCE_DIR="$root" PARVEL_UNDER_VALGRIND=1 timeout "$seconds" \
     valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
       --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --trace-children=yes \
       --trace-children-skip='*/runuser,*/postgresql/*' \
       --log-file="$logs/$name/memcheck.%p.log" "$binary" >"$logs/$name/output" 2>&1) || status=$?
  echo "$status" >"$logs/$name/status"
}
export -f run_one

printf '%s\n' "${binaries[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2" "$3" "$4"' _ {} "$logs" "$root" "$per_binary_seconds"

passed=0
failed=0
processes=0
for binary in "${binaries[@]}"; do
  name=$(basename "$binary")
  dir="$logs/$name"
  status=$(cat "$dir/status")
  count=$(find "$dir" -name 'memcheck.*.log' | wc -l)
  processes=$((processes + count))
  problems=()
  [ "$status" = 0 ] || problems+=("exit status $status")
  for log in "$dir"/memcheck.*.log; do
    if ! grep -q 'ERROR SUMMARY: ' "$log"; then
      # A shell that went on to run the database server's tools left
      # valgrind there (--trace-children-skip): its log ends at that exec.
      grep -qE '^==[0-9]+== Command: /bin/sh -c .*(runuser|/postgresql/)' "$log" && continue
      problems+=("$(basename "$log"): ended before its summary")
    elif ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
      problems+=("$(basename "$log"): $(grep -o 'ERROR SUMMARY: [0-9]* errors' "$log")")
    fi
  done
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    printf '%-28s ok      %3d processes\n' "$name" "$count"
  else
    failed=$((failed + 1))
    printf '%-28s FAILED  %3d processes: %s\n' "$name" "$count" "${problems[*]}"
    tail -n 30 "$dir/output"
    for log in "$dir"/memcheck.*.log; do
      grep -q 'ERROR SUMMARY: 0 errors' "$log" || { echo "---- $log"; tail -n 80 "$log"; }
    done
  fi
done
echo "valgrind processes checked: $processes"
echo "valgrind: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
