# Cross-build for ARMv7 hard-float (Debian armhf) from an x86-64 Debian machine. Debian's cross
# compiler already defaults to the armhf baseline (ARMv7-A, VFPv3-D16, Thumb-2); tests run under
# qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Only the armhf libraries (else CMake quietly links the amd64 libssl); the native Boost headers
# serve both builds.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(OPENSSL_ROOT_DIR /usr/lib/arm-linux-gnueabihf)

# Plain qemu-arm, without -L: the emulated programs use the multiarch loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
