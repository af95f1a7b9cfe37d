# Cross-build for 32-bit ARMv7-A, hard-float VFPv3, with Debian's
# g++-arm-linux-gnueabihf; programs run under qemu-arm on a Cortex-A9, which
# traps VFPv4 and NEON-only instructions.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(KELTO_ARM_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "armhf sysroot that qemu-arm -L points at")
set(CMAKE_FIND_ROOT_PATH ${KELTO_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3 -mfloat-abi=hard")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;cortex-a9;-L;${KELTO_ARM_SYSROOT})
