# Installation and packages: what README.md ("Installing and packages") lists,
# installed by `cmake --install build/<preset>` and packed by
# `cpack --config build/<preset>/CPackConfig.cmake` (a .deb on Linux, also a
# tarball in the ARM64 cross build; a signed .zip on Windows).
include(CMakePackageConfigHelpers)

set(MACHPRINT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/machprint)
set(_libraries RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
set(_exported "")
foreach(_target machprint machprint_static)
  if(TARGET ${_target})
    # Users of the library see the public headers; installed, the installed ones.
    target_include_directories(${_target} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${MACHPRINT_GENERATED_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    list(APPEND _exported ${_target})
  endif()
endforeach()
install(TARGETS ${_exported} EXPORT machprintTargets ${_libraries})
install(EXPORT machprintTargets NAMESPACE machprint:: DESTINATION ${MACHPRINT_INSTALL_CMAKEDIR}
  COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/machprint/machprint.h
              ${MACHPRINT_GENERATED_DIR}/include/machprint/machprint_config.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/machprint COMPONENT development)
if(WIN32)
  # The MSVC import library that the DLL's build makes beside libmachprint.dll.a.
  install(FILES $<TARGET_FILE_DIR:machprint>/machprint.lib DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT development OPTIONAL)
endif()
if(TARGET machprint_anchor)
  # A product of its own: the component "anchor" of the CMake package
  # (machprint::anchor), machprint-anchor.pc, and on Debian its own package.
  target_include_directories(machprint_anchor INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(machprint_anchor PROPERTIES EXPORT_NAME anchor)
  install(TARGETS machprint_anchor EXPORT machprintAnchorTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT anchor
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT anchor NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(EXPORT machprintAnchorTargets NAMESPACE machprint:: DESTINATION ${MACHPRINT_INSTALL_CMAKEDIR}
    COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/include/machprint/anchor.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/machprint COMPONENT development)
endif()
if(TARGET machprint_tool)
  install(TARGETS machprint_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# Everything the install rules and cpack take, without the tests:
#   cmake --build build/<preset> --target machprint_products   (scripts/run builds it)
add_custom_target(machprint_products)
foreach(_target IN LISTS _exported ITEMS machprint_anchor machprint_tool)
  if(TARGET ${_target})
    add_dependencies(machprint_products ${_target})
  endif()
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/machprintConfig.cmake.in
  ${CMAKE_BINARY_DIR}/machprintConfig.cmake
  INSTALL_DESTINATION ${MACHPRINT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/machprintConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/machprintConfig.cmake ${CMAKE_BINARY_DIR}/machprintConfigVersion.cmake
  DESTINATION ${MACHPRINT_INSTALL_CMAKEDIR} COMPONENT development)

# The .pc file finds its prefix relative to its own directory.
file(RELATIVE_PATH MACHPRINT_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MACHPRINT_PC_PREFIX_FROM_PCDIR "${MACHPRINT_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/machprint.pc.in ${CMAKE_BINARY_DIR}/machprint.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/machprint.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
if(TARGET machprint_anchor)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/machprint-anchor.pc.in ${CMAKE_BINARY_DIR}/machprint-anchor.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/machprint-anchor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endif()

# Packages: one archive with everything above.
set(CPACK_PACKAGE_VENDOR "Machprint")
set(CPACK_PACKAGE_DESCRIPTION
  "Computes a stable, keyed 16-byte identifier of the machine it runs on: the library (GetHwid), its header and the machprint command-line tool.")
set(CPACK_PACKAGE_CONTACT "Machprint developers")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(NOT WIN32)
  set(CPACK_STRIP_FILES ON)  # Windows modules are stripped when linked (MachprintReproducible.cmake)
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The zip also carries the README, the licence and the language packages'
  # sources (bindings/CMakeLists.txt), and is signed when signing settings are given.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT documentation)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/MachprintSignPackage.cmake.in
                 ${CMAKE_BINARY_DIR}/MachprintSignPackage.cmake @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/MachprintSignPackage.cmake)
  math(EXPR _bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CPACK_SYSTEM_NAME win${_bits})
else()
  # The .deb files, and a tarball of the same files to unpack into a prefix
  # (machprint-<version>-linux-x64.tar.gz; linux-arm64 below).
  set(CPACK_GENERATOR DEB TGZ)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(CPACK_SYSTEM_NAME linux-x64)
  endif()
  # One .deb per component, by Debian's convention: the shared library alone
  # (libmachprint1: libmachprint.so.1, no libssl or tpm2-tss), the anchor
  # library (libmachprint-anchor1), the headers, link names, CMake package
  # and .pc files (libmachprint-dev), and the tool (machprint), which
  # depends on the two libraries of the same version.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(_machprint_exact "(= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libmachprint1)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "Stable keyed machine identifier: the shared library (GetHwid)")
  set(CPACK_DEBIAN_ANCHOR_PACKAGE_NAME libmachprint-anchor1)
  set(CPACK_DEBIAN_ANCHOR_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_ANCHOR_DESCRIPTION "Stable keyed machine identifier: the TPM anchor library (endorsement key)")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmachprint-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Stable keyed machine identifier: headers, static library, CMake package and pkg-config files")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME machprint)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TOOL_DESCRIPTION "Stable keyed machine identifier: the machprint command-line tool")
  set(_machprint_libraries "libmachprint1 ${_machprint_exact}")
  if(TARGET machprint_anchor)
    string(APPEND _machprint_libraries ", libmachprint-anchor1 ${_machprint_exact}")
  endif()
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_machprint_libraries}")
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${_machprint_libraries}")
  # No package of only a licence, where the anchor or the tool is not built.
  set(CPACK_COMPONENTS_ALL library development)
  foreach(_component anchor tool)
    if(TARGET machprint_${_component})
      list(APPEND CPACK_COMPONENTS_ALL ${_component})
    endif()
  endforeach()
  # Debian's place for the licence: /usr/share/doc/<package>/copyright, in each package.
  foreach(_component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${_component} _upper)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME}
      RENAME copyright COMPONENT ${_component})
  endforeach()
  # A shlibs file for each library, so that dependants get a version.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  if(NOT CMAKE_CROSSCOMPILING)
    # The C++ runtime and libc of the build system, found from the binaries:
    # dpkg-shlibdeps knows the packages of the build system's architecture only.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The tool links the anchor library of this build, which the tool's
    # package depends on by name (above).
    if(TARGET machprint_anchor)
      get_target_property(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS machprint_anchor BINARY_DIR)
    endif()
  endif()
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # The ARM64 release (preset linux-aarch64): the .deb for arm64 and a
    # tarball of the same files, machprint-<version>-linux-arm64.tar.gz. The
    # .deb's dependencies are read from the built library when cpack runs
    # (MachprintCrossPackage.cmake); the tool is static.
    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    set(CPACK_SYSTEM_NAME linux-arm64)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/MachprintCrossPackage.cmake
      INPUT ${CMAKE_CURRENT_LIST_DIR}/MachprintCrossPackage.cmake.in TARGET machprint)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/MachprintCrossPackage.cmake)
  endif()
endif()
include(CPack)
