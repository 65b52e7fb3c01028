#!/usr/bin/env bash
# The packages as a user meets them: builds and installs them (scripts/package.sh --install),
# builds and runs a legacy program against them from a scratch folder (debian/tests/consumer),
# then removes them and checks that nothing of them is left.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(libtalverowrapper5 libtalverowrapper-dev talvero-tools python3-talvero-can)
scripts/package.sh --install
debian/tests/consumer

# What they installed (files and links, not the folders they share with others).
mapfile -t installed < <(dpkg -L "${packages[@]}" | while read -r f; do
  [ -d "$f" ] && [ ! -L "$f" ] || echo "$f"; done)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y "${packages[@]}"
left=()
for f in "${installed[@]}"; do [ -e "$f" ] || [ -L "$f" ] && left+=("$f"); done
for p in "${packages[@]}"; do
  [ -z "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -v 'not-installed')" ] || left+=("package $p")
done
[ -d /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/talvero-wrapper ] &&
  left+=("the private folder talvero-wrapper")
if [ ${#left[@]} -gt 0 ]; then
  printf 'FAIL: left after removal: %s\n' "${left[@]}"
  exit 1
fi
echo "ok: ${#installed[@]} files installed, none left after removal"
