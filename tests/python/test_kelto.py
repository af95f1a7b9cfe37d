"""The Python package: the bytes of `kelto apply` and the maps of `kelto
maps` on the sample photograph, every layout of the caller's array, each
refusal, the thin Module, and launches from several threads at once."""

import gc
import threading
import warnings

import numpy
import pytest

import kelto
from conftest import read_pam, read_pfm, run_tool, write_pam, write_pfm


def tool_apply(tmp_path, pixels, *options):
    """What `kelto apply` writes for these pixels (through PAM files)."""
    source, target = tmp_path / "in.pam", tmp_path / "out.pam"
    write_pam(source, pixels)
    run_tool("apply", *options, source, target)
    return read_pam(target)


# --- the bytes of the tool --------------------------------------------------------

CASES = [
    ({}, []),
    ({"preset": "strong"}, ["--preset", "strong"]),
    ({"preset": "bright", "strength": 0.25}, ["--preset", "bright", "--strength", "0.25"]),
    ({"kernel": "kelto45", "saturation": 1.5}, ["--kernel", "kelto45", "--saturation", "1.5"]),
    ({"preset": "strong", "colour": 1.2}, ["--preset", "strong", "--colour", "1.2"]),
    ({"map_scale": 0.5, "map_blocks": 3}, ["--map-scale", "0.5", "--map-blocks", "3"]),
    ({"x_mult": 0.05, "y_mult": 0.1}, ["--x-mult", "0.05", "--y-mult", "0.1"]),
    ({"threads": 3, "kernel": "kelto23"}, ["--threads", "3", "--kernel", "kelto23"]),
]


@pytest.mark.parametrize("options,arguments", CASES)
def test_apply_gives_the_tools_bytes(tmp_path, photo, options, arguments):
    expected = tool_apply(tmp_path, photo, *arguments)
    result = kelto.apply(photo, **options)
    assert result.shape == photo.shape and result.dtype == numpy.uint8
    assert numpy.array_equal(result, expected)


def test_a_large_picture_as_the_tool(tmp_path, photo):
    # Over 1024 pixels on the shorter side: the tool counts a PAM's maps on
    # its block means, read through its rows, as the package does held whole.
    large = numpy.ascontiguousarray(numpy.tile(photo, (4, 4, 1)))
    assert numpy.array_equal(kelto.apply(large), tool_apply(tmp_path, large))


def test_rgb_and_alpha_as_the_tool(tmp_path, photo):
    rgb = numpy.ascontiguousarray(photo[..., :3])
    expected = tool_apply(tmp_path, rgb)
    result = kelto.apply(rgb)
    assert result.shape == rgb.shape
    assert numpy.array_equal(result, expected[..., :3])
    # Alpha of every value is kept, and does not change the colours.
    rgba = photo.copy()
    rgba[..., 3] = numpy.arange(rgba.shape[1], dtype=numpy.uint8)[None, :] * 7
    expected = tool_apply(tmp_path, rgba)
    result = kelto.apply(rgba)
    assert numpy.array_equal(result, expected)
    assert numpy.array_equal(result[..., 3], rgba[..., 3])
    assert numpy.array_equal(result[..., :3], kelto.apply(rgb))


def test_level_maps_are_the_tools(tmp_path, photo):
    write_pam(tmp_path / "in.pam", photo)
    for options, arguments in [({}, []), ({"map_scale": 0.25, "map_blocks": 2},
                                          ["--map-scale", "0.25", "--map-blocks", "2"])]:
        run_tool("maps", *arguments, tmp_path / "in.pam", "--upper", tmp_path / "u.pfm",
                 "--lower", tmp_path / "l.pfm")
        upper, lower, x_mult, y_mult = kelto.level_maps(photo, **options)
        assert upper.dtype == numpy.float32 and lower.dtype == numpy.float32
        assert numpy.array_equal(upper.view(numpy.uint32),
                                 read_pfm(tmp_path / "u.pfm").view(numpy.uint32))
        assert numpy.array_equal(lower.view(numpy.uint32),
                                 read_pfm(tmp_path / "l.pfm").view(numpy.uint32))
        # Every pixel's scaled position is inside the maps, as the kernel computes it.
        height, width = photo.shape[:2]
        assert int(numpy.float32(width - 1) * numpy.float32(x_mult)) < upper.shape[1]
        assert int(numpy.float32(height - 1) * numpy.float32(y_mult)) < upper.shape[0]
        assert isinstance(x_mult, float) and isinstance(y_mult, float)


