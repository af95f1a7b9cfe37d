"""The wheel's build (pyproject.toml names setuptools): the project is
configured and built with CMake, installed into a staging prefix, and its
installed tree (bin/kelto, <libdir>/kelto/lib and <libdir>/kelto/modules) is
copied into the package as kelto/_prefix, so the libraries and the tool find
each other by the same relative run-paths as in any installed tree and the
package finds the runtime beside itself, with no system install.

    KELTO_WHEEL_BUILD_DIR   the CMake build folder (default <source>/build/wheel)
    KELTO_WHEEL_JOBS        parallel build jobs (default 8)

The wheel's tag is py3-none-<platform>: ctypes loads the libraries, so any
Python 3 of this platform takes it (a release repairs it to a manylinux tag,
docs/wheel.md)."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: only an install in place
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        match = re.search(r"project\(kelto VERSION ([0-9.]+)", f.read())
    if not match:
        sys.exit("setup.py: the kelto source tree is not beside the package (%s has no "
                 "project(kelto VERSION ...)); build the wheel from the source tree" % SOURCE)
    return match.group(1)


class BuildWithCMake(build_py):
    """The package's Python files, then the project built by CMake and its
    installed tree under kelto/_prefix, and _paths.py naming the runtime."""

    def run(self):
        super().run()
        build = os.environ.get("KELTO_WHEEL_BUILD_DIR", os.path.join(SOURCE, "build", "wheel"))
        stage = os.path.join(build, "stage")
        jobs = os.environ.get("KELTO_WHEEL_JOBS", "8")
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("setup.py: building kelto needs cmake (Debian's cmake, g++, libpng-dev and "
                     "libjpeg62-turbo-dev: scripts/deps.sh installs them)")
        # Relative folders under the prefix: the run-paths are $ORIGIN-relative.
        self.spawn([cmake, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_INSTALL_PREFIX=/opt/kelto", "-DCMAKE_INSTALL_LIBDIR=lib",
                    "-DKELTO_BUILD_TESTS=OFF", "-DKELTO_BUILD_BENCHMARKS=OFF"])
        self.spawn([cmake, "--build", build, "-j", jobs])
        if os.path.isdir(stage):
            shutil.rmtree(stage)
        subprocess.run([cmake, "--install", build, "--prefix", stage], check=True,
                       stdout=subprocess.DEVNULL)
        target = os.path.join(self.build_lib, "kelto", "_prefix")
        if os.path.isdir(target):
            shutil.rmtree(target)
        os.makedirs(os.path.join(target, "bin"))
        shutil.copy2(os.path.join(stage, "bin", "kelto"), os.path.join(target, "bin", "kelto"))
        shutil.copytree(os.path.join(stage, "lib", "kelto"), os.path.join(target, "lib", "kelto"),
                        symlinks=True)
        with open(os.path.join(self.build_lib, "kelto", "_paths.py"), "w") as f:
            f.write("# Where kelto's runtime library is, from this folder (written by the "
                    "wheel's build).\nLIBRARY = \"_prefix/lib/kelto/lib/libKXSupport.so\"\n")


class BinaryDistribution(Distribution):
    """A platform wheel: the package holds libraries and a program."""

    def has_ext_modules(self):
        return True


commands = {"build_py": BuildWithCMake}
if bdist_wheel is not None:

    class PlatformWheel(bdist_wheel):
        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return "py3", "none", super().get_tag()[2]

    commands["bdist_wheel"] = PlatformWheel

setup(version=project_version(), cmdclass=commands, distclass=BinaryDistribution)
