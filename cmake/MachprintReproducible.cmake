# Reproducible binaries: two builds of one commit give byte-identical files,
# whatever directory they are built in and whenever.
#
# - No build paths: source and build directories are mapped to fixed names in
#   everything the compiler records (__FILE__, debug information).
# - Windows (PE) modules carry no link time: the header and export directory
#   time stamps are 0, or SOURCE_DATE_EPOCH when that is set in the environment
#   while configuring (the reproducible-builds convention; the value is kept
#   for the build directory's later builds).
# - Linux programs find the project's libraries in the build tree through a
#   run path relative to $ORIGIN, not through the build directory's path:
#   install rewrites the run path in place and keeps the string table's
#   size, so an absolute one would leave the length of the build path in the
#   installed program.
# - Windows modules of a release build are stripped by the linker, and cpack
#   does not strip them again (MachprintInstall.cmake): strip and objcopy
#   write the current time into a PE header they rewrite, so the zip's DLL
#   would differ from the build's at every run. The zip carries the build's
#   DLL as it is.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

if(WIN32)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, got \"$ENV{SOURCE_DATE_EPOCH}\"")
    endif()
    set(MACHPRINT_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    # The linker stamps the time from SOURCE_DATE_EPOCH in its own environment.
    add_link_options(-Wl,--insert-timestamp)
    set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK
      "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${MACHPRINT_SOURCE_DATE_EPOCH}")
  else()
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()
if(WIN32)
  add_link_options($<$<CONFIG:Release,MinSizeRel>:-s>)
endif()
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
