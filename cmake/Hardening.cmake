# The distribution's hardening as an interface target, clockwait_hardening:
# the flags dpkg-buildflags adds with hardening=+all over hardening=-all, for
# the target architecture (DEB_HOST_ARCH, where a cross toolchain sets it).
# Where dpkg-buildflags is missing (a build on another distribution), a fixed
# set: stack protector, fortified libc calls, read-only relocations with
# immediate binding. Either way a program that links it sets
# POSITION_INDEPENDENT_CODE itself for a PIE. CLOCKWAIT_HARDENING_FLAGS lists
# what was applied, for the checks.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(DPKG_BUILDFLAGS)

# Sets out to the flags dpkg-buildflags gives for kind (CPPFLAGS, ...) with
# the given hardening setting.
function(clockwait_buildflags kind hardening out)
  set(env DEB_BUILD_MAINT_OPTIONS=hardening=${hardening})
  if(DEB_HOST_ARCH)
    list(APPEND env DEB_HOST_ARCH=${DEB_HOST_ARCH})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${env} ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    clockwait_buildflags(${kind} +all all)
    clockwait_buildflags(${kind} -all none)
    list(REMOVE_ITEM all ${none})
    set(hardening_${kind} ${all})
  endforeach()
else()
  set(hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
  set(hardening_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
  set(hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
endif()
set(CLOCKWAIT_HARDENING_FLAGS
  ${hardening_CPPFLAGS} ${hardening_CXXFLAGS} ${hardening_LDFLAGS})

add_library(clockwait_hardening INTERFACE)
foreach(flag IN LISTS hardening_CPPFLAGS hardening_CXXFLAGS)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    # Fortification needs the optimiser; a Debug build would only warn.
    target_compile_options(clockwait_hardening INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    target_compile_options(clockwait_hardening INTERFACE ${flag})
  endif()
endforeach()
target_link_options(clockwait_hardening INTERFACE ${hardening_LDFLAGS})
