# clockwait_table(<var> <arg>...): sets <var> to what the tables' one reader
# (host/tables.py, the host program's mode `table`) answers to <arg>... about
# the tables of architectures and kernels (its lines as a list); stops with
# its reason when it refuses. The host program runs under Debian's python3.
function(clockwait_table var)
  find_program(CLOCKWAIT_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT CLOCKWAIT_PYTHON)
    find_program(CLOCKWAIT_PYTHON python3 REQUIRED)
  endif()
  execute_process(
    COMMAND ${CLOCKWAIT_PYTHON} -B ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../host table ${ARGN}
    OUTPUT_VARIABLE answer ERROR_VARIABLE why RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${why}")
  endif()
  string(REPLACE "\n" ";" answer "${answer}")
  set(${var} "${answer}" PARENT_SCOPE)
endfunction()
