"""kelto.look_figures, the runtime's look figures, against their numpy
reference (look_reference.py) on the sample photograph: after the default
look, after an unsharp mask's overshoot, and unchanged."""

import numpy
import pytest

import kelto
import look_reference
from conftest import PHOTO, read_pam, run_tool


def box_blur(plane, radius):
    """Mean over the (2 radius + 1) square, the picture's edge repeated."""
    padded = numpy.pad(plane, radius, mode="edge")
    s = numpy.zeros((padded.shape[0] + 1, padded.shape[1] + 1))
    s[1:, 1:] = padded.cumsum(0).cumsum(1)
    size = 2 * radius + 1
    total = s[size:, size:] - s[:-size, size:] - s[size:, :-size] + s[:-size, :-size]
    return total / (size * size)


def unsharp(rgb, radius, amount):
    """An unsharp mask on each channel: the overshoot beside edges a halo
    figure is there to see."""
    out = numpy.empty(rgb.shape, numpy.float64)
    for c in range(3):
        plane = rgb[..., c].astype(numpy.float64)
        out[..., c] = plane + amount * (plane - box_blur(plane, radius))
    return numpy.clip(numpy.rint(out), 0, 255).astype(numpy.uint8)


def assert_close(figures, reference):
    assert set(figures) == set(look_reference.FIGURES)
    for name in look_reference.FIGURES:
        expected = reference[name]
        if expected is None:
            assert figures[name] is None, name
        else:
            assert figures[name] == pytest.approx(expected, rel=1e-9, abs=1e-12), name


@pytest.fixture(scope="module")
def natural(tmp_path_factory):
    out = tmp_path_factory.mktemp("look") / "natural.pam"
    run_tool("apply", "--preset", "natural", PHOTO, out)
    return read_pam(str(out))


def test_the_reference_figures_of_a_look(photo, natural):
    before = photo[..., :3]
    assert_close(kelto.look_figures(before, natural[..., :3]),
                 look_reference.figures(before, natural[..., :3]))


def test_the_reference_figures_of_an_overshoot(photo):
    before = photo[..., :3]
    after = unsharp(before, 8, 1.2)
    figures = kelto.look_figures(before, after)
    assert_close(figures, look_reference.figures(before, after))
    assert figures["halo"] > 1.2
    # RGBA gives the same figures as RGB: the alpha is not read.
    rgba = numpy.dstack([after, numpy.full(after.shape[:2], 7, numpy.uint8)])
    assert kelto.look_figures(photo, rgba) == figures


def test_an_unchanged_photo(photo):
    assert kelto.look_figures(photo, photo) == {
        "chroma": 1.0, "shadow": 0.0, "clip": 0.0, "noise": 1.0, "detail": 1.0, "halo": 1.0}


def test_figures_with_nothing_to_look_at_are_none():
    grey = numpy.full((20, 20, 3), 128, numpy.uint8)
    figures = kelto.look_figures(grey, grey + 10)
    assert figures == {"chroma": None, "shadow": None, "clip": 0.0, "noise": None,
                       "detail": None, "halo": None}
    assert look_reference.figures(grey, grey + 10) == figures


def test_refusals(photo):
    with pytest.raises(ValueError, match="same size"):
        kelto.look_figures(photo, photo[1:])
    with pytest.raises(TypeError, match="after"):
        kelto.look_figures(photo, photo.astype(numpy.float32))