def test_given_maps_as_the_tool(tmp_path, photo):
    upper, lower, _, _ = kelto.level_maps(photo, map_scale=0.25)
    lower = lower - 10.0
    write_pfm(tmp_path / "u.pfm", upper)
    write_pfm(tmp_path / "l.pfm", lower)
    both = tool_apply(tmp_path, photo, "--upper", tmp_path / "u.pfm", "--lower",
                      tmp_path / "l.pfm")
    assert numpy.array_equal(kelto.apply(photo, upper=upper, lower=lower), both)
    # One map alone: the other is flat at its size.
    only = tool_apply(tmp_path, photo, "--lower", tmp_path / "l.pfm", "--kernel", "kelto23")
    assert numpy.array_equal(kelto.apply(photo, lower=lower, kernel="kelto23"), only)
    # Maps with padded or reversed rows are the same maps.
    padded = numpy.zeros((upper.shape[0], upper.shape[1] + 5), numpy.float32)[:, 2:-3]
    padded[...] = upper
    reversed_rows = numpy.ascontiguousarray(lower[::-1])[::-1]
    assert numpy.array_equal(kelto.apply(photo, upper=padded, lower=reversed_rows), both)


def test_any_layout_of_the_callers_array(photo):
    expected = kelto.apply(photo)
    big = numpy.zeros((photo.shape[0] + 4, photo.shape[1] + 9, 4), numpy.uint8)
    big[2:-2, 3:-6] = photo
    layouts = {
        "rows padded (used in place)": big[2:-2, 3:-6],
        "fortran order": numpy.asfortranarray(photo),
        "rows reversed": numpy.ascontiguousarray(photo[::-1])[::-1],
        "read-only": photo.copy(),
        "channels apart": numpy.moveaxis(
            numpy.ascontiguousarray(numpy.moveaxis(photo, 2, 0)), 0, 2),
    }
    layouts["read-only"].flags.writeable = False
    for name, image in layouts.items():
        before = image.copy()
        result = kelto.apply(image)
        assert numpy.array_equal(result, expected), name
        assert numpy.array_equal(image, before), name + ": the input was changed"
        assert result.flags.c_contiguous
    # A strided view: the bytes of its copy.
    view = photo[::2, ::3]
    assert numpy.array_equal(kelto.apply(view), kelto.apply(numpy.ascontiguousarray(view)))


# --- images as people hold them ---------------------------------------------------


def test_a_gray_picture_as_the_tool(tmp_path, photo):
    # A PGM read by the tool (written PAM, RGB_ALPHA) against the gray array:
    # the one channel its three share, and the maps of that RGB.
    gray = numpy.ascontiguousarray(photo[..., 1])
    height, width = gray.shape
    (tmp_path / "in.pgm").write_bytes(b"P5\n%d %d\n255\n" % (width, height) + gray.tobytes())
    run_tool("apply", "--preset", "strong", tmp_path / "in.pgm", tmp_path / "out.pam")
    expected = read_pam(tmp_path / "out.pam")
    assert numpy.array_equal(expected[..., 0], expected[..., 1])
    result = kelto.apply(gray, preset="strong")
    assert result.shape == gray.shape and result.dtype == numpy.uint8
    assert numpy.array_equal(result, expected[..., 0])
    three = numpy.repeat(gray[..., None], 3, axis=2)
    for got, wanted in zip(kelto.level_maps(gray), kelto.level_maps(three)):
        assert numpy.array_equal(got, wanted)


def test_pil_images_memoryviews_and_other_holders(photo):
    image = pytest.importorskip("PIL.Image")
    rgb = numpy.ascontiguousarray(photo[..., :3])
    gray = numpy.ascontiguousarray(photo[..., 0])
    for array, mode in ((rgb, "RGB"), (photo, "RGBA"), (gray, "L")):
        picture = image.fromarray(array, mode)
        result = kelto.apply(picture)
        assert isinstance(result, numpy.ndarray) and result.shape == array.shape, mode
        assert numpy.array_equal(result, kelto.apply(array)), mode
        for got, wanted in zip(kelto.level_maps(picture), kelto.level_maps(array)):
            assert numpy.array_equal(got, wanted), mode
    # Buffers of the right shape: a memoryview of the array, one cast from raw bytes.
    assert numpy.array_equal(kelto.apply(memoryview(rgb)), kelto.apply(rgb))
    raw = memoryview(bytearray(rgb.tobytes())).cast("B", rgb.shape)
    assert numpy.array_equal(kelto.apply(raw), kelto.apply(rgb))
    # 16-bit pictures and gray with alpha are refused with what to pass.
    with pytest.raises(TypeError, match="not uint16: kelto works on 8-bit pixels"):
        kelto.apply(image.fromarray(gray.astype(numpy.uint16) * 257, "I;16"))
    with pytest.raises(ValueError, match="gray with alpha: pass it as RGBA"):
        kelto.apply(numpy.asarray(image.fromarray(photo, "RGBA").convert("LA")))


