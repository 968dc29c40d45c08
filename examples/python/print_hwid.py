#!/usr/bin/env python3
"""Calls GetHwid from Python with ctypes and unmasks the status pair.

    python3 print_hwid.py [--positions a,b,c,d,e,f] [path/to/libmachprint.so | path\\to\\machprint.dll]

On Windows, machprint.dll is a 32-bit DLL: use a 32-bit Python, and make sure
the calling thread has entered COM (pythoncom.CoInitializeEx, or
ctypes.windll.ole32.CoInitializeEx(None, 0)) before the call.
"""
import ctypes
import sys

# The build's mask positions a, b, c, d, e, f (MACHPRINT_MASK_POSITIONS).
MASK_POSITIONS = (3, 11, 7, 14, 0, 9)


def unmask(identifier: bytes, status: bytes, positions=MASK_POSITIONS):
    """Returns the indicator byte, or None when the pair does not belong to the identifier."""
    a, b, c, d, e, f = positions
    mask0 = ((identifier[a] + identifier[b]) % 256) ^ identifier[c]
    mask1 = ((identifier[d] - identifier[e]) % 256) ^ identifier[f]
    if status[0] ^ mask0 != 1:
        return None
    return status[1] ^ mask1


def load(path):
    if sys.platform == "win32":
        # GetHwid uses the C calling convention: CDLL, not WinDLL.
        return ctypes.CDLL(path or "machprint.dll")
    return ctypes.CDLL(path or "libmachprint.so.1")


def main():
    args = sys.argv[1:]
    positions = MASK_POSITIONS
    if len(args) >= 2 and args[0] == "--positions":
        positions = tuple(int(p) for p in args[1].split(","))
        args = args[2:]
    library = load(args[0] if args else None)
    get_hwid = library.GetHwid
    get_hwid.argtypes = [ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_ubyte)]
    get_hwid.restype = ctypes.c_bool  # one byte: only the low byte of the return register counts

    status = (ctypes.c_ubyte * 2)()
    identifier = (ctypes.c_ubyte * 16)()
    if not get_hwid(status, identifier):
        print("GetHwid failed", file=sys.stderr)
        return 1

    identifier = bytes(identifier)
    status = bytes(status)
    print("id    ", identifier.hex())
    print("status", status.hex())
    indicator = unmask(identifier, status, positions)
    if indicator is None:
        print("the status pair does not unmask (other mask positions?)", file=sys.stderr)
        return 1
    print("virtual machine indicated:", "yes" if indicator else "no", f"(indicator {indicator})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
