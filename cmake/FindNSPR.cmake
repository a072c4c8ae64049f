# FindNSPR: the NSPR runtime's headers and shared library.
#
#   find_package(NSPR [<version>[...<max>]] [EXACT] [QUIET] [REQUIRED])
#
# Looks, in this order:
#   1. in NSPR_ROOT (CMake or environment variable, the CMake one first),
#      which is either an installed prefix (include/nspr, lib) or an NSPR
#      object directory as its build leaves it (dist/include/nspr, dist/lib).
#      Nothing else is tried then: an NSPR_ROOT without NSPR is an error,
#      never a reason to take the system's. A relative NSPR_ROOT names a
#      directory under the one cmake was started in.
#   2. where pkg-config's nspr module says (PKG_CONFIG_PATH is honoured);
#   3. in the usual system paths.
#
# The version, from prinit.h's PR_VERSION, is checked as find_package asks
# (at least, EXACT, or a range).
#
# Results:
#   NSPR_FOUND, NSPR_VERSION
#   NSPR_INCLUDE_DIRS, NSPR_LIBRARIES   what to compile and link with
#   NSPR::NSPR                          imported target carrying both
# Cache entries:
#   NSPR_INCLUDE_DIR, NSPR_LIBRARY      where prinit.h and libnspr4.so are
#   NSPR_SEARCHED_ROOT                  the NSPR_ROOT they were found in,
#                                       empty when found without one
include(FindPackageHandleStandardArgs)

# Typed, so that a relative -DNSPR_ROOT=dir is taken from the directory
# cmake runs in, as a user typing it expects, rather than the source tree.
set(NSPR_ROOT "" CACHE PATH "Where your own NSPR is: an installed prefix or an NSPR object directory")

set(_nspr_root "${NSPR_ROOT}")
if(_nspr_root)
  get_filename_component(_nspr_root "${_nspr_root}" ABSOLUTE)
elseif(NOT "$ENV{NSPR_ROOT}" STREQUAL "")
  set(_nspr_base "${CMAKE_BINARY_DIR}")
  if(IS_ABSOLUTE "$ENV{PWD}")
    set(_nspr_base "$ENV{PWD}")
  endif()
  get_filename_component(_nspr_root "$ENV{NSPR_ROOT}" ABSOLUTE BASE_DIR "${_nspr_base}")
endif()

# A cached result belongs to the place it was found in: look again when
# NSPR_ROOT changes, and say so, as the build then changes NSPR under the
# user's feet (an exported NSPR_ROOT unset since the last configure, say).
if(NOT "${_nspr_root}" STREQUAL "${NSPR_SEARCHED_ROOT}")
  if(DEFINED NSPR_SEARCHED_ROOT AND NOT NSPR_FIND_QUIETLY)
    set(_nspr_old "NSPR_ROOT=${NSPR_SEARCHED_ROOT}")
    if(NSPR_SEARCHED_ROOT STREQUAL "")
      set(_nspr_old "no NSPR_ROOT")
    endif()
    set(_nspr_new "NSPR_ROOT=${_nspr_root}")
    if(_nspr_root STREQUAL "")
      set(_nspr_new "no NSPR_ROOT")
    endif()
    message(STATUS "NSPR: ${_nspr_new} now (${_nspr_old} before): looking for NSPR again")
  endif()
  unset(NSPR_INCLUDE_DIR CACHE)
  unset(NSPR_LIBRARY CACHE)
  set(NSPR_SEARCHED_ROOT "${_nspr_root}" CACHE INTERNAL
    "The NSPR_ROOT NSPR_INCLUDE_DIR and NSPR_LIBRARY were found in; empty: without one")
endif()

