"""The `kelto` command of an installed wheel: runs the tool the package
carries (kelto/_prefix/bin/kelto) with the same arguments."""

import os
import sys


def path():
    """The bundled tool, or None where the package has none (the build tree's
    copy and the Debian package, whose tool is the system's kelto)."""
    here = os.path.dirname(os.path.abspath(__file__))
    tool = os.path.join(here, "_prefix", "bin", "kelto")
    return tool if os.access(tool, os.X_OK) else None


def main():
    tool = path()
    if tool is None:
        sys.exit("kelto: this copy of the Python package carries no kelto tool; install the "
                 "wheel, or use the kelto command of the Debian package or the build tree")
    os.execv(tool, [tool] + sys.argv[1:])
