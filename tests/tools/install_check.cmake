# ctest script: installs the build as README.md shows for a prefix outside
# the compiler's and the loader's search paths (/opt/machprint, staged under
# DESTDIR so that nothing is written to /opt), then builds and runs the C
# consumer with find_package (shared and static, from a C-only project) and
# with pkg-config (shared with a run path, and fully static), each located
# only by the variables the README names: CMAKE_PREFIX_PATH, PKG_CONFIG_PATH.
# No program runs with LD_LIBRARY_PATH: each must find libmachprint.so.1 by
# the run path its build gave it. Every program must print what the first
# one printed, and the installed tool the same identifier.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P install_check.cmake
set(script_name install_check)
include(${CMAKE_CURRENT_LIST_DIR}/../script_run.cmake)
set(consumer ${SOURCE_DIR}/tests/tools/consumer)

file(REMOVE_RECURSE ${WORK_DIR})
# Installed files find each other relative to their own place (machprint.pc
# through ${pcfiledir}, the CMake package through its directory), so the
# staged tree is used where it lies.
set(prefix ${WORK_DIR}/dest/opt/machprint)
run(${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/dest ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/machprint)
foreach(file include/machprint/machprint.h include/machprint/machprint_config.h bin/machprint
             lib/cmake/machprint/machprintConfig.cmake lib/pkgconfig/machprint.pc lib/libmachprint.so.1
             lib/libmachprint.a)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "install_check: ${file} was not installed")
  endif()
endforeach()

# find_package, from a project that enables C only. CMake writes the
# library's directory into the run path of programs in their build tree.
set(anchor_example ${SOURCE_DIR}/examples/c/anchor_read.c)
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/consumer -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DANCHOR_EXAMPLE=${anchor_example})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer_shared)
set(expected "${run_output}")
if(NOT expected MATCHES "^[0-9a-f]+ [0-9]+\n$")
  message(FATAL_ERROR "install_check: the consumer printed ${expected}")
endif()

# pkg-config: the shared library with the run path the README gives, and a
# fully static program (Libs.private brings the C++ runtime).
function(pkg_config out)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig pkg-config ${ARGN} machprint)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
pkg_config(shared_flags --cflags --libs)
pkg_config(libdir --variable=libdir)
pkg_config(static_flags --static --cflags --libs)
run(cc -std=c99 -Wall -Werror ${consumer}/consumer.c ${shared_flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pc)
run(cc -static -std=c99 -Wall -Werror ${consumer}/consumer.c ${static_flags} -o ${WORK_DIR}/consumer_pc_static)
foreach(program consumer/consumer_static consumer_pc consumer_pc_static)
  run(${WORK_DIR}/${program})
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "install_check: ${program} prints ${run_output}, consumer_shared printed ${expected}")
  endif()
endforeach()

# The anchor, a product of its own: the example as docs/ANCHOR.md shows it,
# from the component and from its .pc file. Without a TPM here (no
# /dev/tpmrm0; the closed port 1 of the loopback) the call answers no_tpm.
if(EXISTS ${prefix}/lib/libmachprint_anchor.so.1)
  file(READ ${SOURCE_DIR}/docs/ANCHOR.md guide)
  file(READ ${anchor_example} example)
  string(FIND "${guide}" "```c\n${example}```\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "install_check: docs/ANCHOR.md does not show ${anchor_example} as it is")
  endif()
  foreach(file lib/pkgconfig/machprint-anchor.pc lib/cmake/machprint/machprintAnchorTargets.cmake include/machprint/anchor.h)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "install_check: ${file} was not installed")
    endif()
  endforeach()
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig pkg-config --cflags --libs machprint-anchor)
  separate_arguments(anchor_flags UNIX_COMMAND "${run_output}")
  run(cc -std=c99 -Wall -Werror ${anchor_example} ${anchor_flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/anchor_pc)
  foreach(program consumer/consumer_anchor anchor_pc)
    execute_process(COMMAND ${WORK_DIR}/${program} tcp:127.0.0.1:1 OUTPUT_VARIABLE anchor_output RESULT_VARIABLE result)
    if(NOT anchor_output STREQUAL "no_tpm\n" OR NOT result EQUAL 1)
      message(FATAL_ERROR "install_check: ${program} printed '${anchor_output}' (exit ${result}), expected no_tpm")
    endif()
  endforeach()
  message(STATUS "install_check: the anchor's example, from its component and its .pc file: no_tpm")
endif()

# The tool, installed, prints the same identifier.
run(${prefix}/bin/machprint)
string(SUBSTRING "${expected}" 0 32 id)
if(NOT run_output STREQUAL "${id}\n")
  message(FATAL_ERROR "install_check: the installed tool prints ${run_output}, the library gives ${id}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "install_check: ${expected}")
