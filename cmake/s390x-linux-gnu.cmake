# Cross build for s390x, a big-endian target (like the MIPS of many routers:
# blob and ubus put integers on the wire big-endian), against Debian's s390x
# multiarch libraries, with every program run under qemu-user. The host
# stand-ins of the OpenWrt libraries are built for the target too.
#
#   scripts/setup-deps.sh bigendian
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
#   ninja -C build-s390x unit_tests && ctest --test-dir build-s390x
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

# the target's .pc files, never the host's
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/s390x-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the tests through this; "-L /" takes the dynamic loader and the
# libraries from the multiarch runtime (libc6:s390x, libstdc++6:s390x): the
# cross toolchain's own libc under /usr/s390x-linux-gnu is a different build,
# and mixed with the multiarch one every dynamic program aborts at start.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-s390x -L /)
