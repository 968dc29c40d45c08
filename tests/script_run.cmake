# For ctest scripts (cmake -P): run(COMMAND...) runs a command, in
# run_directory when the script sets one, and stops the script with its
# output when it fails; its standard output is left in run_output.
# script_name starts the failure message.
function(run)
  set(directory_args)
  if(DEFINED run_directory)
    set(directory_args WORKING_DIRECTORY ${run_directory})
  endif()
  execute_process(COMMAND ${ARGN} ${directory_args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${script_name}: failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
