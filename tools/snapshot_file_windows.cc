#include "tools/snapshot_file.h"

#include <windows.h>

#include <utility>

#include "base/scoped_handle.h"

namespace machprint::tool {
namespace {

// The system's text for an error code, on one line.
std::string Reason(DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length != 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

}  // namespace

bool ReadSnapshotFile(const std::string& path, std::string& text, std::string& error) {
  ScopedWin32Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    error = "cannot read the snapshot: " + Reason(GetLastError());
    return false;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    error = "cannot read the snapshot: not a regular file";
    return false;
  }
  const std::string tooLarge = "not a machprint snapshot (larger than 1 MiB)";
  LARGE_INTEGER size;
  if (GetFileSizeEx(file.get(), &size) && static_cast<unsigned long long>(size.QuadPart) > kMaxSnapshotBytes) {
    error = tooLarge;  // refused by its size before reading; the count while reading still holds
    return false;
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      error = "cannot read the snapshot: " + Reason(GetLastError());
      return false;
    }
    if (got == 0) break;
    if (content.size() + got > kMaxSnapshotBytes) {
      error = tooLarge;
      return false;
    }
    content.append(chunk, got);
  }
  text = std::move(content);
  return true;
}

bool SaveSnapshotFile(const std::string& path, std::string_view content, std::string& error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  const std::string outcome = exists ? "; the previous file is unchanged" : "; no file was written";
  const auto fail = [&](const std::string& reason) {
    error = "cannot save the snapshot: " + reason + outcome;
    return false;
  };
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail("it is a directory");
  // A file the caller could not open for writing (read-only, or its ACL
  // says so) is not replaced, even where the directory would allow the
  // move. A link at `path` is replaced, not written through, so only a
  // file is asked.
  if (exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    ScopedWin32Handle probe(CreateFileA(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe && GetLastError() == ERROR_ACCESS_DENIED) {
      return fail(Reason(ERROR_ACCESS_DENIED) + " (the file is not writable by this user)");
    }
  }

  const std::size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char temp[MAX_PATH];
  if (GetTempFileNameA(dir.c_str(), "mps", 0, temp) == 0) return fail(Reason(GetLastError()));
  DWORD code = ERROR_SUCCESS;
  {
    ScopedWin32Handle file(
        CreateFileA(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) code = GetLastError();
    while (code == ERROR_SUCCESS && !content.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = content.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(content.size());
      if (!WriteFile(file.get(), content.data(), chunk, &wrote, nullptr)) code = GetLastError();
      content.remove_prefix(wrote);
    }
    if (code == ERROR_SUCCESS && !FlushFileBuffers(file.get())) code = GetLastError();
    if (!file.Close() && code == ERROR_SUCCESS) code = GetLastError();
  }
  // A replaced file keeps its attributes (hidden, system, ...); its access
  // rights become those the new file inherits from the directory.
  constexpr DWORD kKept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD kept = exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ? attributes & kKept : 0;
  if (code == ERROR_SUCCESS && kept != 0 && !SetFileAttributesA(temp, kept)) {
    code = GetLastError();
  }
  // The rename replaces a link at `path`, not the file it points to.
  if (code == ERROR_SUCCESS && !MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = GetLastError();
  }
  if (code != ERROR_SUCCESS) {
    DeleteFileA(temp);
    return fail(Reason(code));
  }
  return true;
}

}  // namespace machprint::tool
