# Cross build for 32-bit ARM (ARMv7-A, hard-float EABI) with Debian's
# arm-linux-gnueabihf toolchain, against the armhf runtime installed through
# multiarch (libnspr4:armhf, libgtest-dev:armhf). Programs built here run
# under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and packages from the armhf multiarch directories (and the cross
# C library); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run against the armhf runtime installed through multiarch,
# loader included (/lib/ld-linux-armhf.so.3), which is qemu's default root.
# Not with -L /usr/arm-linux-gnueabihf: that loader is the cross toolchain's
# own glibc build, and mixed with the multiarch libc it crashes in fork.
find_program(QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM})

# libnspr4-dev:armhf cannot be installed beside the host's libnspr4-dev, but
# NSPR's headers are the same for every architecture and the armhf runtime
# package carries the libraries to link with. So NSPR's pkg-config file is the
# host's, with its library directory moved to the armhf one. (Only for the
# project itself: a try_compile would point pkg-config at its scratch tree.)
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(in_try_compile)
  return()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR
    pkg-config --variable=pcfiledir nspr
  OUTPUT_VARIABLE nspr_pcdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR
    pkg-config --variable=libdir nspr
  OUTPUT_VARIABLE nspr_libdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(nspr_pcdir AND nspr_libdir)
  file(READ ${nspr_pcdir}/nspr.pc nspr_pc)
  string(REPLACE "${nspr_libdir}" /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
    nspr_pc "${nspr_pc}")
  file(WRITE ${CMAKE_BINARY_DIR}/pkgconfig/nspr.pc "${nspr_pc}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_BINARY_DIR}/pkgconfig)
