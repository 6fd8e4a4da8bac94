#!/usr/bin/env bash
# header_debs_test.sh CMAKE HEADERDEBS_CMAKE: the pinned-package check
# accepts only the file whose SHA-256 is pinned, and unpacks nothing else.
set -uo pipefail
cmake_bin=$1
module=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/pkg/DEBIAN" "$work/pkg/usr/include/probe"
cat > "$work/pkg/DEBIAN/control" <<CONTROL
Package: probe-headers
Version: 1.0-1
Architecture: all
Maintainer: Nobody <nobody@localhost>
Description: a header for the test
CONTROL
echo '#define PROBE 1' > "$work/pkg/usr/include/probe/probe.hpp"
dpkg-deb --root-owner-group -b "$work/pkg" "$work/good.deb" >/dev/null || { echo "FAIL: cannot build the fixture"; exit 1; }
good=$(sha256sum "$work/good.deb" | cut -d' ' -f1)
head -c 200 "$work/good.deb" > "$work/cut.deb"
cut=$(sha256sum "$work/cut.deb" | cut -d' ' -f1)
other=$(printf '%s' x | sha256sum | cut -d' ' -f1)
upper=$(printf '%s' "$good" | tr a-f A-F)

# name | file | pinned SHA-256 | exit 0? | text the failure must show
cases=(
  "pinned file|good.deb|$good|yes|"
  "pin in upper case|good.deb|$upper|yes|"
  "another hash|good.deb|$other|no|SHA-256 mismatch"
  "truncated file, pin of the original|cut.deb|$good|no|SHA-256 mismatch"
  "truncated file, its own hash|cut.deb|$cut|no|dpkg-deb -x"
  "no file|absent.deb|$good|no|does not exist"
)

failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name file sha ok text <<<"$c"
  n=$((n + 1))
  dest="$work/dest$n"
  out=$("$cmake_bin" -DDEB="$work/$file" -DSHA256="$sha" -DDEST="$dest" -P "$module" 2>&1)
  rc=$?
  if [ "$ok" = yes ]; then
    if [ $rc -ne 0 ] || ! grep -q 'PROBE 1' "$dest/usr/include/probe/probe.hpp" 2>/dev/null; then
      echo "FAIL: $name: rc=$rc, header not unpacked: $out"; failed=1
    fi
  else
    if [ $rc -eq 0 ]; then
      echo "FAIL: $name: accepted"; failed=1
    fi
    if ! grep -qF "$text" <<<"$out"; then
      echo "FAIL: $name: no \"$text\" in: $out"; failed=1
    fi
    if [ "$text" = "SHA-256 mismatch" ] && [ -e "$dest" ]; then
      echo "FAIL: $name: unpacked although refused"; failed=1
    fi
  fi
done
[ $failed -eq 0 ] && echo "header_debs: all cases behave"
exit $failed
