# ctest script: installs the build into a fresh prefix, then builds and runs
# the consumer with find_package (shared and static) and with pkg-config.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P install_check.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_check: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "install_check: failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/machprint/machprint.h include/machprint/machprint_config.h bin/machprint
             lib/cmake/machprint/machprintConfig.cmake lib/pkgconfig/machprint.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "install_check: ${file} was not installed")
  endif()
endforeach()
file(GLOB libs ${prefix}/lib/libmachprint.so.1 ${prefix}/lib/libmachprint.a)
list(LENGTH libs lib_count)
if(NOT lib_count EQUAL 2)
  message(FATAL_ERROR "install_check: expected libmachprint.so.1 and libmachprint.a, found: ${libs}")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/tools/consumer -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK_DIR}/consumer/consumer_shared)
set(shared_output "${run_output}")
run(${WORK_DIR}/consumer/consumer_static)
if(NOT run_output STREQUAL shared_output OR NOT run_output MATCHES "^[0-9a-f]+ [0-9]+\n$")
  message(FATAL_ERROR "install_check: shared and static consumers disagree:\n${shared_output}${run_output}")
endif()

# The tool, installed, prints the same identifier.
run(${prefix}/bin/machprint)
string(SUBSTRING "${shared_output}" 0 32 shared_id)
if(NOT run_output STREQUAL "${shared_id}\n")
  message(FATAL_ERROR "install_check: the installed tool prints ${run_output}, the library gives ${shared_id}")
endif()

# pkg-config
find_program(PKG_CONFIG pkg-config)
find_program(CC NAMES cc gcc)
if(PKG_CONFIG AND CC)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs machprint)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CC} -std=c99 -Wall -Werror ${SOURCE_DIR}/tests/tools/consumer/consumer.c ${flags}
      -o ${WORK_DIR}/consumer_pc)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK_DIR}/consumer_pc)
  if(NOT run_output STREQUAL shared_output)
    message(FATAL_ERROR "install_check: the pkg-config consumer prints ${run_output}")
  endif()
else()
  message(FATAL_ERROR "install_check: pkg-config and a C compiler are needed")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "install_check: ${shared_output}")
