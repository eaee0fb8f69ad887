#!/usr/bin/env bash
# Installs what the library and the demo need beyond the compiler and CMake:
# libsodium, which signs cookies (libsodium-dev, found through pkg-config:
# pkgconf), the JSON library of /api/books (nlohmann-json3-dev), SQLite,
# where the suggestions are kept (libsqlite3-dev), and PostgreSQL's client
# library (libpq-dev), for a shelf on a server that several hosts share. Run as root it installs a missing
# package with apt-get; otherwise it says what to install and fails, so
# `make demo` stops before a build that could not succeed.
set -euo pipefail

# A compiler that finds the header is enough, wherever the library came from.
have_header() {
  echo "#include <$1>" | "${CXX:-c++}" -x c++ -E - >/dev/null 2>&1
}

packages=()
command -v pkg-config >/dev/null 2>&1 || packages+=(pkgconf)
have_header sodium.h || packages+=(libsodium-dev)
have_header nlohmann/json.hpp || packages+=(nlohmann-json3-dev)
have_header sqlite3.h || packages+=(libsqlite3-dev)
pkg-config --exists libpq 2>/dev/null || packages+=(libpq-dev)

[ ${#packages[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "demo: missing ${packages[*]}; install them with your system's package manager" >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  echo "demo: missing ${packages[*]}; install with: sudo apt-get install ${packages[*]}" >&2
  echo "demo: (or run make demo as root, which installs them)" >&2
  exit 1
fi
echo "demo: installing ${packages[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
