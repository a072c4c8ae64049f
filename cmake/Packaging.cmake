# The man page, the documentation Debian expects beside a package, and the
# Debian package itself (cpack -G DEB in the build tree).
set(CLOCKWAIT_MAINTAINER "The clockwait developers <clockwait@users.noreply.example>")

# Debian installs manuals and changelogs compressed, reproducibly (gzip -9n).
find_program(GZIP gzip REQUIRED)
function(clockwait_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP} -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
clockwait_gzip(${CMAKE_CURRENT_SOURCE_DIR}/man/clockwait.1 ${doc}/clockwait.1.gz)

configure_file(packaging/changelog.in ${doc}/changelog @ONLY)
clockwait_gzip(${doc}/changelog ${doc}/changelog.gz)

# The copyright file in Debian's machine-readable form, from LICENSE.
file(STRINGS LICENSE license)
list(POP_FRONT license copyright_line)
string(REGEX REPLACE "^Copyright \\(c\\) " "" CLOCKWAIT_COPYRIGHT "${copyright_line}")
list(POP_FRONT license) # the blank line after it
# Each line indented by a space, an empty one written as " .".
set(lines "")
foreach(line IN LISTS license)
  if(line STREQUAL "")
    set(line ".")
  endif()
  list(APPEND lines " ${line}")
endforeach()
list(JOIN lines "\n" CLOCKWAIT_LICENSE_TEXT)
configure_file(packaging/copyright.in ${doc}/copyright @ONLY)

add_custom_target(clockwait_doc ALL
  DEPENDS ${doc}/clockwait.1.gz ${doc}/changelog.gz)

install(FILES ${doc}/clockwait.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc}/copyright ${doc}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clockwait)
set(CPACK_PACKAGE_VENDOR "The clockwait developers")
set(CPACK_PACKAGE_CONTACT "${CLOCKWAIT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "timed select(2) probe for NSPR's clock interrupts")
set(CPACK_PACKAGE_DESCRIPTION
  "clockwait shows how a plain timed wait of the operating system behaves in a
process that uses the NSPR runtime with the runtime's clock interrupts
enabled. It enables them, waits once for two seconds in select(2) watching
no descriptor, and prints one line with what select returned: 0 when the
wait ran to its time-out, -1 when it was cut short, for instance by the
signal of a runtime that drives its clock with a timer. It always exits 0.
.
It is meant for bringing NSPR up on a platform, by hand or from a test
harness that reads the line.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
  # CPack would take the build machine's architecture.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEB_HOST_ARCH})
endif()

# Depends is computed by dpkg-shlibdeps when the package is made, from the
# probe as built; for a cross build from the sysroot's libraries and their
# packages' symbols files. Without dpkg-shlibdeps no package is made: it
# would install without its runtime.
set(shlibdeps_dir ${CMAKE_BINARY_DIR}/shlibdeps)
file(WRITE ${shlibdeps_dir}/debian/control
  "Source: clockwait\n\nPackage: clockwait\nArchitecture: any\n")
set(shlibdeps_args -O -e $<TARGET_FILE:clockwait>)
set(shlibdeps_env "")
if(CMAKE_CROSSCOMPILING)
  set(shlibdeps_args -S${CLOCKWAIT_SYSROOT} ${shlibdeps_args})
  set(shlibdeps_env DEB_HOST_ARCH=${DEB_HOST_ARCH})
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackDepends.cmake CONTENT "\
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
  message(FATAL_ERROR \"dpkg-shlibdeps is missing (Debian: dpkg-dev): \"
    \"without it the package would not depend on libnspr4\")
endif()
execute_process(
  COMMAND \"${CMAKE_COMMAND}\" -E env ${shlibdeps_env} \"\${DPKG_SHLIBDEPS}\" \"$<JOIN:${shlibdeps_args},\" \">\"
  WORKING_DIRECTORY \"${shlibdeps_dir}\"
  RESULT_VARIABLE status OUTPUT_VARIABLE depends ERROR_VARIABLE error
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE \"^shlibs:Depends=\" \"\" CPACK_DEBIAN_PACKAGE_DEPENDS \"\${depends}\")
if(NOT status EQUAL 0 OR NOT CPACK_DEBIAN_PACKAGE_DEPENDS MATCHES \"libnspr4\")
  message(FATAL_ERROR \"dpkg-shlibdeps found no dependency on libnspr4: \${error}\${depends}\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDepends.cmake)
include(CPack)
