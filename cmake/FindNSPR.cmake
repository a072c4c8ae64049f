# FindNSPR: the NSPR runtime's headers and shared library.
#
#   find_package(NSPR [version] [REQUIRED])
#
# Looks, in this order:
#   1. in NSPR_ROOT (CMake or environment variable), which is either an
#      installed prefix (include/nspr, lib) or an NSPR object directory as its
#      build leaves it (dist/include/nspr, dist/lib). Nothing else is tried
#      then: an NSPR_ROOT without NSPR is an error, never a reason to take
#      the system's.
#   2. where pkg-config's nspr module says (PKG_CONFIG_PATH is honoured);
#   3. in the usual system paths.
#
# Defines the imported target NSPR::NSPR and NSPR_FOUND, NSPR_VERSION (from
# prinit.h), NSPR_INCLUDE_DIR, NSPR_LIBRARY, and NSPR_RUNPATH: the library's
# directory where it lies outside the target's system library directories
# (the directory a program needs in its run path to load this NSPR),
# otherwise empty.

set(_nspr_root "${NSPR_ROOT}")
if(NOT _nspr_root AND DEFINED ENV{NSPR_ROOT})
  set(_nspr_root "$ENV{NSPR_ROOT}")
endif()

# A cached result belongs to the place it was found in: look again when
# NSPR_ROOT changes.
if(NOT "${_nspr_root}" STREQUAL "${_NSPR_SEARCHED_ROOT}")
  unset(NSPR_INCLUDE_DIR CACHE)
  unset(NSPR_LIBRARY CACHE)
  set(_NSPR_SEARCHED_ROOT "${_nspr_root}" CACHE INTERNAL "")
endif()

if(_nspr_root)
  get_filename_component(_nspr_root "${_nspr_root}" ABSOLUTE)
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
      string(APPEND _nspr_missing " no prinit.h in ${_dirs};")
    endif()
    if(NOT NSPR_LIBRARY)
      list(JOIN _nspr_lib_dirs " or " _dirs)
      string(APPEND _nspr_missing " no libnspr4.so in ${_dirs};")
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
    set(_nspr_missing
      "NSPR was not found (pkg-config module nspr, then the system paths):"
      " install the package libnspr4-dev, or set NSPR_ROOT to your own NSPR"
      " build")
    string(JOIN "" _nspr_missing ${_nspr_missing})
  endif()
endif()

if(NOT _nspr_missing)
  file(STRINGS "${NSPR_INCLUDE_DIR}/prinit.h" _nspr_version_line
    REGEX "^#define[ \t]+PR_VERSION[ \t]+\"[^\"]*\"")
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" NSPR_VERSION "${_nspr_version_line}")
  if(NOT NSPR_VERSION)
    set(_nspr_missing "${NSPR_INCLUDE_DIR}/prinit.h defines no PR_VERSION: not NSPR's header")
  elseif(NSPR_FIND_VERSION AND NSPR_VERSION VERSION_LESS NSPR_FIND_VERSION)
    set(_nspr_missing "NSPR ${NSPR_VERSION} (${NSPR_LIBRARY}) is older than ${NSPR_FIND_VERSION}")
  endif()
endif()

# A library that does not link for this target (another architecture, or not
# NSPR at all) is caught here rather than when the probe is built.
if(NOT _nspr_missing AND NOT _NSPR_LINKS_${NSPR_LIBRARY})
  try_compile(_nspr_links
    SOURCE_FROM_CONTENT nspr_links.cpp
      "#include <prerror.h>\nint main() { PR_SetError(0, 0); return 0; }\n"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${NSPR_INCLUDE_DIR}"
    LINK_LIBRARIES "${NSPR_LIBRARY}"
    OUTPUT_VARIABLE _nspr_link_output)
  if(_nspr_links)
    set(_NSPR_LINKS_${NSPR_LIBRARY} TRUE CACHE INTERNAL "")
  else()
    string(REGEX MATCH "[^\n]*(wrong format|incompatible|undefined reference)[^\n]*"
      _nspr_why "${_nspr_link_output}")
    set(_nspr_missing
      "${NSPR_LIBRARY}, found ${_nspr_where}, does not link into a program"
      " for this target (${CMAKE_SYSTEM_PROCESSOR}): ${_nspr_why}")
    string(JOIN "" _nspr_missing ${_nspr_missing})
  endif()
endif()

if(_nspr_missing)
  set(NSPR_FOUND FALSE)
  # Nothing found elsewhere may stand in for it on the next configure.
  unset(NSPR_INCLUDE_DIR CACHE)
  unset(NSPR_LIBRARY CACHE)
  if(NSPR_FIND_REQUIRED)
    message(FATAL_ERROR "${_nspr_missing}")
  elseif(NOT NSPR_FIND_QUIETLY)
    message(STATUS "${_nspr_missing}")
  endif()
  return()
endif()

set(NSPR_FOUND TRUE)
mark_as_advanced(NSPR_INCLUDE_DIR NSPR_LIBRARY)

# The target's own library directories need no run path; under a cross
# toolchain's find root (a sysroot) they are that root's.
get_filename_component(_nspr_libdir "${NSPR_LIBRARY}" DIRECTORY)
set(_nspr_target_libdir "${_nspr_libdir}")
foreach(_root IN LISTS CMAKE_FIND_ROOT_PATH)
  string(FIND "${_nspr_libdir}/" "${_root}/" _at)
  if(_at EQUAL 0 AND NOT _root STREQUAL "/")
    string(LENGTH "${_root}" _len)
    string(SUBSTRING "${_nspr_libdir}" ${_len} -1 _nspr_target_libdir)
  endif()
endforeach()
set(_nspr_system_dirs /lib /usr/lib /lib64 /usr/lib64
  ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
  ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND _nspr_system_dirs
    /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
if(_nspr_target_libdir IN_LIST _nspr_system_dirs)
  set(NSPR_RUNPATH "")
else()
  set(NSPR_RUNPATH "${_nspr_libdir}")
endif()

if(NOT TARGET NSPR::NSPR)
  add_library(NSPR::NSPR SHARED IMPORTED)
  set_target_properties(NSPR::NSPR PROPERTIES
    IMPORTED_LOCATION "${NSPR_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NSPR_INCLUDE_DIR}")
endif()

if(NOT NSPR_FIND_QUIETLY)
  message(STATUS "NSPR ${NSPR_VERSION}: ${NSPR_INCLUDE_DIR}, ${NSPR_LIBRARY}")
endif()
