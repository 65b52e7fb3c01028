#!/usr/bin/env bash
# Builds the Debian packages from this tree the Debian way (dpkg-buildpackage with debhelper,
# the tests included unless DEB_BUILD_OPTIONS has nocheck), checks them with lintian (an error
# or a warning fails), and puts them in build/packages. With --install it also installs them
# (as root, or with sudo): libtalverowrapper5, libtalverowrapper-dev, talvero-tools and
# python3-talvero-can.
#   scripts/package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  --install) install=yes ;;
  "") install=no ;;
  *) echo "usage: scripts/package.sh [--install]" >&2; exit 2 ;;
esac
scripts/deps.sh
source=$(dpkg-parsechangelog -SSource) version=$(dpkg-parsechangelog -SVersion)
changes=../${source}_${version}_$(dpkg --print-architecture).changes
dpkg-buildpackage -us -uc -b

# dpkg-buildpackage writes beside the tree; the .changes file lists exactly what it wrote.
out=build/packages
rm -rf "$out"
mkdir -p "$out"
for f in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes"); do
  mv "../$f" "$out/"
done
mv "$changes" "$out/"
# lintian leaves its caches in TMPDIR: a folder of this run's own, removed afterwards.
lintian_tmp=$(mktemp -d)
trap 'rm -rf "$lintian_tmp"' EXIT
TMPDIR=$lintian_tmp lintian --fail-on error,warning --info "$out/${changes##*/}"
ls "$out"

if [ "$install" = yes ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    "./$out/libtalverowrapper5_${version}_"*.deb "./$out/libtalverowrapper-dev_${version}_"*.deb \
    "./$out/talvero-tools_${version}_"*.deb "./$out/python3-talvero-can_${version}_all.deb"
fi
