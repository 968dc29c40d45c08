#ifndef MACHPRINT_TESTS_TESTLIB_HOST_PATH_H_
#define MACHPRINT_TESTS_TESTLIB_HOST_PATH_H_

#include <string>

namespace machprint::testing {

// A path of the build machine (the source tree, a built file) as a test
// program sees it. Builds record Unix paths, and the Windows test programs
// run under Wine, whose drive Z: is the Unix root: a rooted path without a
// drive letter would resolve on the current drive, which is C: when a
// program starts inside its prefix. Elsewhere the path stays as it is.
//
// Example:
//
//   std::ifstream in(HostPath(MACHPRINT_SOURCE_DIR "/tests/compat/cases/x.json"));
inline std::string HostPath(std::string path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
#endif
  return path;
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_HOST_PATH_H_
