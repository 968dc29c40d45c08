"""Wheel tags for the machprint package.

A package that carries the native library (libmachprint.so.1 or
machprint.dll, staged beside the modules by the CMake build) is a platform
wheel, py3-none-<platform>: ctypes needs no particular Python ABI. Without it
the wheel is pure and finds the library on the system at run time.
"""
from pathlib import Path

from setuptools import setup
from setuptools.dist import Distribution

PACKAGE_DIR = Path(__file__).resolve().parent / "src" / "machprint"
CARRIES_LIBRARY = any((PACKAGE_DIR / name).is_file() for name in ("libmachprint.so.1", "machprint.dll"))

options = {}
if CARRIES_LIBRARY:
    from wheel.bdist_wheel import bdist_wheel

    class LibraryDistribution(Distribution):
        def has_ext_modules(self):  # a native file inside: not a pure package
            return True

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    options = {"distclass": LibraryDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
