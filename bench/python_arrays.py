#!/usr/bin/python3
"""kelto.apply on arrays as people hold them: a 24-megapixel picture (the
bundled chelsea.pam tiled to 4000 x 6000) as RGBA, RGB and gray arrays, and
a 1280 x 720 frame. It measures, it is not a test.

    PYTHONPATH=build/native/python bench/python_arrays.py [--rounds N]

Per layout, the median wall time of kelto.apply and kelto.level_maps over
the rounds, and the median of each round's RGB/RGBA and gray/RGBA ratios
(the rounds take turns, so a loaded machine slows all layouts alike)."""

import argparse
import os
import statistics
import time

import numpy

import kelto

HERE = os.path.dirname(os.path.abspath(__file__))


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    width, height, depth = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
    return numpy.frombuffer(data[end:], numpy.uint8).reshape(height, width, depth)


def layouts(height, width):
    photo = read_pam(os.path.join(HERE, "..", "samples", "chelsea.pam"))
    if photo.shape[2] == 3:
        photo = numpy.concatenate([photo, numpy.full(photo.shape[:2] + (1,), 255, numpy.uint8)], 2)
    tiles = (-(-height // photo.shape[0]), -(-width // photo.shape[1]), 1)
    rgba = numpy.ascontiguousarray(numpy.tile(photo, tiles)[:height, :width])
    return {
        "RGBA": rgba,
        "RGB": numpy.ascontiguousarray(rgba[..., :3]),
        "gray": numpy.ascontiguousarray(rgba[..., 1]),
    }


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(height, width, rounds):
    images = layouts(height, width)
    for image in images.values():  # warm: the module loaded, the pages touched
        kelto.apply(image)
    apply_times = {name: [] for name in images}
    map_times = {name: [] for name in images}
    for _ in range(rounds):
        for name, image in images.items():
            apply_times[name].append(timed(lambda: kelto.apply(image)))
            map_times[name].append(timed(lambda: kelto.level_maps(image)))
    print("%d x %d (%.1f megapixels), median of %d rounds:" % (width, height,
                                                                width * height / 1e6, rounds))
    print("| layout | kelto.apply | kelto.level_maps | apply vs RGBA (median of rounds) |")
    print("|---|---|---|---|")
    for name in images:
        ratio = statistics.median(a / b for a, b in zip(apply_times[name], apply_times["RGBA"]))
        print("| %s %s | %.4f s | %.4f s | %.2f |" % (name, images[name].shape,
                                                       statistics.median(apply_times[name]),
                                                       statistics.median(map_times[name]), ratio))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    print("kelto", kelto.__version__, "from", os.path.dirname(kelto.__file__), "on", os.cpu_count(),
          "cores")
    measure(4000, 6000, arguments.rounds)
    measure(720, 1280, arguments.rounds * 5)


if __name__ == "__main__":
    main()
