# The build manifest: every native this build makes (libmachprint.so.1 /
# machprint.dll, the anchor library, the tool) carries, in a section of its
# own named .mpbuild (an ELF section, a PE section), never as a symbol or an
# export, the text
#
#   machprint build manifest 1
#   version=1.0.0
#   identifier_format=1
#   key_fingerprint=<32 hex digits: MACHPRINT_KEY_FINGERPRINT, never the key>
#   mask_positions=3,11,7,14,0,9
#   commit=<the source's git commit, or "unknown" outside a git checkout>
#
# scripts/lib/manifest reads it from any of them (also stripped) and
# scripts/package refuses natives whose manifests differ from each other or
# from the product's settings. The commit is found at build time, so that a
# build tree configured before the last commit still names the right one;
# MACHPRINT_COMMIT in the environment of the build names it instead (a
# source tree without .git).
set(_manifest_source ${MACHPRINT_GENERATED_DIR}/manifest/build_manifest.cc)
add_custom_target(machprint_manifest
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${_manifest_source}
          -DVERSION=${PROJECT_VERSION} -DKEY_FINGERPRINT=${MACHPRINT_KEY_FINGERPRINT}
          -DMASK_POSITIONS=${MACHPRINT_MASK_POSITIONS_CANONICAL}
          -P ${CMAKE_CURRENT_LIST_DIR}/write_build_manifest.cmake
  BYPRODUCTS ${_manifest_source}
  COMMENT "Build manifest"
  VERBATIM)
foreach(_target machprint machprint_anchor machprint_tool)
  if(TARGET ${_target})
    target_sources(${_target} PRIVATE ${_manifest_source})
    add_dependencies(${_target} machprint_manifest)
  endif()
endforeach()
