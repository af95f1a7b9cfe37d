#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is
# missing. Run as root (or with sudo available).
set -euo pipefail
packages=(
  cmake make g++ binutils          # native build, readelf
  g++-arm-linux-gnueabihf          # ARMv7 hard-float cross compiler and sysroot
  qemu-user                        # runs the ARM programs
  googletest libbenchmark-dev      # tests (built from source per target), benchmarks
  libpng-dev libjpeg62-turbo-dev   # the kelto tool's PNG and JPEG (native build)
  libpng-dev:armhf libjpeg62-turbo-dev:armhf zlib1g-dev:armhf
                                   # the same for the ARM build, through multiarch
  libtiff-dev libwebp-dev libheif-dev libjxl-dev libraw-dev
  libtiff-dev:armhf libwebp-dev:armhf libheif-dev:armhf libjxl-dev:armhf libraw-dev:armhf
                                   # TIFF, WebP, HEIF/AVIF (its HEVC and AV1 coders built in),
                                   # JPEG XL and camera raw, on both targets
  libstdc++6:armhf                 # with libc6:armhf, the ARM programs' run-time libraries
  pkgconf                          # the install test builds an application with pkg-config
  dpkg-dev file                    # scripts/package.sh: CPack's .deb, its dependencies (dpkg-shlibdeps)
  bash-completion                  # the completion's test runs it as bash does
  libimage-exiftool-perl           # exiftool: reads the tool's output metadata in the tests
  clang libclang-rt-dev            # fuzz targets (libFuzzer) with their sanitizers
  clang-format clang-tidy          # the layout and the static checks (scripts/check_format.sh, tidy.sh)
  python3 python3-numpy python3-pytest  # the Python package kelto and its tests
  python3-distributed python3-dask     # kelto.distributed and its tests
  python3-pil                          # the Python tests hand over PIL images; bench/look
  python3-build python3-wheel python3-setuptools python3-venv
                                       # the wheel (offline, --no-isolation) and its venv test
  doxygen                              # the API reference from the headers (docs/api)
  lintian                              # scripts/package.sh checks the Debian packages
  libcpp-httplib-dev               # kelto preview's HTTP server (native build)
  chromium chromium-driver python3-selenium  # kelto preview's test in a real browser
)
# The armhf packages come through multiarch: the architecture is added once.
# libc6:armhf must be the very version of the host's libc6, so apt may
# upgrade the host's libc6 (and what depends on it) to the current one.
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
dpkg --print-foreign-architectures | grep -qx armhf || "${sudo[@]}" dpkg --add-architecture armhf
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
# Another install on the machine holds dpkg's lock for a while: wait for it.
wait_lock=(-o DPkg::Lock::Timeout=900)
"${sudo[@]}" apt-get "${wait_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_lock[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}"
