# clockwait_runpath(<var> <imported-library-target>)
#
# Sets <var> to the run path a program of this project needs to load that
# library and no other: the library's directory where it lies outside the
# target's own library directories (an NSPR of one's own), otherwise empty:
# the loader finds the system's without one, and a package's program must
# carry none. Under a cross toolchain's find root (a sysroot) the target's
# directories are that root's.
function(clockwait_runpath var target)
  get_target_property(library ${target} IMPORTED_LOCATION)
  get_filename_component(libdir "${library}" DIRECTORY)
  set(target_libdir "${libdir}")
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    string(FIND "${libdir}/" "${root}/" at)
    if(at EQUAL 0 AND NOT root STREQUAL "/")
      string(LENGTH "${root}" length)
      string(SUBSTRING "${libdir}" ${length} -1 target_libdir)
    endif()
  endforeach()
  set(system_dirs /lib /usr/lib /lib64 /usr/lib64
    ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND system_dirs
      /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  if(target_libdir IN_LIST system_dirs)
    set(${var} "" PARENT_SCOPE)
  else()
    set(${var} "${libdir}" PARENT_SCOPE)
  endif()
endfunction()
