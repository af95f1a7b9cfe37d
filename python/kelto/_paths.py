"""Where the package finds the native libraries and the module."""

import os

_here = os.path.dirname(os.path.abspath(__file__))


def library_dir():
    return os.path.join(_here, "..", "..", "build", "native", "lib")


def module_path():
    return os.path.join(_here, "..", "..", "build", "native", "modules", "libkx.kelto.so")


def build_dir():
    return os.path.join(_here, "..", "..", "build", "native")
