# Writes CMakePresets.json from tables/architectures.txt (as host/tables.py reads
# it): the host preset, and for
# every architecture but amd64 (the host's) a cross preset of its name, so
# that `cmake --preset ARCH` follows the table.
#
#   cmake -P cmake/presets.cmake              rewrites CMakePresets.json
#   cmake -DOUT=FILE -P cmake/presets.cmake   writes FILE instead
#
# ./bootstrap lint checks that CMakePresets.json is what this writes.
get_filename_component(top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(NOT OUT)
  set(OUT ${top}/CMakePresets.json)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Table.cmake)
clockwait_table(rows arches --all)
set(configure "")
set(build "    {\"name\": \"host\", \"configurePreset\": \"host\"}")
set(test "    {\"name\": \"host\", \"configurePreset\": \"host\", \"output\": {\"outputOnFailure\": true}, \"execution\": {\"noTestsAction\": \"error\"}}")
set(workflow "")
set(names host)
foreach(row IN LISTS rows)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 arch)
  if(arch STREQUAL "amd64")
    continue()
  endif()
  list(GET row 1 releases)
  string(REPLACE "," ", " releases "${releases}")
  string(APPEND configure ",
    {
      \"name\": \"${arch}\",
      \"displayName\": \"Debian ${arch} (${releases}), cross-built, run under qemu-user\",
      \"inherits\": \"cross\"
    }")
  string(APPEND build ",\n    {\"name\": \"${arch}\", \"configurePreset\": \"${arch}\"}")
  string(APPEND test ",\n    {\"name\": \"${arch}\", \"inherits\": \"host\", \"configurePreset\": \"${arch}\"}")
  list(APPEND names ${arch})
endforeach()
set(sep "")
foreach(name IN LISTS names)
  string(APPEND workflow "${sep}    {\"name\": \"${name}\", \"steps\": [{\"type\": \"configure\", \"name\": \"${name}\"}, {\"type\": \"build\", \"name\": \"${name}\"}, {\"type\": \"test\", \"name\": \"${name}\"}]}")
  set(sep ",\n")
endforeach()

file(WRITE ${OUT} "{
  \"version\": 6,
  \"cmakeMinimumRequired\": {\"major\": 3, \"minor\": 25, \"patch\": 0},
  \"configurePresets\": [
    {
      \"name\": \"host\",
      \"displayName\": \"This machine, Release, with the whole test suite\",
      \"binaryDir\": \"\${sourceDir}/build\",
      \"cacheVariables\": {
        \"CMAKE_BUILD_TYPE\": \"Release\",
        \"BUILD_TESTING\": \"ON\",
        \"CLOCKWAIT_REQUIRE_GTEST\": \"ON\",
        \"CMAKE_EXPORT_COMPILE_COMMANDS\": \"ON\"
      }
    },
    {
      \"name\": \"cross\",
      \"hidden\": true,
      \"inherits\": \"host\",
      \"binaryDir\": \"\${sourceDir}/build-\${presetName}\",
      \"toolchainFile\": \"\${sourceDir}/cmake/debian-cross.cmake\",
      \"cacheVariables\": {
        \"DEB_HOST_ARCH\": \"\${presetName}\"
      }
    }${configure}
  ],
  \"buildPresets\": [
${build}
  ],
  \"testPresets\": [
${test}
  ],
  \"workflowPresets\": [
${workflow}
  ]
}
")
