#!/usr/bin/env bash
# Installs what the demo needs beyond the library's build tools: the JSON
# library of /api/books (Debian's nlohmann-json3-dev). Run as root it installs
# a missing package with apt-get; otherwise it says what to install and fails,
# so `make demo` stops before a build that could not succeed.
set -euo pipefail

packages=(nlohmann-json3-dev)

# A compiler that finds the header is enough, wherever the library came from.
have_json_library() {
  echo '#include <nlohmann/json.hpp>' | "${CXX:-c++}" -x c++ -E - >/dev/null 2>&1
}

have_json_library && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "demo: the JSON library nlohmann_json 3 is missing; install it with your system's package manager" >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  echo "demo: missing ${packages[*]}; install it with: sudo apt-get install ${packages[*]}" >&2
  echo "demo: (or run make demo as root, which installs it)" >&2
  exit 1
fi
echo "demo: installing ${packages[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
