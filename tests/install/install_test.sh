#!/usr/bin/env bash
# Installs the library into a fresh prefix and builds applications against the
# installed files, the two usual ways.
#
#   install_test.sh tree BUILD_DIR PREFIX LIBDIR CONFIG CMAKE
#   install_test.sh c    PREFIX LIBDIR WORK_DIR CC SANITIZE_FLAGS
#   install_test.sh cxx  PREFIX LIBDIR WORK_DIR CMAKE CONFIG CXX SANITIZE_FLAGS
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
site="$here/site"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Compares a produced text with the expected one and shows both on mismatch.
expect_text() {
  local what=$1 expected=$2 actual=$3
  if [ "$expected" != "$actual" ]; then
    printf 'expected %s:\n%s\n--- got:\n%s\n' "$what" "$expected" "$actual" >&2
    fail "$what differs"
  fi
}

# Symbols that the dynamic linker sees defined in the library, apart from the
# ones the compiler adds for itself (sanitizer bookkeeping, C++ runtime
# template instantiations).
exported_c_symbols() {
  nm -D --defined-only "$1" | awk '{print $NF}' |
    grep -v -e '^_Z' -e '^__odr_asan' -e '^__asan' -e '^_init$' -e '^_fini$' | sort
}

check_tree() {
  local build=$1 prefix=$2 libdir=$3 config cmake=$5
  config=$(echo "${4:-noconfig}" | tr '[:upper:]' '[:lower:]')
  rm -rf "$prefix"
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null

  local expected
  expected=$(sort <<LIST
include/parvel.h ->
$libdir/cmake/parvel/parvelConfig.cmake ->
$libdir/cmake/parvel/parvelConfigVersion.cmake ->
$libdir/cmake/parvel/parvelTargets-$config.cmake ->
$libdir/cmake/parvel/parvelTargets.cmake ->
$libdir/libparvel.so -> libparvel.so.1
$libdir/libparvel.so.1 -> libparvel.so.1.3.0
$libdir/libparvel.so.1.3.0 ->
$libdir/pkgconfig/parvel.pc ->
LIST
)
  expect_text "installed files" "$expected" \
    "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' |
       while read -r f; do printf '%s -> %s\n' "$f" "$(readlink "$f" || true)"; done |
       sed 's/ $//' | sort)"

  local lib="$prefix/$libdir/libparvel.so.1.3.0"
  expect_text "SONAME" "libparvel.so.1" \
    "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
  expect_text "exported symbols" "$(sort <<LIST
context_set
context_set_array_of_arrays
context_set_string_array
context_set_text
cookies_to_set
cookies_to_set_count
current_client_socket
current_request_buffer
free_context
get_cookie
get_mime_type
handler_count
handlers
new_context
parse_request_url
parvel_run
parvel_run_workers
render_template
send_redirect
send_response
serve_static_file
set_cookie
set_handler
delete_cookie
get_body
get_form_value
get_header
get_query_value
get_request_method
send_redirect_status
send_status_response
set_cookie_with_options
set_not_found_handler
url_decode
parvel_set_secret
set_signed_cookie
get_signed_cookie
csrf_token
csrf_valid
get_request_path
set_route
add_response_header
get_body_status
parvel_set_access_log
parvel_set_keep_alive
parvel_set_graceful_stop
parvel_set_template_cache
send_json
parvel_password_hash
parvel_password_verify
utf8_length
get_form_text
session_set
session_get
session_clear
session_id
flash
context_take_flashes
context_set_list
context_set_rows
parvel_set_template_missing_empty
parvel_set_worker_start
get_form_file
parvel_set_https
parvel_add_previous_secret
set_error_handler
get_allowed_methods
parvel_set_csrf_protect
set_csrf_exempt
LIST
)" "$(exported_c_symbols "$lib")"
  # Whatever C++ symbols the library exports belong to the standard library
  # (its template instantiations); none of the library's own code leaks out.
  local foreign
  foreign=$(nm -D --defined-only -C "$lib" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }' |
            grep -v -e '^std::' -e '^__gnu_cxx::' -e '^\(typeinfo\|typeinfo name\|vtable\|VTT\|guard variable\) for \(std\|__gnu_cxx\)::' |
            grep -v -e '^__odr_asan' -e '^__asan' -e '^_init$' -e '^_fini$' -e '^[a-z_0-9]*$' || true)
  [ -z "$foreign" ] || fail "unexpected exported symbols: $foreign"

  local pc="$prefix/$libdir/pkgconfig/parvel.pc"
  expect_text "pkg-config flags" "-I$prefix/include -L$prefix/$libdir -lparvel" \
    "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs parvel | sed 's/ *$//')"
  expect_text "pkg-config version" "1.3.0" \
    "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --modversion parvel)"
  [ -f "$pc" ] || fail "no parvel.pc"
  # libsodium is a private dependency: it shows only when linking statically,
  # so building against the shared library needs no libsodium.pc.
  expect_text "pkg-config static flags" "-L$prefix/$libdir -lparvel -lsodium" \
    "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --static --libs parvel | sed 's/ *$//')"
  if grep -q -i sodium "$prefix/$libdir/cmake/parvel/"*.cmake; then
    fail "the CMake package names libsodium, which consumers of the shared library do not need"
  fi
  echo "installed tree in order"
}

