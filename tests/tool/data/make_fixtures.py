#!/usr/bin/python3
"""Writes the tool's test fixtures into this folder:

image.pam  16x8 RGB_ALPHA, pseudo-random pixels with a few set on purpose
upper.pfm  8x4 upper-level map, little-endian (negative scale)
lower.pfm  8x4 lower-level map, big-endian (positive scale)
wide.icc   a small RGB display profile (ICC 2.1: wide-gamut primaries, gamma
           2.2 curves), for the metadata tests

With the default scales (map size / image size = 0.5) image pixel (x, y)
samples map element (x // 2, y // 2). Chosen pixels:
  (0, 0) = (200, 100, 50), map (0, 0) upper 230, lower 20
  (1, 0) = (255, 0, 0)
  (2, 0) = (3, 0) = (128, 128, 128), map (1, 0) upper 128, lower 128
PFM rows are stored bottom row first; map row 0 is the last row written.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def lcg(seed):
    state = seed
    while True:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        yield state >> 8


def write_pam():
    width, height = 16, 8
    rand = lcg(7)
    pixels = [[[next(rand) & 0xFF for _ in range(4)] for _ in range(width)] for _ in range(height)]
    pixels[0][0] = [200, 100, 50, 17]
    pixels[0][1] = [255, 0, 0, 0]
    pixels[0][2] = [128, 128, 128, 255]
    pixels[0][3] = [128, 128, 128, 3]
    header = (f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH 4\nMAXVAL 255\n"
              "# tool test fixture\nTUPLTYPE RGB_ALPHA\nENDHDR\n")
    with open(os.path.join(HERE, "image.pam"), "wb") as f:
        f.write(header.encode("ascii"))
        for row in pixels:
            for pixel in row:
                f.write(bytes(pixel))


def write_pfm(name, values, little):
    height, width = len(values), len(values[0])
    scale = "-1.0" if little else "1.0"
    fmt = "<f" if little else ">f"
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(f"Pf\n{width} {height}\n{scale}\n".encode("ascii"))
        for row in reversed(values):  # bottom row first
            for v in row:
                f.write(struct.pack(fmt, v))


def s15f16(value):
    return struct.pack(">i", round(value * 65536))


def write_icc():
    """An ICC v2 display profile: description, white point, the three
    primaries (a wide gamut, about Display P3 adapted to D50) and gamma
    curves; every tag 4-byte aligned, the size and tag table exact."""
    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + s15f16(x) + s15f16(y) + s15f16(z)

    name = b"kelto test wide-gamut RGB"
    desc = (b"desc\0\0\0\0" + struct.pack(">I", len(name) + 1) + name + b"\0" +
            b"\0" * 8 + b"\0" * 3 + b"\0" * 67)
    curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, round(2.2 * 256)) + b"\0\0"
    tags = [
        (b"desc", desc),
        (b"cprt", b"text\0\0\0\0" + b"no copyright, test data\0"),
        (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
        (b"rXYZ", xyz(0.5151, 0.2412, -0.0011)),
        (b"gXYZ", xyz(0.2919, 0.6922, 0.0419)),
        (b"bXYZ", xyz(0.1571, 0.0666, 0.7841)),
        (b"rTRC", curve),
        (b"gTRC", curve),
        (b"bTRC", curve),
    ]
    offset = 128 + 4 + 12 * len(tags)
    table, data = b"", b""
    for signature, body in tags:
        while len(body) % 4:
            body += b"\0"
        table += signature + struct.pack(">II", offset + len(data), len(body))
        data += body
    size = offset + len(data)
    header = (struct.pack(">I", size) + b"none" + bytes([2, 0x10, 0, 0]) + b"mntr" +
              b"RGB " + b"XYZ " + struct.pack(">6H", 2026, 12, 24, 0, 0, 0) + b"acsp" +
              b"\0" * 4 + b"\0" * 4 + b"\0" * 4 + b"\0" * 4 + b"\0" * 8 + b"\0" * 4 +
              s15f16(0.9642) + s15f16(1.0) + s15f16(0.8249) + b"\0" * 4 + b"\0" * 16 +
              b"\0" * 28)
    assert len(header) == 128
    with open(os.path.join(HERE, "wide.icc"), "wb") as f:
        f.write(header + struct.pack(">I", len(tags)) + table + data)


def main():
    width, height = 8, 4
    rand = lcg(11)
    upper = [[128 + (next(rand) % 1016) / 8 for _ in range(width)] for _ in range(height)]
    lower = [[(next(rand) % 1016) / 8 for _ in range(width)] for _ in range(height)]
    upper[0][0], lower[0][0] = 230.0, 20.0
    upper[0][1], lower[0][1] = 128.0, 128.0
    write_pam()
    write_icc()
    write_pfm("upper.pfm", upper, little=True)
    write_pfm("lower.pfm", lower, little=False)


if __name__ == "__main__":
    main()
