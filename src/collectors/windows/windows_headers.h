#ifndef MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HEADERS_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HEADERS_H_

// The Windows headers, included first by every file of the Windows layer.
// winsock2.h before windows.h, or windows.h pulls in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

// LookupAccountName is the host source's own operation here; the system call
// is always written LookupAccountNameA.
#undef LookupAccountName

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HEADERS_H_