# Runs a consumer from the site directory (its templates/) and compares stdout.
run_consumer() {
  local binary=$1 expected=$2 out err
  out=$(mktemp) err=$(mktemp)
  (cd "$site" && "$binary" >"$out" 2>"$err") || { cat "$err" >&2; fail "$binary exited with $?"; }
  expect_text "standard output of $(basename "$binary")" "$expected" "$(cat "$out")"
  expect_text "standard error of $(basename "$binary")" "" "$(cat "$err")"
  rm -f "$out" "$err"
}

needs_soname() {
  readelf -d "$1" | grep -q 'Shared library: \[libparvel.so.1\]' ||
    fail "$1 does not load libparvel.so.1"
}

check_c_consumer() {
  local prefix=$1 libdir=$2 work=$3 cc=$4 san=$5
  rm -rf "$work" && mkdir -p "$work"
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs parvel)
  # shellcheck disable=SC2086 # the flags are words by design
  "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $san "$here/consumer.c" -o "$work/c_consumer" $flags
  needs_soname "$work/c_consumer"
  LD_LIBRARY_PATH="$prefix/$libdir" run_consumer "$work/c_consumer" "path /books/42
param tab=info
param param0=42
mime text/css
handlers 1 /books
client socket -1
secret 0
token 43 queued parvel_csrf
page <h1>Tom &amp; Jerry</h1>[a][b]"
  echo "C consumer built with pkg-config and run"
}

check_cxx_consumer() {
  local prefix=$1 libdir=$2 work=$3 cmake=$4 config=$5 cxx=$6 san=$7
  rm -rf "$work" && mkdir -p "$work"
  local common=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE="$config"
                -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$san"
                -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  "$cmake" -S "$here/cxx_consumer" -B "$work/build" "${common[@]}" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the consumer project did not configure"; }
  expect_text "package directory found" "$prefix/$libdir/cmake/parvel" \
    "$(sed -n 's/^parvel_DIR:PATH=//p' "$work/build/CMakeCache.txt")"
  "$cmake" --build "$work/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the consumer project did not build"; }
  needs_soname "$work/build/cxx_consumer"
  # No LD_LIBRARY_PATH: the imported target gives the executable its run path.
  run_consumer "$work/build/cxx_consumer" "path //a///b/ count 1 param0=b
page <table><tr><td>1</td><td>2</td></tr><tr><td>3</td><td>&lt;4&gt;</td></tr></table>"

  # The package accepts requests for its own major version only.
  if "$cmake" -S "$here/cxx_consumer" -B "$work/build-v2" "${common[@]}" \
       -DPARVEL_REQUIRED_VERSION=2.0 >"$work/configure-v2.log" 2>&1; then
    fail "find_package(parvel 2.0) succeeded against version 1.3.0"
  fi
  grep -q 'version: 1.3.0' "$work/configure-v2.log" ||
    { cat "$work/configure-v2.log" >&2; fail "the refusal does not name version 1.3.0"; }
  echo "C++ consumer built with find_package and run"
}

case "${1:-}" in
  tree) shift; check_tree "$@" ;;
  c) shift; check_c_consumer "$@" ;;
  cxx) shift; check_cxx_consumer "$@" ;;
  *) fail "usage: $0 tree|c|cxx ARGS" ;;
esac
