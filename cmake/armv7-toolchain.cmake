# Cross-build for 32-bit ARMv7-A, hard-float VFPv3, with Debian's
# g++-arm-linux-gnueabihf; programs run under qemu-arm on a Cortex-A9, which
# traps VFPv4 and NEON-only instructions.
#
# Two armhf trees are involved (scripts/deps.sh installs both):
# - the cross compiler's own C library and libstdc++ in
#   /usr/arm-linux-gnueabihf (libc6-dev-armhf-cross), which programs link
#   against;
# - Debian's armhf packages installed through multiarch (libpng-dev:armhf,
#   libjpeg62-turbo-dev:armhf, zlib1g-dev:armhf, libc6:armhf,
#   libstdc++6:armhf): libraries in /usr/lib/arm-linux-gnueabihf, headers in
#   /usr/include and /usr/include/arm-linux-gnueabihf (jconfig.h).
# The cross compiler searches the second tree's libraries after its own, so
# its own C library always wins at link time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(KELTO_ARM_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "the cross compiler's own armhf C library")
# Libraries are looked for in the cross compiler's tree first, then in the
# multiarch tree under /, where CMAKE_LIBRARY_ARCHITECTURE selects
# lib/arm-linux-gnueabihf (never the host's lib/x86_64-linux-gnu).
set(CMAKE_FIND_ROOT_PATH ${KELTO_ARM_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The multiarch headers that differ per architecture (jconfig.h) come after
# the cross compiler's own, so that its C library's headers always win.
set(kelto_arm_flags "-march=armv7-a -mfpu=vfpv3 -mfloat-abi=hard -idirafter /usr/include/arm-linux-gnueabihf")
set(CMAKE_C_FLAGS_INIT "${kelto_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${kelto_arm_flags}")
# At run time the loader, the C library, libstdc++ and the codec libraries
# all come from the multiarch packages: one consistent set, as on an armhf
# Debian system. (With -L /usr/arm-linux-gnueabihf the loader would come
# from the cross tree but the C library, listed in the host's ld.so.cache,
# from the multiarch tree: two builds of one C library mixed.)
set(KELTO_ARM_RUNTIME_ROOT / CACHE PATH "where qemu-arm finds the armhf loader and shared libraries")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;cortex-a9;-L;${KELTO_ARM_RUNTIME_ROOT})
