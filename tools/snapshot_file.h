#ifndef MACHPRINT_TOOLS_SNAPSHOT_FILE_H_
#define MACHPRINT_TOOLS_SNAPSHOT_FILE_H_

// Reading and saving the snapshot files of `machprint explain`. Errors come
// back as one line that names the reason (the system's own text for it).

#include <cstddef>
#include <string>
#include <string_view>

namespace machprint::tool {

// Snapshots are a few kilobytes; anything larger than this is not one.
inline constexpr std::size_t kMaxSnapshotBytes = 1 << 20;

// Reads the whole regular file at `path`, at most kMaxSnapshotBytes bytes
// (counted while reading: files in /proc report size 0). On failure returns
// false with "cannot read the snapshot: <reason>" or "not a machprint
// snapshot (larger than 1 MiB)".
bool ReadSnapshotFile(const std::string& path, std::string& text, std::string& error);

// Replaces the file at `path` with `content` so that every reader, and the
// file after a crash, sees either the previous file whole or the new one
// whole: the content goes to a new file in the same directory, is flushed to
// the disk, and is then renamed over `path`. A symbolic link at `path` is
// replaced by the file, never written through (a link to a device, a FIFO or
// a directory is refused, as is a path that is itself none of these). A file
// the caller could not open for writing is refused; a replaced file keeps
// its mode (POSIX) or attributes (Windows), the owner becoming the caller.
// POSIX: the new file is unnamed until complete (O_TMPFILE) where the file
// system has such files, else a named one removed on SIGINT, SIGTERM, SIGHUP
// and a failed rename; all calls are relative to the directory, so any path
// that fits PATH_MAX works. On failure nothing at `path` has changed, and
// `error` says why and that the previous file is unchanged (or that no file
// was written).
bool SaveSnapshotFile(const std::string& path, std::string_view content, std::string& error);

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_SNAPSHOT_FILE_H_
