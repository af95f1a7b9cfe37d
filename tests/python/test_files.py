"""Files in the Python package: kelto.apply_file writes the bytes of
`kelto apply`, kelto.read and kelto.write carry the pixels in every layout
and the metadata byte for byte, and a picture's EXIF orientation turns it
upright on reading."""

import os
import struct
import subprocess
import warnings

import numpy
import pytest

import kelto
from conftest import PHOTO, SOURCE, TOOL, read_pam

ICC = os.path.join(SOURCE, "tests", "tool", "data", "wide.icc")
JPEG = os.path.join(SOURCE, "samples", "rocket.jpg")


def exif_with_orientation(orientation):
    """A little-endian EXIF block whose IFD0 holds only the orientation."""
    return (b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
            + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0))


@pytest.mark.parametrize("source,name,options,arguments", [
    (JPEG, "out.jpg", {}, []),
    (JPEG, "out.png", {"preset": "strong", "map_scale": 0.25}, ["--preset", "strong",
                                                                 "--map-scale", "0.25"]),
    (PHOTO, "out.jpg", {"quality": 80, "subsampling": 444}, ["--quality", "80",
                                                             "--subsampling", "444"]),
    (JPEG, "out.png", {"strip": True, "opaque": False}, ["--strip"]),
])
def test_apply_file_writes_the_tools_bytes(tmp_path, source, name, options, arguments):
    subprocess.run([TOOL, "apply", *arguments, source, str(tmp_path / ("tool-" + name))],
                   check=True)
    kelto.apply_file(source, tmp_path / name, **options)
    assert (tmp_path / name).read_bytes() == (tmp_path / ("tool-" + name)).read_bytes()


def test_apply_file_beside_the_module_of_apply(tmp_path):
    # kelto.apply keeps the module loaded; the tool in apply_file loads it
    # too, and both go on working in turns.
    pixels, _ = kelto.read(JPEG)
    before = kelto.apply(pixels)
    kelto.apply_file(JPEG, tmp_path / "out.png")
    assert numpy.array_equal(kelto.apply(pixels), before)
    kelto.apply_file(JPEG, tmp_path / "again.png")
    assert (tmp_path / "out.png").read_bytes() == (tmp_path / "again.png").read_bytes()
    kelto.default_module().close()
    with kelto.Module.load() as own:
        with pytest.raises(kelto.Error, match="close the kelto.Module of yours that holds it first"):
            kelto.apply_file(JPEG, tmp_path / "never.png")
        assert own.kernels()
    assert not (tmp_path / "never.png").exists()


def test_apply_file_tells_warnings_and_failures(tmp_path):
    with pytest.warns(UserWarning, match="cannot hold"):
        kelto.apply_file(JPEG, tmp_path / "out.pam")  # a JPEG with an ICC profile into PAM
    with pytest.raises(kelto.Error, match="cannot open .*missing.jpg"):
        kelto.apply_file(tmp_path / "missing.jpg", tmp_path / "never.png")
    assert not (tmp_path / "never.png").exists()
    with pytest.raises(kelto.Error, match="preset"):
        kelto.apply_file(JPEG, tmp_path / "never.png", preset="vivid")
    with pytest.raises(TypeError, match="option upper must be a str, a number, a path or True"):
        kelto.apply_file(JPEG, tmp_path / "never.png", upper=[1])
    assert not (tmp_path / "never.png").exists()


