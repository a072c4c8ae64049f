# clockwait_table(<var> <arg>...): sets <var> to what tools/lib/table, the
# one reader of the tables of architectures and kernels, answers to <arg>...
# (its lines as a list); stops with its reason when it refuses.
function(clockwait_table var)
  execute_process(
    COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/lib/table ${ARGN}
    OUTPUT_VARIABLE answer ERROR_VARIABLE why RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${why}")
  endif()
  string(REPLACE "\n" ";" answer "${answer}")
  set(${var} "${answer}" PARENT_SCOPE)
endfunction()
