#ifndef MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HEADERS_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HEADERS_H_

// The Windows headers as every file of the Windows layer includes them: first,
// before any other Windows header, so that the macros below are settled
// everywhere the same way.
//
// winsock2.h must come before windows.h (IP Helper needs it, and windows.h
// would otherwise pull in the old winsock.h). windows.h maps
// LookupAccountName to its ANSI or wide form; in this tree the name belongs to
// the host source's own operation (collectors/host_source.h), which must be
// seen under one name in every file, so the macro is dropped. The system call
// is always written LookupAccountNameA.
#include <winsock2.h>
#include <windows.h>

#undef LookupAccountName

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HEADERS_H_
