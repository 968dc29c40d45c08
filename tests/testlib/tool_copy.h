// A copy of the built tool that any user can run. The tool finds the
// project's shared libraries through a RUNPATH into the build tree, which an
// ordinary user may not be able to enter (a checkout in a 0700 directory), so
// the libraries are copied too and found through LD_LIBRARY_PATH, which the
// loader searches before the RUNPATH.
#ifndef MACHPRINT_TESTS_SUPPORT_TOOL_COPY_H_
#define MACHPRINT_TESTS_SUPPORT_TOOL_COPY_H_

#include <filesystem>
#include <sstream>
#include <string>

namespace machprint::testing {

// Copies the tool to `dir`/machprint and the libraries it loads from the
// build tree (MACHPRINT_TOOL_LIBRARIES, a ';'-separated list) to `dir`/lib,
// all readable and executable by every user. Returns the "LD_LIBRARY_PATH=..."
// setting to run the copy with (through env).
inline std::string CopyToolForAnyUser(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(dir / "lib");
  fs::permissions(dir, kOpen);
  fs::permissions(dir / "lib", kOpen);
  fs::copy_file(MACHPRINT_TOOL_PATH, dir / "machprint", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "machprint", kOpen);
  std::istringstream libraries(MACHPRINT_TOOL_LIBRARIES);
  for (std::string library; std::getline(libraries, library, ';');) {
    if (library.empty()) continue;
    const fs::path copy = dir / "lib" / fs::path(library).filename();
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, kOpen);
  }
  return "LD_LIBRARY_PATH=" + (dir / "lib").string();
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_SUPPORT_TOOL_COPY_H_
