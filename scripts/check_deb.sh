#!/usr/bin/env bash
# The Debian package's round trip on this machine (CI, after scripts/test.sh
# and scripts/package.sh; as root or with sudo): installs the .deb with apt,
# runs the installed kelto on a sample, builds the consumer example against
# the installed package with pkg-config and with CMake, imports the Python
# package with Debian's python3 (when the package has it), checks that the
# system's own C library still links, then purges the package and checks
# that none of its files or folders is left.
#   scripts/check_deb.sh [out/kelto_<version>_<arch>.deb]
# It installs into the system, so it is not part of scripts/test.sh, which
# several people may run at once on one machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  deb=$(realpath "$1")
else
  debs=("$root"/out/kelto_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
    { echo "check_deb.sh: build one package first (scripts/package.sh)" >&2; exit 2; }
  deb=${debs[0]}
fi
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq)
if dpkg-query -W -f='${Status}' kelto 2>/dev/null | grep -q "ok installed"; then
  echo "check_deb.sh: kelto is installed on this machine already; this check would replace and" \
    "remove it, so it stops here." >&2
  exit 1
fi

# What the package holds, and which of its folders the system has already.
mapfile -t paths < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$')
folders_before=()
for p in "${paths[@]}"; do
  [ -d "$p" ] && folders_before+=("$p")
done
module=$(grep -m1 '/kelto/modules/libkx\.kelto\.so$' <<<"$(printf '%s\n' "${paths[@]}")")
libdir=${module#/usr/}
libdir=${libdir%/kelto/modules/libkx.kelto.so}

echo "== installing $(basename "$deb")"
purged=0
purge() {
  [ $purged = 1 ] && return
  purged=1
  echo "== purging kelto"
  "${apt[@]}" purge kelto >/dev/null
}
trap purge EXIT
"${apt[@]}" install "$deb" >/dev/null
dpkg-query -W -f='${Package} ${Version} ${Status}\n' kelto

echo "== the installed kelto"
work=$(mktemp -d)
kelto --version
kelto info | sed -n 1p
kelto apply "$root/samples/rocket.jpg" "$work/rocket-kelto.jpg"
echo "kelto apply samples/rocket.jpg: $(stat -c %s "$work/rocket-kelto.jpg") bytes written"
if grep -q '/dist-packages/kelto/__init__\.py$' <<<"$(printf '%s\n' "${paths[@]}")"; then
  (cd "$work" && /usr/bin/python3 -c 'import kelto; print("python3: kelto", kelto.__version__, "from", kelto.__file__)')
fi

echo "== the installed package as an application sees it"
"$root/tests/tool/consumer/check_install.sh" --system kelto /usr "$libdir" \
  "$root/tests/tool/consumer" "$work/check" "$root/samples/rocket.jpg"
rm -rf "$work"

purge
status=0
if dpkg-query -W -f='${Status}' kelto 2>/dev/null | grep -q "installed"; then
  echo "check_deb.sh: kelto is still installed after the purge" >&2
  status=1
fi
left=()
for p in "${paths[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then
    [ -d "$p" ] && grep -qxF "$p" <<<"$(printf '%s\n' "${folders_before[@]}")" && continue
    left+=("$p")
  fi
done
if [ ${#left[@]} -gt 0 ]; then
  echo "check_deb.sh: the purge left: ${left[*]}" >&2
  status=1
fi
[ $status = 0 ] && echo "== the purge left nothing behind (${#paths[@]} paths checked)"
exit $status
