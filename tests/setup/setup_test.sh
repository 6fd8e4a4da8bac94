#!/usr/bin/env bash
# setup_test.sh SETUP: scripts/setup against fake apt tools. Each apt-get
# call must see the non-interactive debconf front end, also through sudo
# (which resets the environment), and nothing is installed when all is there.
set -uo pipefail
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake=$work/bin
mkdir -p "$fake"

# One "Version: ..." line per pinned header package, so that the package
# lists look current.
versions=$(bash "$setup" header-debs | sed -E 's/^[^=]*=([^ ]*) .*/Version: \1/')

write_fakes() {  # uid installed(yes/no)
  local uid=$1 installed=$2
  cat > "$fake/id" <<F
#!/bin/sh
[ "\$1" = -u ] && echo $uid
F
  # Like sudo's env_reset: only PATH survives.
  cat > "$fake/sudo" <<F
#!/bin/sh
echo sudo >> "$work/sudo.log"
exec env -i PATH="\$PATH" "\$@"
F
  cat > "$fake/apt-get" <<F
#!/bin/sh
echo "DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} \$1" >> "$work/apt.log"
F
  if [ "$installed" = yes ]; then
    printf '#!/bin/sh\nprintf "install ok installed"\n' > "$fake/dpkg-query"
    printf '#!/bin/sh\ncat <<V\n%s\nV\n' "$versions" > "$fake/apt-cache"
  else
    printf '#!/bin/sh\nexit 1\n' > "$fake/dpkg-query"
    printf '#!/bin/sh\nexit 0\n' > "$fake/apt-cache"
  fi
  printf '#!/bin/sh\necho 20\n' > "$fake/node"
  printf '#!/bin/sh\nexit 0\n' > "$fake/npm"
  chmod +x "$fake"/*
}

# name | uid | packages installed | apt-get calls expected | sudo used
cases=(
  "normal user, packages missing|1000|no|update install|yes"
  "root, packages missing|0|no|update install|no"
  "normal user, all there|1000|yes||no"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name uid installed calls sudo <<<"$c"
  rm -f "$work/apt.log" "$work/sudo.log"
  write_fakes "$uid" "$installed"
  out=$(env -u DEBIAN_FRONTEND PATH="$fake:/usr/bin:/bin" bash "$setup" 2>&1)
  rc=$?
  [ $rc -eq 0 ] || { echo "FAIL: $name: exit $rc: $out"; failed=1; }
  got=$(cut -d' ' -f2 "$work/apt.log" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$calls" ] || { echo "FAIL: $name: apt-get calls \"$got\", want \"$calls\""; failed=1; }
  if [ -s "$work/apt.log" ] && grep -qv '^DEBIAN_FRONTEND=noninteractive ' "$work/apt.log"; then
    echo "FAIL: $name: apt-get without the non-interactive front end:"; cat "$work/apt.log"; failed=1
  fi
  used=no; [ -s "$work/sudo.log" ] && used=yes
  [ "$used" = "$sudo" ] || { echo "FAIL: $name: sudo used: $used, want $sudo"; failed=1; }
done
[ $failed -eq 0 ] && echo "setup: all cases behave"
exit $failed
