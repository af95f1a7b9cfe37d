"""Shared helpers of the Python package's tests: the built tool, the sample
photograph, and PAM and PFM files read and written with numpy."""

import os
import subprocess

import numpy
import pytest

SOURCE = os.environ.get("KELTO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.environ.get("KELTO_TOOL", os.path.join(SOURCE, "build", "native", "bin", "kelto"))
PHOTO = os.path.join(SOURCE, "samples", "chelsea.pam")


def read_pam(path):
    """An RGB_ALPHA or RGB PAM as an (h, w, depth) uint8 array."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    width, height, depth = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
    return numpy.frombuffer(data[end:], numpy.uint8).reshape(height, width, depth).copy()


def write_pam(path, pixels):
    height, width, depth = pixels.shape
    kind = b"RGB_ALPHA" if depth == 4 else b"RGB"
    header = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n" % (
        width, height, depth, kind)
    with open(path, "wb") as f:
        f.write(header + numpy.ascontiguousarray(pixels).tobytes())


def read_pfm(path):
    """A grey PFM as a float32 array, row 0 at the top (the file stores the
    bottom row first)."""
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"Pf"
    width, height, scale = int(parts[1]), int(parts[2]), float(parts[3])
    dtype = "<f4" if scale < 0 else ">f4"
    values = numpy.frombuffer(data[len(data) - 4 * width * height:], dtype)
    return values.reshape(height, width)[::-1].astype(numpy.float32)


def write_pfm(path, levels):
    height, width = levels.shape
    with open(path, "wb") as f:
        f.write(b"Pf\n%d %d\n-1.0\n" % (width, height))
        f.write(numpy.ascontiguousarray(levels[::-1], dtype="<f4").tobytes())


def run_tool(*args):
    done = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


@pytest.fixture(scope="session")
def photo():
    return read_pam(PHOTO)