# Why NSPR is not usable, for find_package_handle_standard_args to give.
unset(_nspr_missing)
if(_nspr_root)
  set(_nspr_include_dirs "${_nspr_root}/include/nspr" "${_nspr_root}/dist/include/nspr")
  set(_nspr_lib_dirs "${_nspr_root}/lib" "${_nspr_root}/dist/lib")
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(INSERT _nspr_lib_dirs 1 "${_nspr_root}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  # Exactly there, whatever a cross toolchain's find root says.
  find_path(NSPR_INCLUDE_DIR prinit.h PATHS ${_nspr_include_dirs}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(NSPR_LIBRARY NAMES libnspr4.so PATHS ${_nspr_lib_dirs}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  set(_nspr_where "in NSPR_ROOT (${_nspr_root})")
  if(NOT IS_DIRECTORY "${_nspr_root}")
    set(_nspr_missing "NSPR_ROOT is set to ${_nspr_root}, which is not a directory")
  elseif(NOT NSPR_INCLUDE_DIR OR NOT NSPR_LIBRARY)
    set(_nspr_missing "NSPR_ROOT is set to ${_nspr_root}, which holds no NSPR:")
    if(NOT NSPR_INCLUDE_DIR)
      list(JOIN _nspr_include_dirs " or " _dirs)
      string(APPEND _nspr_missing " no prinit.h in ${_dirs},")
    endif()
    if(NOT NSPR_LIBRARY)
      list(JOIN _nspr_lib_dirs " or " _dirs)
      string(APPEND _nspr_missing " no libnspr4.so in ${_dirs},")
    endif()
    string(APPEND _nspr_missing
      " point NSPR_ROOT at an installed prefix (include/nspr, lib) or an"
      " NSPR object directory (dist/include/nspr, dist/lib)")
  endif()
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(PC_NSPR QUIET nspr)
  endif()
  set(_nspr_where "through pkg-config or in the system paths")
  find_path(NSPR_INCLUDE_DIR prinit.h
    HINTS ${PC_NSPR_INCLUDE_DIRS} PATH_SUFFIXES nspr nspr4)
  find_library(NSPR_LIBRARY NAMES libnspr4.so HINTS ${PC_NSPR_LIBRARY_DIRS})
  if(NOT NSPR_INCLUDE_DIR OR NOT NSPR_LIBRARY)
    string(CONCAT _nspr_missing
      "NSPR was not found (pkg-config module nspr, then the system paths):"
      " install the package libnspr4-dev, or set NSPR_ROOT to your own NSPR"
      " build")
  endif()
endif()

# Read afresh on every call: a version a caller rejected is no result.
unset(NSPR_VERSION)
if(NSPR_INCLUDE_DIR)
  file(STRINGS "${NSPR_INCLUDE_DIR}/prinit.h" _nspr_version_line
    REGEX "^#define[ \t]+PR_VERSION[ \t]+\"[^\"]*\"")
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" NSPR_VERSION "${_nspr_version_line}")
  if(NOT NSPR_VERSION)
    set(_nspr_missing "${NSPR_INCLUDE_DIR}/prinit.h defines no PR_VERSION: not NSPR's header")
    unset(NSPR_VERSION)
    unset(NSPR_INCLUDE_DIR CACHE)
  endif()
endif()

# _nspr_machine(<file> <var>): the machine an ELF file is made for, as its
# header says (e_machine, in the file's byte order, and its word size), in
# words: "ARM (32-bit, little-endian)".
function(_nspr_machine file var)
  file(READ "${file}" head LIMIT 20 HEX)
  if(NOT head MATCHES "^7f454c46(0[12])(0[12])")
    set(${var} "no ELF file" PARENT_SCOPE)
    return()
  endif()
  set(bits 32)
  if(CMAKE_MATCH_1 STREQUAL "02")
    set(bits 64)
  endif()
  string(SUBSTRING "${head}" 36 2 first)
  string(SUBSTRING "${head}" 38 2 second)
  if(CMAKE_MATCH_2 STREQUAL "01")
    set(order little-endian)
    math(EXPR machine "0x${second}${first}")
  else()
    set(order big-endian)
    math(EXPR machine "0x${first}${second}")
  endif()
  set(names 3 x86 8 MIPS 20 PowerPC 21 PowerPC64 22 S/390 40 ARM 62 x86-64
    183 AArch64 243 RISC-V 258 LoongArch)
  list(FIND names "${machine}" at)
  if(at EQUAL -1)
    set(name "machine ${machine}")
  else()
    math(EXPR at "${at} + 1")
    list(GET names ${at} name)
  endif()
  set(${var} "${name} (${bits}-bit, ${order})" PARENT_SCOPE)
endfunction()

# A library made for another machine than the build's, as the ELF headers
# say (the library's, and that of a program built here for the target,
# read once a tree), is refused naming both, before any link: the linker
# would not always say so, as CMake links a library without a soname by
# its name (-L DIR -lnspr4), and the linker then skips it, incompatible,
# for whatever libnspr4.so it finds next, the system's.
if(NSPR_LIBRARY AND NOT _NSPR_LINKS_${NSPR_LIBRARY})
  _nspr_machine("${NSPR_LIBRARY}" _nspr_its)
  if(NOT _nspr_its STREQUAL "no ELF file" AND NOT _NSPR_BUILD_MACHINE)
    set(_nspr_plain_bin "${CMAKE_BINARY_DIR}${CMAKE_FILES_DIRECTORY}/nspr_plain.bin")
    try_compile(_nspr_plain
      SOURCE_FROM_CONTENT nspr_plain.cpp "int main() { return 0; }\n"
      COPY_FILE "${_nspr_plain_bin}")
    if(_nspr_plain)
      _nspr_machine("${_nspr_plain_bin}" _nspr_ours)
      set(_NSPR_BUILD_MACHINE "${_nspr_ours}" CACHE INTERNAL
        "The machine this tree's programs are made for, in FindNSPR's words")
      file(REMOVE "${_nspr_plain_bin}")
    endif()
  endif()
  if(_NSPR_BUILD_MACHINE AND NOT _nspr_its STREQUAL "no ELF file"
      AND NOT _nspr_its STREQUAL _NSPR_BUILD_MACHINE)
    string(CONCAT _nspr_missing
      "${NSPR_LIBRARY}, found ${_nspr_where}, is a library for ${_nspr_its},"
      " and this build is for ${_NSPR_BUILD_MACHINE}")
    # Not a library to build with, on this configure or the next.
    unset(NSPR_LIBRARY CACHE)
  endif()
endif()

# A library that does not link for this target (not NSPR at all, or one
# without the two calls the probe makes), or, where a program for the
# target can be run here (natively, or through the cross build's
# emulator), one that does not load (a library it needs is missing), is
# caught here rather than when the probe is built or run. The program links
# both calls and makes neither.
if(NSPR_INCLUDE_DIR AND NSPR_LIBRARY AND NOT _NSPR_LINKS_${NSPR_LIBRARY})
  set(_nspr_source "#include <prerror.h>\n#include <prinit.h>\nint main(int argc, char **)
{
  if (argc > 1000) { PR_SetError(0, 0); PR_EnableClockInterrupts(); }
  return 0;
}
")
  unset(_nspr_runs)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    try_compile(_nspr_links
      SOURCE_FROM_CONTENT nspr_links.cpp "${_nspr_source}"
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${NSPR_INCLUDE_DIR}"
      LINK_LIBRARIES "${NSPR_LIBRARY}"
      OUTPUT_VARIABLE _nspr_link_output)
    set(_nspr_runs 0)
  else()
    try_run(_nspr_runs _nspr_links
      SOURCE_FROM_CONTENT nspr_links.cpp "${_nspr_source}"
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${NSPR_INCLUDE_DIR}"
      LINK_LIBRARIES "${NSPR_LIBRARY}"
      COMPILE_OUTPUT_VARIABLE _nspr_link_output
      RUN_OUTPUT_VARIABLE _nspr_run_output)
  endif()
  if(_nspr_links AND "${_nspr_runs}" STREQUAL "0")
    set(_NSPR_LINKS_${NSPR_LIBRARY} TRUE CACHE INTERNAL "")
  else()
    if(_nspr_links)
      string(STRIP "${_nspr_run_output}" _nspr_why)
      string(REGEX REPLACE "\n.*" "" _nspr_why "${_nspr_why}")
      # The loader's words, without the name of the throwaway program.
      string(REGEX REPLACE "^[^ ]*cmTC_[^ ]*: " "" _nspr_why "${_nspr_why}")
      string(CONCAT _nspr_missing
        "${NSPR_LIBRARY}, found ${_nspr_where}, links but does not load"
        " into a program for this target (${CMAKE_SYSTEM_PROCESSOR}): "
        "${_nspr_why} (exit status ${_nspr_runs})")
    else()
      string(REGEX MATCH "[^\n]*(wrong format|not recognized|incompatible|undefined reference)[^\n]*"
        _nspr_why "${_nspr_link_output}")
      string(STRIP "${_nspr_why}" _nspr_why)
      string(CONCAT _nspr_missing
        "${NSPR_LIBRARY}, found ${_nspr_where}, does not link into a program"
        " for this target (${CMAKE_SYSTEM_PROCESSOR}): ${_nspr_why}")
    endif()
    # Not a library to build with, on this configure or the next.
    unset(NSPR_LIBRARY CACHE)
  endif()
endif()
# No semicolon: the reason would be split there.
string(REPLACE ";" "," _nspr_missing "${_nspr_missing}")

# Why NSPR is refused, first and in one line, ahead of the block of CMake's
# error (or the standard "Could NOT find" status), which says it again
# wrapped among its own words.
if(_nspr_missing AND NOT NSPR_FIND_QUIETLY)
  message(NOTICE "${_nspr_missing}")
endif()

# The line below says where NSPR is, headers included, on every configure;
# the standard "Found NSPR" line would say less, and only once. Asked
# quietly first, then, on failure, as the caller asked, for the reason. (The
# reason holds no semicolon: it would be split there.)
set(_nspr_quietly "${NSPR_FIND_QUIETLY}")
set(NSPR_FIND_QUIETLY TRUE)
find_package_handle_standard_args(NSPR
  REQUIRED_VARS NSPR_LIBRARY NSPR_INCLUDE_DIR VERSION_VAR NSPR_VERSION
  HANDLE_VERSION_RANGE REASON_FAILURE_MESSAGE "${_nspr_missing}")
set(NSPR_FIND_QUIETLY "${_nspr_quietly}")
if(NOT NSPR_FOUND AND NOT NSPR_FIND_QUIETLY)
  find_package_handle_standard_args(NSPR
    REQUIRED_VARS NSPR_LIBRARY NSPR_INCLUDE_DIR VERSION_VAR NSPR_VERSION
    HANDLE_VERSION_RANGE REASON_FAILURE_MESSAGE "${_nspr_missing}")
endif()

if(NOT NSPR_FOUND)
  unset(NSPR_INCLUDE_DIRS)
  unset(NSPR_LIBRARIES)
  return()
endif()

mark_as_advanced(NSPR_INCLUDE_DIR NSPR_LIBRARY)
set(NSPR_INCLUDE_DIRS "${NSPR_INCLUDE_DIR}")
set(NSPR_LIBRARIES "${NSPR_LIBRARY}")
if(NOT TARGET NSPR::NSPR)
  add_library(NSPR::NSPR SHARED IMPORTED)
endif()
# Where this call found it, should an earlier one in this directory have
# found another.
set_target_properties(NSPR::NSPR PROPERTIES
  IMPORTED_LOCATION "${NSPR_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${NSPR_INCLUDE_DIR}")

if(NOT NSPR_FIND_QUIETLY)
  message(STATUS "NSPR ${NSPR_VERSION}: ${NSPR_INCLUDE_DIR}, ${NSPR_LIBRARY}")
endif()
