# Cross build for one of Debian's architectures, named as Debian names it:
#
#   cmake -DDEB_HOST_ARCH=arm64 --toolchain cmake/debian-cross.cmake ...
#
# The compiler is Debian's cross compiler (g++-TRIPLET), the target's
# libraries come from a sysroot of the target's own packages
# (./bootstrap sysroot ARCH makes build-sysroot/ARCH; CLOCKWAIT_SYSROOT names
# another), and programs run under user-mode qemu with that sysroot as their
# root. The triplet and the emulator come from tables/architectures.txt, as
# its reader, host/tables.py, gives them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEB_HOST_ARCH CLOCKWAIT_SYSROOT)
if(NOT DEB_HOST_ARCH)
  message(FATAL_ERROR "Set DEB_HOST_ARCH to the target's Debian architecture, e.g. -DDEB_HOST_ARCH=arm64")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Table.cmake)
clockwait_table(row arch ${DEB_HOST_ARCH})
string(REPLACE " " ";" row "${row}")
list(GET row 0 triplet)
list(GET row 1 multiarch)
list(GET row 2 qemu)

if(NOT CLOCKWAIT_SYSROOT)
  get_filename_component(CLOCKWAIT_SYSROOT
    ${CMAKE_CURRENT_LIST_DIR}/../build-sysroot/${DEB_HOST_ARCH} ABSOLUTE)
endif()
if(NOT EXISTS ${CLOCKWAIT_SYSROOT}/.packages)
  message(FATAL_ERROR "No sysroot for ${DEB_HOST_ARCH} at ${CLOCKWAIT_SYSROOT}: make it with ./bootstrap cross ${DEB_HOST_ARCH}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${triplet})
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})
set(CMAKE_CXX_COMPILER ${triplet}-g++)

# Libraries, headers and packages from the sysroot, programs from the host.
set(CMAKE_FIND_ROOT_PATH ${CLOCKWAIT_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
  ${CLOCKWAIT_SYSROOT}/usr/lib/${multiarch}/pkgconfig:${CLOCKWAIT_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CLOCKWAIT_SYSROOT})

# The compiler brings its own C library to link with; what the target's
# libraries need beyond it is found in the sysroot.
set(libdir ${CLOCKWAIT_SYSROOT}/usr/lib/${multiarch})
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "\"-L${libdir}\" \"-Wl,-rpath-link,${libdir}\"")
endforeach()

find_program(CLOCKWAIT_QEMU qemu-${qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CLOCKWAIT_QEMU} -L ${CLOCKWAIT_SYSROOT})
