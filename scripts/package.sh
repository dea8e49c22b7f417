#!/usr/bin/env bash
# Makes the Debian packages of a built tree (cpack -G DEB), lists what each
# holds and depends on, checks that apt could install them all (a simulation:
# nothing is installed), and runs the tool from the unpacked packages.
# Usage: scripts/package.sh [BUILD_DIR]   (default build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/default}")"
out="$build/packages"
rm -rf "$out"
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log"
  exit 1
fi
debs=("$out"/*.deb)
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Depends | sed 's/^/   /'
  dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ { print "     " $6, $7, $8 }'
done

# Every dependency can be met from the archive or the packages themselves.
apt-get install -s "${debs[@]}" >"$build/apt-simulate.log" 2>&1 || { cat "$build/apt-simulate.log"; exit 1; }

# Unpacked side by side, the tool finds the library next to it.
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
env -u LD_LIBRARY_PATH "$root/usr/bin/quorsdf-tool" --help >/dev/null
echo "package: ${#debs[@]} packages in $out"