@pytest.mark.parametrize("channels", [None, 3, 4])
def test_out_and_in_place(photo, channels):
    image = numpy.ascontiguousarray(photo[..., 0] if channels is None else photo[..., :channels])
    expected = kelto.apply(image, preset="strong")
    out = numpy.full(image.shape, 7, numpy.uint8)
    assert kelto.apply(image, preset="strong", out=out) is out
    assert numpy.array_equal(out, expected)
    # The image itself: the alpha of an RGBA one is kept through the launch.
    same = image.copy()
    assert kelto.apply(same, preset="strong", out=same) is same
    assert numpy.array_equal(same, expected)
    # Rows padded in out are written where they are.
    padded = numpy.zeros((image.shape[0], image.shape[1] + 3) + image.shape[2:], numpy.uint8)
    view = padded[:, 1:-2]
    kelto.apply(image, preset="strong", out=view)
    assert numpy.array_equal(view, expected)
    assert not padded[:, 0].any() and not padded[:, -2:].any()
    with pytest.raises(ValueError, match="out must be writeable"):
        frozen = numpy.empty_like(image)
        frozen.flags.writeable = False
        kelto.apply(image, out=frozen)


def test_old_map_option_names_still_work_with_a_warning(photo):
    wanted = kelto.level_maps(photo, map_scale=0.25, map_blocks=3)
    with pytest.warns(DeprecationWarning) as record:
        old = kelto.level_maps(photo, scale=0.25, blocks=3)
    assert [str(w.message) for w in record] == [
        "level_maps(scale=) is now named map_scale=, as in apply(); the old name will go",
        "level_maps(blocks=) is now named map_blocks=, as in apply(); the old name will go"]
    assert record[0].filename == __file__
    for got, expected in zip(old, wanted):
        assert numpy.array_equal(got, expected)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kelto.level_maps(photo, 0.25, 3)  # positional: the new names


def test_module_launches_gray_and_rgb_as_their_rgba(photo):
    upper, lower, x_mult, y_mult = kelto.level_maps(photo)
    module = kelto.default_module()
    with module._lock:
        module.bind("luminocityO", upper)
        module.bind("luminocityU", lower)
        module.set("strength", 0.8)
        module.set("saturation", 1.1)
        module.set("xMult", x_mult)
        module.set("yMult", y_mult)
        try:
            gray = numpy.ascontiguousarray(photo[..., 2])
            rgba = numpy.repeat(gray[..., None], 4, axis=2)
            rgba[..., 3] = 255
            for image, reference in ((numpy.ascontiguousarray(photo[..., :3]), photo),
                                     (gray, rgba)):
                wide = module.launch("kelto45", reference)
                narrow = module.launch("kelto45", image, max_span_width=100)
                assert narrow.shape == image.shape
                expected = wide[..., 0] if image.ndim == 2 else wide[..., :3]
                assert numpy.array_equal(narrow, expected)
        finally:
            module.bind("luminocityO", None)
            module.bind("luminocityU", None)


# --- refusals ----------------------------------------------------------------------


