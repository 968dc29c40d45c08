# ctest script: installs the build as README.md shows for a prefix outside
# the compiler's and the loader's search paths (/opt/machprint, staged under
# DESTDIR so that nothing is written to /opt), then builds and runs the C
# consumer with find_package (shared and static, from a C-only project) and
# with pkg-config (shared with a run path, and fully static), each located
# only by the variables the README names: CMAKE_PREFIX_PATH, PKG_CONFIG_PATH.
# No program runs with LD_LIBRARY_PATH: each must find libmachprint.so.1 by
# the run path its build gave it.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P install_check.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_check: ${var} is not set")
  endif()
endforeach()

set(script_name install_check)
include(${CMAKE_CURRENT_LIST_DIR}/../script_run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# Installed files find each other relative to their own place (machprint.pc
# through ${pcfiledir}, the CMake package through its directory), so the
# staged tree is used where it lies.
set(prefix ${WORK_DIR}/dest/opt/machprint)
run(${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/dest ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/machprint)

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

# find_package, from a project that enables C only. CMake writes the
# library's directory into the run path of programs in their build tree.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/tools/consumer -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer_shared)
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

# pkg-config: the shared library with the run path the README gives, and a
# fully static program (Libs.private brings the C++ runtime).
find_program(PKG_CONFIG pkg-config)
find_program(CC NAMES cc gcc)
if(NOT PKG_CONFIG OR NOT CC)
  message(FATAL_ERROR "install_check: pkg-config and a C compiler are needed")
endif()
function(pkg_config out)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} ${ARGN} machprint)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
pkg_config(shared_flags --cflags --libs)
pkg_config(libdir --variable=libdir)
pkg_config(static_flags --static --cflags --libs)
run(${CC} -std=c99 -Wall -Werror ${SOURCE_DIR}/tests/tools/consumer/consumer.c ${shared_flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pc)
run(${CC} -static -std=c99 -Wall -Werror ${SOURCE_DIR}/tests/tools/consumer/consumer.c ${static_flags}
    -o ${WORK_DIR}/consumer_pc_static)
foreach(program consumer_pc consumer_pc_static)
  run(${WORK_DIR}/${program})
  if(NOT run_output STREQUAL shared_output)
    message(FATAL_ERROR "install_check: the pkg-config consumer ${program} prints ${run_output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "install_check: ${shared_output}")
