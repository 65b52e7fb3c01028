#!/usr/bin/env bash
# Installs the Debian packages that building and testing need and that this machine lacks.
# Needs root (or sudo) only when something is missing. valgrind's memcheck cannot start without
# the C library's symbols (libc6-dbg), which it only recommends.
set -euo pipefail
packages=(cmake g++ ninja-build binutils python3 libgtest-dev libgmock-dev libbenchmark-dev can-utils
  clang libclang-rt-14-dev valgrind libc6-dbg strace tmux abigail-tools libsocketcan-dev bc
  build-essential dpkg-dev debhelper lintian pkgconf python3-can python3-pytest
  python3-matplotlib python3-canmatrix dh-python python3-all python3-setuptools pybuild-plugin-pyproject)
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = 'install ok installed' ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