def test_read_gives_the_pixels_as_the_file_holds_them(tmp_path):
    pixels, metadata = kelto.read(PHOTO)
    assert numpy.array_equal(pixels, read_pam(PHOTO))
    assert metadata == kelto.Metadata()
    rgb = numpy.ascontiguousarray(pixels[..., :3])
    rgba = numpy.concatenate([rgb, (rgb[..., :1] // 2) | 1], axis=2)
    gray = numpy.ascontiguousarray(rgb[..., 1])
    opaque = numpy.concatenate([rgb, numpy.full_like(rgb[..., :1], 255)], axis=2)
    # (what is written, file, what is read back): PAM is always RGB_ALPHA.
    cases = [(gray, "gray.png", gray), (rgb, "rgb.png", rgb), (rgba, "rgba.png", rgba),
             (rgba, "rgba.pam", rgba), (rgb, "rgb.pam", opaque)]
    for image, name, expected in cases:
        kelto.write(tmp_path / name, image)
        got, _ = kelto.read(tmp_path / name)
        assert got.shape == expected.shape, name
        assert numpy.array_equal(got, expected), name
    kelto.write(tmp_path / "gray.jpg", gray)
    assert kelto.read(tmp_path / "gray.jpg")[0].shape == gray.shape
    # A strided view is written as its pixels.
    kelto.write(tmp_path / "view.png", rgb[::2, ::3])
    assert numpy.array_equal(kelto.read(tmp_path / "view.png")[0], rgb[::2, ::3])


def test_metadata_is_written_and_read_byte_for_byte(tmp_path):
    with open(ICC, "rb") as f:
        icc = f.read()
    exif = exif_with_orientation(1)
    xmp = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><dc:title>Fjällkatt</dc:title></x:xmpmeta>'
    image, _ = kelto.read(PHOTO)
    image = numpy.ascontiguousarray(image[..., :3])
    for extension in (".png", ".jpg"):
        path = tmp_path / ("meta" + extension)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            kelto.write(path, image, kelto.Metadata(icc=icc, exif=exif, xmp=xmp), quality=95)
        pixels, metadata = kelto.read(path)
        assert (metadata.icc, metadata.exif, metadata.xmp, metadata.orientation) == (
            icc, exif, xmp, 1), extension
        assert pixels.shape == image.shape
    # A read photograph written again keeps what it had.
    pixels, metadata = kelto.read(tmp_path / "meta.png")
    kelto.write(tmp_path / "again.png", pixels, metadata)
    assert kelto.read(tmp_path / "again.png")[1] == metadata


def test_read_turns_the_picture_upright(tmp_path):
    image = numpy.zeros((2, 3, 3), numpy.uint8)
    image[0, 0] = (255, 0, 0)  # top left, stored
    kelto.write(tmp_path / "turned.png", image, kelto.Metadata(exif=exif_with_orientation(6)))
    pixels, metadata = kelto.read(tmp_path / "turned.png")
    # Orientation 6: the stored top row is shown as the right column.
    assert pixels.shape == (3, 2, 3)
    assert tuple(pixels[0, 1]) == (255, 0, 0)
    assert metadata.orientation == 6
    assert metadata.exif == exif_with_orientation(1)  # the pixels now upright


def test_file_refusals(tmp_path):
    image = numpy.zeros((4, 4, 3), numpy.uint8)
    cases = [
        (kelto.Error, "cannot tell the format to write from the name",
         lambda: kelto.write(tmp_path / "out.gif", image)),
        (ValueError, "quality must be 1 to 100, not 0",
         lambda: kelto.write(tmp_path / "out.jpg", image, quality=0)),
        (TypeError, "metadata must be a kelto.Metadata, not dict",
         lambda: kelto.write(tmp_path / "out.png", image, {"icc": b""})),
        (TypeError, "metadata.xmp must be a str, not bytes",
         lambda: kelto.write(tmp_path / "out.png", image, kelto.Metadata(xmp=b"<x/>"))),
        (TypeError, "not uint16: kelto works on 8-bit pixels",
         lambda: kelto.write(tmp_path / "out.png", image.astype(numpy.uint16))),
        (TypeError, "path must be a path", lambda: kelto.read(3)),
        (kelto.Error, "cannot open", lambda: kelto.read(tmp_path / "missing.png")),
    ]
    for kind, message, call in cases:
        with pytest.raises(kind) as raised:
            call()
        assert message in str(raised.value), str(raised.value)
    assert sorted(os.listdir(tmp_path)) == []