def test_values_outside_the_documented_ranges_warn_and_apply(tmp_path, photo):
    with pytest.warns(UserWarning, match="strength 1.5 is outside the documented range 0 to 1; "
                      "it is applied as given"):
        result = kelto.apply(photo, strength=1.5)
    assert numpy.array_equal(result, tool_apply(tmp_path, photo, "--strength", "1.5"))
    with pytest.warns(UserWarning, match="saturation -0.5 is outside the documented range 0 to 2"):
        kelto.apply(photo, saturation=-0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kelto.apply(photo, strength=1.0, saturation=2.0)


def test_wrong_types_and_shapes(photo):
    small = numpy.zeros((4, 4, 4), numpy.uint8)
    cases = [
        (TypeError, "an array of uint8 pixels (a numpy array, a PIL image, a memoryview, ...)",
         lambda: kelto.apply("pixels")),
        (TypeError, "an array of uint8 pixels", lambda: kelto.apply(object())),
        (TypeError, "dtype uint8, not float32: kelto works on 8-bit pixels; for values 0 to 1, "
         "numpy.clip(numpy.rint(image * 255), 0, 255).astype(numpy.uint8)",
         lambda: kelto.apply(small.astype(numpy.float32))),
        (TypeError, "dtype uint8, not uint16: kelto works on 8-bit pixels; for 16-bit samples, "
         "the nearest 8-bit value as `kelto apply` takes it",
         lambda: kelto.level_maps(small.astype(numpy.uint16))),
        (TypeError, "dtype uint8, not int64: kelto works on 8-bit pixels; for values 0 to 255 "
         "held otherwise, numpy.asarray(image, numpy.uint8)",
         lambda: kelto.apply([[[0, 0, 0]]])),
        (ValueError, "shape (h, w) gray, (h, w, 3) RGB or (h, w, 4) RGBA, not (4, 4, 4, 1)",
         lambda: kelto.apply(small[..., None])),
        (ValueError, "not (4, 4, 2) (gray with alpha: pass it as RGBA, or its gray channel alone)",
         lambda: kelto.apply(small[..., :2])),
        (ValueError, "not (4, 4, 1) (pass image[..., 0] for gray)",
         lambda: kelto.apply(small[..., :1])),
        (ValueError, "at least one pixel", lambda: kelto.apply(small[:0])),
        (ValueError, "preset must be one of natural, gentle, strong, bright, not 'vivid'",
         lambda: kelto.apply(small, preset="vivid")),
        (TypeError, "kernel must be a str", lambda: kelto.apply(small, kernel=1)),
        (TypeError, "strength must be a real number, not str",
         lambda: kelto.apply(small, strength="0.5")),
        (TypeError, "x_mult must be a real number", lambda: kelto.apply(small, x_mult=[])),
        # One range, told alike at both ends.
        (ValueError, "threads must be 0 to 1024, not -1", lambda: kelto.apply(small, threads=-1)),
        (ValueError, "threads must be 0 to 1024, not 5000",
         lambda: kelto.apply(small, threads=5000)),
        (ValueError, "threads must be 0 to 1024, not 1000000",
         lambda: kelto.level_maps(small, threads=10**6)),
        (TypeError, "threads must be a whole number", lambda: kelto.apply(small, threads=1.5)),
        (TypeError, "upper must have dtype float32, not float64",
         lambda: kelto.apply(small, upper=numpy.zeros((2, 2)))),
        (ValueError, "lower must have shape (h, w), not (2, 2, 1)",
         lambda: kelto.apply(small, lower=numpy.zeros((2, 2, 1), numpy.float32))),
        (TypeError, "upper must be a numpy.ndarray of float32",
         lambda: kelto.apply(small, upper=[[1.0]])),
        (TypeError, "map_blocks must be a whole number",
         lambda: kelto.level_maps(small, map_blocks=2.0)),
        (TypeError, "give map_scale or its old name scale, not both",
         lambda: kelto.level_maps(small, map_scale=0.5, scale=0.5)),
        (TypeError, "out must be a numpy.ndarray", lambda: kelto.apply(small, out=b"")),
        (ValueError, "out must be a uint8 array of the image's shape (4, 4, 4), not uint8 of "
         "(4, 4, 3)", lambda: kelto.apply(small, out=numpy.empty((4, 4, 3), numpy.uint8))),
        (ValueError, "out must have packed pixels in rows",
         lambda: kelto.apply(small, out=numpy.asfortranarray(small.copy()))),
        (TypeError, "unexpected keyword", lambda: kelto.level_maps(small, sclae=0.5)),
        (TypeError, "module must be a kelto.Module", lambda: kelto.apply(small, module="m")),
        (ValueError, "give saturation (the kernel's own value) or colour",
         lambda: kelto.apply(small, saturation=1.0, colour=1.0)),
    ]
    for kind, message, call in cases:
        with pytest.raises(kind) as raised:
            call()
        assert message in str(raised.value)


def test_the_runtimes_refusals_raise_its_message(photo):
    small = numpy.zeros((8, 8, 4), numpy.uint8)
    cases = [
        ("has no kernel named \"kelto99\"", lambda: kelto.apply(small, kernel="kelto99")),
        ("the scale must be above 0 and at most 1", lambda: kelto.level_maps(small, map_scale=0)),
        ("the scale must be above 0", lambda: kelto.apply(small, map_scale=float("nan"))),
        ("the blocks must be 1 to 64, not 65", lambda: kelto.level_maps(small, map_blocks=65)),
        ("the high percentile must be 0 to 100",
         lambda: kelto.level_maps(small, high_percent=101)),
        ("outside map luminocityO", lambda: kelto.apply(small, x_mult=2.0)),
        # The flat upper map takes the given lower map's size.
        ("outside map luminocityO of 1 x 1",
         lambda: kelto.apply(small, lower=numpy.zeros((1, 1), numpy.float32), y_mult=0.5)),
        ("cannot load module", lambda: kelto.Module("/nonexistent/libkx.kelto.so")),
    ]
    for message, call in cases:
        with pytest.raises(kelto.Error) as raised:
            call()
        assert message in str(raised.value), str(raised.value)
        assert raised.value.code in range(1, 100)
    # A refused launch leaves the module usable.
    assert numpy.array_equal(kelto.apply(photo), kelto.apply(photo))


def test_module_refusals():
    kelto.default_module()
    with pytest.raises(kelto.Error, match=r"already loaded by a live module.*"
                       r"take that one, kelto\.default_module\(\), or close it first"):
        kelto.Module()  # the default module holds the file
    module = kelto.default_module()
    image = numpy.zeros((4, 4, 4), numpy.uint8)
    with pytest.raises(kelto.Error, match="has no global named \"gamma\""):
        module.set("gamma", 1.0)
    with pytest.raises(kelto.Error, match="global luminocityO is not bound"):
        module.launch("kelto01", image)
    with pytest.raises(ValueError, match="packed pixels"):
        module.launch("kelto01", numpy.asfortranarray(image))
    with pytest.raises(ValueError, match="out must be writeable"):
        out = numpy.zeros_like(image)
        out.flags.writeable = False
        module.launch("kelto01", image, out)
    with pytest.raises(TypeError, match="name must be a str"):
        module.bind(b"luminocityO", None)


# --- the thin module -------------------------------------------------------------


def test_module_binds_sets_launches_and_closes(photo):
    expected = kelto.apply(photo, kernel="kelto23", strength=0.7, saturation=1.0)
    upper, lower, x_mult, y_mult = kelto.level_maps(photo)
    kelto.default_module().close()  # let a Module of our own load the file
    with kelto.Module.load() as module:
        assert ("luminocityO", True) in module.globals()
        assert [name for name, _ in module.kernels()][-3:] == ["kelto01", "kelto23", "kelto45"]
        module.bind("luminocityO", upper)
        module.bind("luminocityU", lower.copy())  # the module keeps the only reference
        gc.collect()
        module.set("strength", 0.7)
        module.set("saturation", 1.0)
        module.set("xMult", x_mult)
        module.set("yMult", y_mult)
        assert module.get("strength") == numpy.float32(0.7)
        result = module.launch("kelto23", photo)
        result[..., 3] = photo[..., 3]
        assert numpy.array_equal(result, expected)
        # In place, on the caller's array.
        in_place = photo.copy()
        assert module.launch("kelto23", in_place, in_place, threads=2) is in_place
        in_place[..., 3] = photo[..., 3]
        assert numpy.array_equal(in_place, expected)
        # apply takes a module of the caller's too, and leaves it unbound.
        assert numpy.array_equal(kelto.apply(photo, kernel="kelto23", strength=0.7,
                                             saturation=1.0, module=module), expected)
        with pytest.raises(kelto.Error, match="is not bound"):
            module.launch("kelto01", photo)
    assert module.closed
    with pytest.raises(kelto.Error, match="closed"):
        module.set("strength", 1.0)
    module.close()
    # The default module comes back when apply needs it.
    assert numpy.array_equal(kelto.apply(photo, kernel="kelto23", strength=0.7, saturation=1.0), expected)


# --- threads ----------------------------------------------------------------------


def test_launches_from_several_threads_at_once(photo):
    images = [numpy.ascontiguousarray(numpy.roll(photo, 37 * i, axis=1)) for i in range(6)]
    expected = [kelto.apply(image, preset="strong") for image in images]
    results = [[] for _ in images]
    failures = []
    start = threading.Barrier(len(images))

    def work(i):
        try:
            start.wait()
            for _ in range(4):
                results[i].append(kelto.apply(images[i], preset="strong"))
                results[i].append(kelto.level_maps(images[i])[0])
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    for i, runs in enumerate(results):
        maps = kelto.level_maps(images[i])[0]
        for j in range(0, len(runs), 2):
            assert numpy.array_equal(runs[j], expected[i])
            assert numpy.array_equal(runs[j + 1], maps)


def test_presets_are_the_librarys():
    table = kelto.presets()
    assert list(table)[0] == "natural"
    assert table["natural"]["kernel"] == "kelto01"
    assert 0 < table["natural"]["strength"] <= 1
    # A multiple of the neutral saturation: the default keeps the colours.
    assert table["natural"]["colour"] == 1.0
