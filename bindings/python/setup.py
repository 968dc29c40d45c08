"""Wheel tags for the machprint package.

A package that carries the native library (libmachprint.so.1 or
machprint.dll, staged beside the modules) is a platform wheel,
py3-none-<platform>: ctypes needs no particular Python ABI. The platform is
read from the library itself, so that a wheel's tag always says what it
carries:
  machprint.dll      a PE for i386: win32; for x86-64: win_amd64
  libmachprint.so.1  an ELF for x86-64: manylinux_2_<N>_x86_64, for ARM64:
                     manylinux_2_<N>_aarch64; N the newest glibc that its
                     GLIBC_ and GLIBCXX_ symbol versions need (the libstdc++
                     versions by the oldest manylinux distribution that ships
                     them)
Without a library the wheel is pure and finds the library on the system at
run time. A package carries one library, so each platform has its wheel.
"""
import re
import struct
from pathlib import Path

from setuptools import setup
from setuptools.dist import Distribution

PACKAGE_DIR = Path(__file__).resolve().parent / "src" / "machprint"
NATIVES = [PACKAGE_DIR / name for name in ("libmachprint.so.1", "machprint.dll") if (PACKAGE_DIR / name).is_file()]

# The newest libstdc++ symbol version of each manylinux distribution:
# manylinux2014 (CentOS 7), manylinux_2_28 (AlmaLinux 8), manylinux_2_34
# (AlmaLinux 9), manylinux_2_35 (Ubuntu 22.04).
GLIBCXX_GLIBC = [((3, 4, 19), (2, 17)), ((3, 4, 25), (2, 28)), ((3, 4, 29), (2, 34)), ((3, 4, 30), (2, 35))]


def _versions(data: bytes, prefix: bytes):
    return [tuple(int(n) for n in v.split(b".")) for v in re.findall(prefix + rb"_([0-9]+(?:\.[0-9]+)+)\x00", data)]


def manylinux_glibc(data: bytes):
    """The (2, N) of the manylinux tag an ELF library meets."""
    needed = max(_versions(data, rb"GLIBC"), default=(2, 17))
    cxx = max(_versions(data, rb"GLIBCXX"), default=None)
    if cxx is not None:
        policy = next((glibc for newest, glibc in GLIBCXX_GLIBC if cxx <= newest), None)
        if policy is None:
            raise SystemExit(f"libmachprint.so.1 needs GLIBCXX_{'.'.join(map(str, cxx))}: no manylinux policy known")
        needed = max(needed, policy)
    return needed[:2]


def platform_tag(native: Path) -> str:
    data = native.read_bytes()
    if data[:2] == b"MZ":
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        (machine,) = struct.unpack_from("<H", data, pe + 4)
        tags = {0x14C: "win32", 0x8664: "win_amd64"}
    elif data[:4] == b"\x7fELF":
        (machine,) = struct.unpack_from("<H", data, 18)
        major, minor = manylinux_glibc(data)
        tags = {62: f"manylinux_{major}_{minor}_x86_64", 183: f"manylinux_{major}_{minor}_aarch64"}
    else:
        raise SystemExit(f"{native} is neither a PE nor an ELF file")
    if machine not in tags:
        raise SystemExit(f"{native}: no wheel platform for machine type {machine:#x}")
    return tags[machine]


options = {}
if NATIVES:
    if len(NATIVES) > 1:
        raise SystemExit("the package carries both libmachprint.so.1 and machprint.dll: one library a wheel")
    from wheel.bdist_wheel import bdist_wheel

    class LibraryDistribution(Distribution):
        def has_ext_modules(self):  # a native file inside: not a pure package
            return True

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            return "py3", "none", platform_tag(NATIVES[0])

    options = {"distclass": LibraryDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
