#!/usr/bin/env bash
# Runs every fuzz target of a build directory at the same time, each for a
# bounded time, and fails if any of them finds a crash, leak or timeout.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
# Each target starts from its seed corpus (fuzz/corpus/<target>, never
# written) plus a fresh working corpus under BUILD_DIR/runs/<target>.
set -euo pipefail

build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_parse_request_url fuzz_get_cookie fuzz_request_readers fuzz_html_escape fuzz_render_template_segment fuzz_loop_body fuzz_connection)

# Per input: 10 s before a timeout counts as a finding; 2 GiB before memory does.
per_input_timeout=10
rss_limit_mb=2048

runs="$build/runs"
rm -rf "$runs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$runs/$t/corpus" "$runs/$t/artifacts"
  # -close_fd_mask=3: the library's diagnostic lines go nowhere; findings and
  # the fuzzer's own report still reach the log.
  "$build/$t" -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb="$rss_limit_mb" \
    -close_fd_mask=3 -print_final_stats=1 -dict="$here/parvel.dict" \
    -artifact_prefix="$runs/$t/artifacts/" "$runs/$t/corpus" "$here/corpus/$t" >"$runs/$t/log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; passed=$((passed + 1)); else status=FAILED; failed=$((failed + 1)); fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t/log" | tail -n 1)
  corpus=$(find "$runs/$t/corpus" -type f | wc -l)
  printf '%-30s %-7s %12s executions, %5s new corpus entries\n' "$t" "$status" "${execs:-?}" "$corpus"
  if [ "$status" != ok ]; then
    echo "---- $t log (last 60 lines) ----"
    tail -n 60 "$runs/$t/log"
    ls "$runs/$t/artifacts"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
