#!/usr/bin/env bash
# The Debian packages' round trip on this machine (CI, after scripts/test.sh
# and scripts/package.sh; as root or with sudo): installs kelto-runtime,
# kelto, kelto-dev and python3-kelto with apt, lists what each holds, runs
# the installed kelto on a sample, builds the consumer examples against the
# installed packages with pkg-config and with CMake, imports the Python
# package with Debian's python3, checks that the system's own C library
# still links, then purges the packages and checks that none of their files
# or folders is left.
#   scripts/check_deb.sh [DEB...]   (default: the four in out/)
# It installs into the system, so it is not part of scripts/test.sh, which
# several people may run at once on one machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
names=(kelto-runtime kelto kelto-dev python3-kelto)
debs=()
if [ $# -gt 0 ]; then
  for deb in "$@"; do debs+=("$(realpath "$deb")"); done
else
  for name in "${names[@]}"; do
    found=("$root"/out/"${name}"_*.deb)
    [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] ||
      { echo "check_deb.sh: build the packages first (scripts/package.sh); out/ has no one ${name}_*.deb" >&2; exit 2; }
    debs+=("${found[0]}")
  done
fi
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq)
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    echo "check_deb.sh: $package is installed on this machine already; this check would replace" \
      "and remove it, so it stops here." >&2
    exit 1
  fi
done

# What the packages hold, and which of their folders the system has already.
mapfile -t paths < <(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done |
  awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u)
folders_before=()
for p in "${paths[@]}"; do
  [ -d "$p" ] && folders_before+=("$p")
done
module=$(grep -m1 '/kelto/modules/libkx\.kelto\.so$' <<<"$(printf '%s\n' "${paths[@]}")")
libdir=${module#/usr/}
libdir=${libdir%/kelto/modules/libkx.kelto.so}

echo "== installing ${packages[*]}"
purged=0
purge() {
  [ $purged = 1 ] && return
  purged=1
  echo "== purging ${packages[*]}"
  "${apt[@]}" purge "${packages[@]}" >/dev/null
}
trap purge EXIT
"${apt[@]}" install "${debs[@]}" >/dev/null
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$package"
done
for package in "${packages[@]}"; do
  echo "== dpkg -L $package"
  dpkg -L "$package"
done

echo "== the installed kelto"
work=$(mktemp -d)
kelto --version
kelto info | sed -n 1p
kelto apply "$root/samples/rocket.jpg" "$work/rocket-kelto.jpg"
echo "kelto apply samples/rocket.jpg: $(stat -c %s "$work/rocket-kelto.jpg") bytes written"
if grep -q '/dist-packages/kelto/__init__\.py$' <<<"$(printf '%s\n' "${paths[@]}")"; then
  (cd "$work" && /usr/bin/python3 -c 'import kelto; print("python3: kelto", kelto.__version__, "from", kelto.__file__)')
fi

echo "== the installed packages as an application sees them"
"$root/tests/tool/consumer/check_install.sh" --system "${packages[*]}" /usr "$libdir" \
  "$root/tests/tool/consumer" "$work/check" "$root/samples/rocket.jpg"
rm -rf "$work"

purge
status=0
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    echo "check_deb.sh: $package is still installed after the purge" >&2
    status=1
  fi
done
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
