"""kelto for Python: the kelto effect on arrays of pixels, over libKXSupport's C API.

    import numpy, kelto
    pixels = numpy.zeros((480, 640, 3), numpy.uint8)  # (h, w), (h, w, 3) or (h, w, 4) uint8
    result = kelto.apply(pixels)                      # the default look, as `kelto apply`

An image is anything numpy.asarray takes as 8-bit pixels: a numpy array, a
PIL image, a memoryview or any object with the array interface or the
buffer protocol, of shape (h, w) (gray), (h, w, 3) (RGB) or (h, w, 4)
(RGBA), dtype uint8; results are numpy arrays of the same shape. Other
dtypes (16-bit, float) are refused with a sentence that says how to pass
8-bit values. kelto.apply gives the bytes `kelto apply` gives for the same
pixels and options; kelto.level_maps returns the maps it builds; kelto.Module
is a thin object over the runtime for those who want to bind and launch
themselves. Failures the runtime reports raise kelto.Error with its message;
arguments of the wrong type or shape raise TypeError or ValueError. The GIL
is released while maps are built and while a kernel runs.
"""

from __future__ import annotations

import ctypes
import dataclasses
import os
import threading
import warnings
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy
import numpy.typing

from . import _native
from ._native import Error, lib

__all__ = ["Error", "Metadata", "Module", "apply", "apply_file", "default_module", "level_maps",
           "look_figures", "presets", "read", "write"]

#: What the functions take as an image: a numpy array, a PIL image, a
#: memoryview, anything with the array interface or the buffer protocol.
ImageLike = Union[numpy.typing.ArrayLike, Any]
#: A level map: float32 of shape (h, w), on the 0-255 scale.
MapArray = numpy.typing.NDArray[numpy.float32]
#: Pixels as the functions return them: uint8 of shape (h, w), (h, w, 3) or (h, w, 4).
PixelArray = numpy.typing.NDArray[numpy.uint8]

if hasattr(lib, "kxVersion"):
    __version__ = _native.text(lib.kxVersion())

_STATUS_DESTROYED = 11
_MAX_EXTENT = 2**32 - 1
# Maps given without their partner: the missing one is flat at these levels
# (the tool's rule for --upper without --lower and the reverse).
_FLAT_UPPER = 255.0
_FLAT_LOWER = 0.0


def presets() -> Dict[str, Dict[str, Any]]:
    """The tool's presets by name, the default first: a dict of name ->
    dict(kernel, strength, colour, description). The colour is a
    multiple of the neutral saturation of a photograph's maps (1 keeps its
    colours), which apply() works out when no saturation is given."""
    result = {}
    index = 0
    while True:
        entry = lib.kxPreset(index)
        if not entry:
            return result
        preset = entry.contents
        result[_native.text(preset.name)] = {
            "kernel": _native.text(preset.kernel),
            "strength": preset.strength,
            "colour": preset.colour,
            "description": _native.text(preset.description),
        }
        index += 1


# --- argument checks ---------------------------------------------------------


def _real(value, what):
    numbers = (int, float, numpy.integer, numpy.floating)
    if isinstance(value, bool) or not isinstance(value, numbers):
        raise TypeError("%s must be a real number, not %s" % (what, type(value).__name__))
    return float(value)


def _whole(value, what, lowest, highest):
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)):
        raise TypeError("%s must be a whole number, not %s" % (what, type(value).__name__))
    if not lowest <= value <= highest:
        raise ValueError("%s must be %d to %d, not %d" % (what, lowest, highest, value))
    return int(value)


# The runtime's limit, so that a count below the range and one above it are
# refused alike, by one range.
_MAX_THREADS = lib.kxMaxThreads() if hasattr(lib, "kxMaxThreads") else 1024


def _threads(value):
    return _whole(value, "threads", 0, _MAX_THREADS)


_SHAPES = "(h, w) gray, (h, w, 3) RGB or (h, w, 4) RGBA"
_FORMATS = {2: 1, 3: 3, 4: 4}  # channels -> kx_pixel_format (a 2-D array is gray)


def _as_array(image, what="image"):
    """The image as a numpy array of 8-bit pixels, not copied where numpy
    can read it in place (the array interface, the buffer protocol)."""
    if not isinstance(image, numpy.ndarray):
        try:
            array = numpy.asarray(image)
        except Exception as error:
            raise TypeError("%s must be an array of uint8 pixels (a numpy array, a PIL image, a "
                            "memoryview, ...), not %s (%s)" % (what, type(image).__name__, error)
                            ) from None
        if array.dtype == object or array.ndim == 0:
            raise TypeError("%s must be an array of uint8 pixels (a numpy array, a PIL image, a "
                            "memoryview, ...) of shape %s, not %s"
                            % (what, _SHAPES, type(image).__name__))
        image = array
    if image.dtype != numpy.uint8:
        if image.dtype.kind in "ui" and image.dtype.itemsize == 2:
            advice = ("for 16-bit samples, the nearest 8-bit value as `kelto apply` takes it: "
                      "((%s.astype(numpy.uint32) * 255 + 32767) // 65535).astype(numpy.uint8)"
                      % what)
        elif image.dtype.kind == "f":
            advice = ("for values 0 to 1, numpy.clip(numpy.rint(%s * 255), 0, 255)"
                      ".astype(numpy.uint8)" % what)
        else:
            advice = ("for values 0 to 255 held otherwise, numpy.asarray(%s, numpy.uint8)"
                      % what)
        raise TypeError("%s must have dtype uint8, not %s: kelto works on 8-bit pixels; %s"
                        % (what, image.dtype, advice))
    if image.ndim not in (2, 3) or (image.ndim == 3 and image.shape[2] not in (3, 4)):
        hint = ""
        if image.ndim == 3 and image.shape[2] == 2:
            hint = " (gray with alpha: pass it as RGBA, or its gray channel alone)"
        elif image.ndim == 3 and image.shape[2] == 1:
            hint = " (pass %s[..., 0] for gray)" % what
        raise ValueError("%s must have shape %s, not %s%s"
                         % (what, _SHAPES, tuple(image.shape), hint))
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError("%s must have at least one pixel; its shape is %s" % (what, image.shape))
    if image.shape[0] > _MAX_EXTENT or image.shape[1] > _MAX_EXTENT:
        raise ValueError("%s is too large: each side must be below 2^32 pixels" % what)
    return image


def _channels(array):
    return 1 if array.ndim == 2 else array.shape[2]


def _pixels_usable(array):
    """Whether the runtime can read the array where it is: packed pixels in
    rows a positive stride apart (RGBA: 4-byte aligned)."""
    channels = _channels(array)
    stride = array.strides[0]
    packed = array.strides[1] == channels and (array.ndim == 2 or array.strides[2] == 1)
    if not packed or stride < channels * array.shape[1]:
        return False
    return channels != 4 or (stride % 4 == 0 and array.ctypes.data % 4 == 0)


def _usable(array):
    """The array, or a packed copy where the runtime cannot read it in place."""
    return array if _pixels_usable(array) else numpy.ascontiguousarray(array)


def _pixels(array):
    """The kx_pixels of a usable array (which must outlive its use)."""
    height, width = array.shape[:2]
    return _native.Pixels(array.ctypes.data, width, height, array.strides[0],
                          _FORMATS[array.ndim if array.ndim == 2 else array.shape[2]])


def _check_out(out, image):
    if not isinstance(out, numpy.ndarray):
        raise TypeError("out must be a numpy.ndarray, not %s" % type(out).__name__)
    if out.dtype != numpy.uint8 or out.shape != image.shape:
        raise ValueError("out must be a uint8 array of the image's shape %s, not %s of %s"
                         % (tuple(image.shape), out.dtype, tuple(out.shape)))
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    if not _pixels_usable(out):
        raise ValueError("out must have packed pixels in rows (RGBA: 4-byte aligned), as "
                         "numpy.empty gives them; this one is laid out otherwise")


def _check_map(levels, what):
    if not isinstance(levels, numpy.ndarray):
        raise TypeError(
            "%s must be a numpy.ndarray of float32 of shape (h, w), not %s"
            % (what, type(levels).__name__)
        )
    if levels.dtype != numpy.float32:
        raise TypeError("%s must have dtype float32, not %s" % (what, levels.dtype))
    if levels.ndim != 2:
        raise ValueError("%s must have shape (h, w), not %s" % (what, tuple(levels.shape)))
    if levels.shape[0] == 0 or levels.shape[1] == 0:
        raise ValueError(
            "%s must have at least one element; its shape is %s" % (what, levels.shape)
        )
    if levels.shape[0] > _MAX_EXTENT or levels.shape[1] > _MAX_EXTENT:
        raise ValueError("%s is too large: each side must be below 2^32 elements" % what)


def _rows_usable(array, item):
    """Whether the runtime can use the array where it is: items of `item`
    bytes packed along each row, rows a whole number of items apart at
    least a row long, and the start 4-byte aligned."""
    stride = array.strides[0]
    return (
        array.strides[1] == item
        and (array.ndim == 2 or array.strides[2] == 1)
        and stride >= item * array.shape[1]
        and stride % 4 == 0
        and array.ctypes.data % 4 == 0
    )


# --- handles -------------------------------------------------------------------


class _Released:
    """A handle released when its block ends."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


class _Handle(_Released):
    """A kx_image or kx_map handle over a numpy array (not copied), released
    when the block ends; the array must outlive every use of it."""

    def __init__(self, array, kind):
        self.array = array
        self.kind = kind
        self.value = ctypes.c_void_p()
        height, width = array.shape[:2]
        wrap = lib.kxImageWrap if kind == "image" else lib.kxMapWrap
        _native.check(
            wrap(array.ctypes.data, width, height, array.strides[0], ctypes.byref(self.value))
        )

    def release(self):
        if self.value:
            (lib.kxImageRelease if self.kind == "image" else lib.kxMapRelease)(self.value)
            self.value = ctypes.c_void_p()


class _Owned(_Released):
    """A map the runtime allocated, released when the block ends."""

    def __init__(self):
        self.value = ctypes.c_void_p()

    def array(self):
        """The map's elements, copied into a float32 array."""
        height, width = lib.kxMapHeight(self.value), lib.kxMapWidth(self.value)
        row = lib.kxMapStride(self.value) // 4
        pointer = ctypes.cast(lib.kxMapData(self.value), ctypes.POINTER(ctypes.c_float))
        return numpy.ctypeslib.as_array(pointer, shape=(height, row))[:, :width].copy()

    def release(self):
        if self.value:
            lib.kxMapRelease(self.value)
            self.value = ctypes.c_void_p()


def _map_settings(scale, blocks, low_percent=None, high_percent=None, max_gain=None):
    settings = _native.MapSettings()
    lib.kxMapSettingsDefault(ctypes.byref(settings))
    if scale is not None:
        settings.scale = _real(scale, "map_scale")
    if blocks is not None:
        settings.blocks = _whole(blocks, "map_blocks", 0, 2**32 - 1)
    if low_percent is not None:
        settings.lowPercent = _real(low_percent, "low_percent")
    if high_percent is not None:
        settings.highPercent = _real(high_percent, "high_percent")
    if max_gain is not None:
        settings.maxGain = _real(max_gain, "max_gain")
    return settings


def _build_pixels(pixels, settings, threads, upper, lower):
    x_mult, y_mult = ctypes.c_float(), ctypes.c_float()
    _native.check(
        lib.kxBuildLevelMapsPixels(
            ctypes.byref(pixels),
            ctypes.byref(settings),
            threads,
            ctypes.byref(upper.value),
            ctypes.byref(lower.value),
            ctypes.byref(x_mult),
            ctypes.byref(y_mult),
        )
    )
    return x_mult.value, y_mult.value


def _renamed(old, new, value, given):
    """An old keyword's value for its new name, with a DeprecationWarning."""
    if value is None:
        return given
    if given is not None:
        raise TypeError("give %s or its old name %s, not both" % (new, old))
    warnings.warn("level_maps(%s=) is now named %s=, as in apply(); the old name will go"
                  % (old, new), DeprecationWarning, stacklevel=3)
    return value


def level_maps(image: ImageLike, map_scale: Optional[float] = None,
               map_blocks: Optional[int] = None, low_percent: Optional[float] = None,
               high_percent: Optional[float] = None, max_gain: Optional[float] = None,
               threads: int = 0, *, scale: Optional[float] = None,
               blocks: Optional[int] = None) -> Tuple[MapArray, MapArray, float, float]:
    """The level maps `kelto apply` builds from the image (`kelto maps`):
    returns (upper, lower, x_mult, y_mult), the maps as float32 arrays of
    shape (map height, map width) on the 0-255 scale and the multipliers that
    put every pixel inside them. map_scale and map_blocks are the tool's
    --map-scale and --map-blocks, as for apply (scale= and blocks=, their old
    names, still work with a DeprecationWarning); threads 0 uses one per core.
    A gray image's maps are those of its RGB with three equal channels."""
    map_scale = _renamed("scale", "map_scale", scale, map_scale)
    map_blocks = _renamed("blocks", "map_blocks", blocks, map_blocks)
    array = _usable(_as_array(image))
    settings = _map_settings(map_scale, map_blocks, low_percent, high_percent, max_gain)
    threads = _threads(threads)
    with _Owned() as upper, _Owned() as lower:
        x_mult, y_mult = _build_pixels(_pixels(array), settings, threads, upper, lower)
        return upper.array(), lower.array(), x_mult, y_mult


def _rgba(array):
    """An image as an (h, w, 4) array the runtime can wrap: itself where it
    can, else widened by numpy (gray as three equal channels, alpha 255)."""
    if _channels(array) == 4 and _pixels_usable(array):
        return array
    rgba = numpy.empty(array.shape[:2] + (4,), numpy.uint8)
    rgba[..., :3] = array[..., None] if array.ndim == 2 else array[..., :3]
    rgba[..., 3] = array[..., 3] if _channels(array) == 4 else 255
    return rgba


def look_figures(before, after):
    """The look figures of `after` against `before` (images as for apply,
    of one size; kx/look.hpp defines them): a dict of
    chroma, shadow, clip, noise, detail and halo, None where the photograph
    has no pixel a figure looks at."""
    before = _rgba(_as_array(before, "before"))
    after = _rgba(_as_array(after, "after"))
    if before.shape[:2] != after.shape[:2]:
        raise ValueError("before and after must have the same size, not %s and %s"
                         % (before.shape[:2], after.shape[:2]))
    out = _native.LookFigures()
    with _Handle(before, "image") as b, _Handle(after, "image") as a:
        _native.check(lib.kxLookFigures(b.value, a.value, ctypes.byref(out)))
    return {name: None if value != value else value
            for name, value in ((n, getattr(out, n)) for n, _ in out._fields_)}


# --- the module ------------------------------------------------------------------


class Module:
    """A loaded compute module: a thin object over the C API.

        with kelto.Module.load() as module:     # libkx.kelto.so from kelto's modules
            module.bind("luminocityO", upper)   # float32 (h, w) arrays, not copied
            module.bind("luminocityU", lower)
            module.set("strength", 0.5)
            ...
            out = module.launch("kelto01", rgba) # (h, w, 4) uint8; out= to choose

    A bound array is used where it is: the module keeps a reference to it
    until it is rebound or the module is closed, so it must not be resized.
    A file can be loaded by one live Module at a time; kelto.apply uses
    default_module(). Calls from several threads take turns."""

    def __init__(self, path="libkx.kelto.so", folder=None):
        self._lock = threading.RLock()
        self._handle = ctypes.c_void_p()
        self._bound = {}
        folder = None if folder is None else _native.name(str(folder), "folder")
        try:
            _native.check(lib.kxModuleLoad(_native.name(str(path), "path"), folder,
                                           ctypes.byref(self._handle)))
        except Error as e:
            if _default is None or _default.closed or "already loaded" not in str(e):
                raise
            # Most often the live module is the one kelto.apply keeps.
            raise Error("%s (kelto.apply keeps the module it uses loaded: take that one, "
                        "kelto.default_module(), or close it first)" % e, e.code) from None

    @classmethod
    def load(cls, path="libkx.kelto.so", folder=None):
        """Loads a module: a path with a '/' as it is, a file name from
        `folder` (default: kelto's own modules)."""
        return cls(path, folder)

    def _live(self):
        if not self._handle:
            raise Error("this kelto.Module is closed; load the module again to use it",
                        _STATUS_DESTROYED)
        return self._handle

    @property
    def closed(self):
        return not self._handle

    def globals(self):
        """[(name, is_object)] in slot order."""
        with self._lock:
            handle = self._live()
            return [
                (_native.text(lib.kxModuleGlobalName(handle, slot)),
                 bool(lib.kxModuleGlobalIsObject(handle, slot)))
                for slot in range(lib.kxModuleGlobalCount(handle))
            ]

    def kernels(self):
        """[(name, signature)] in slot order."""
        with self._lock:
            handle = self._live()
            return [
                (_native.text(lib.kxModuleKernelName(handle, slot)),
                 lib.kxModuleKernelSignature(handle, slot))
                for slot in range(lib.kxModuleKernelCount(handle))
            ]

    def set(self, name, value):
        """Sets a float global (strength, saturation, xMult, yMult)."""
        with self._lock:
            _native.check(lib.kxModuleSetFloat(self._live(), _native.name(name, "name"),
                                               _real(value, name)))

    def get(self, name):
        with self._lock:
            value = ctypes.c_float()
            _native.check(lib.kxModuleGetFloat(self._live(), _native.name(name, "name"),
                                               ctypes.byref(value)))
            return value.value

    def bind(self, name, levels):
        """Binds an object global to a float32 (h, w) array (rows may be
        padded; used in place when they are packed), or unbinds it (None)."""
        key = _native.name(name, "name")
        with self._lock:
            handle = self._live()
            if levels is None:
                _native.check(lib.kxModuleBindMap(handle, key, None))
                self._bound.pop(name, None)
                return
            _check_map(levels, name)
            if not _rows_usable(levels, 4):
                levels = numpy.ascontiguousarray(levels)
            with _Handle(levels, "map") as wrapped:
                self._bind(key, wrapped.value)
            self._bound[name] = levels

    def _bind(self, key, map_handle):
        _native.check(lib.kxModuleBindMap(self._live(), key, map_handle))

    def launch(self, kernel: str, image: ImageLike, out: Optional[PixelArray] = None,
               threads: int = 0, max_span_width: int = 0) -> PixelArray:
        """Runs a kernel over an image (gray, RGB or RGBA uint8, as for
        apply) into out (a new array of its shape when None; may be the
        image itself) and returns out. A gray or RGB image runs as RGBA with
        alpha 255, converted span by span in the runtime's threads; an RGBA
        out gets the kernel's alpha (255). The image must have packed pixels
        in each row where the runtime can read it (numpy.ascontiguousarray
        gives them); out must have them too."""
        array = _as_array(image)
        if not _pixels_usable(array):
            raise ValueError("image must have packed pixels in rows (RGBA: 4-byte aligned); "
                             "pass numpy.ascontiguousarray(image)")
        if out is None:
            out = numpy.empty(array.shape, numpy.uint8)
        else:
            _check_out(out, array)
        threads = _threads(threads)
        max_span_width = _whole(max_span_width, "max_span_width", 0, _MAX_EXTENT)
        kernel = _native.name(kernel, "kernel")
        source, target = _pixels(array), _pixels(out)
        with self._lock:
            _native.check(lib.kxModuleLaunchPixels(self._live(), kernel, ctypes.byref(source),
                                                   ctypes.byref(target), threads,
                                                   max_span_width))
        return out

    def close(self):
        """Tears the module down (its destructor runs, bindings are dropped).
        Later calls raise kelto.Error; closing again does nothing."""
        with self._lock:
            if self._handle:
                lib.kxModuleFree(self._handle)
                self._handle = ctypes.c_void_p()
                self._bound.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None):
            self.close()


_default = None
_default_lock = threading.Lock()


def default_module():
    """The kelto module that apply uses when given none, loaded once."""
    global _default
    with _default_lock:
        if _default is None or _default.closed:
            _default = Module()
        return _default


def _preset(name):
    table = presets()
    if not isinstance(name, str) or name not in table:
        raise ValueError("preset must be one of %s, not %r" % (", ".join(table), name))
    return table[name]


# The tool's documented ranges (tool/options.hpp): a value outside is still
# applied as given, with a warning, as `kelto apply` does.
_DOCUMENTED_RANGES = {"strength": (0.0, 1.0), "saturation": (0.0, 2.0)}


def _warn_outside_ranges(**values):
    for name, value in values.items():
        low, high = _DOCUMENTED_RANGES[name]
        if value is not None and not low <= value <= high:
            warnings.warn("%s %g is outside the documented range %g to %g; it is applied as given"
                          % (name, value, low, high), stacklevel=3)


def apply(image: ImageLike, preset: str = "natural", kernel: Optional[str] = None,
          strength: Optional[float] = None, saturation: Optional[float] = None,
          upper: Optional[MapArray] = None, lower: Optional[MapArray] = None,
          x_mult: Optional[float] = None, y_mult: Optional[float] = None, threads: int = 0, *,
          map_scale: Optional[float] = None, map_blocks: Optional[int] = None,
          module: Optional[Module] = None, colour: Optional[float] = None,
          out: Optional[PixelArray] = None) -> PixelArray:
    """The kelto effect on an image: (h, w) gray, (h, w, 3) RGB or (h, w, 4)
    RGBA uint8 pixels as a numpy array, a PIL image, a memoryview or
    anything else with the array interface or the buffer protocol. Returns
    a numpy array of the same shape (out, when given: a uint8 array of that
    shape, which may be the image itself), with an RGBA input's alpha kept.

    The options are those of `kelto apply`: a preset (its kernel, strength
    and colour unless given), saturation (the kernel's own, exactly) or
    colour (a multiple of the saturation that keeps the picture's colours,
    as --colour), the level maps as float32 (h, w) arrays
    (both omitted: built from the image, with map_scale and map_blocks; one
    omitted: flat, 255 for upper and 0 for lower, at the size of the other),
    the multipliers (default: those that fit the maps), threads (0: one per
    core). module: a kelto.Module to launch on (default_module() if None);
    its maps are left unbound.
    The bytes are those `kelto apply` writes for the same pixels (a gray
    image: those of a gray PNG, the one channel the three of RGB share).
    Gray and RGB pixels are widened to RGBA and narrowed back inside the
    runtime's threads, never copied whole."""
    array = _usable(_as_array(image))
    look = _preset(preset)
    kernel = look["kernel"] if kernel is None else kernel
    if not isinstance(kernel, str):
        raise TypeError("kernel must be a str, not %s" % type(kernel).__name__)
    strength = look["strength"] if strength is None else _real(strength, "strength")
    # None: the preset's multiple of the maps' neutral saturation, once the
    # maps are known; a given saturation is the kernel's, exactly.
    saturation = None if saturation is None else _real(saturation, "saturation")
    # colour: the multiple of the neutral saturation, as --colour.
    multiple = look["colour"] if colour is None else ctypes.c_float(_real(colour, "colour")).value
    if saturation is not None and colour is not None:
        raise ValueError("give saturation (the kernel's own value) or colour (a multiple of the "
                         "photograph's neutral one), not both")
    _warn_outside_ranges(strength=strength, saturation=saturation)
    threads = _threads(threads)
    x_mult = None if x_mult is None else _real(x_mult, "x_mult")
    y_mult = None if y_mult is None else _real(y_mult, "y_mult")
    maps = {}
    for levels, what in ((upper, "upper"), (lower, "lower")):
        if levels is not None:
            _check_map(levels, what)
            maps[what] = levels if _rows_usable(levels, 4) else numpy.ascontiguousarray(levels)
    settings = _map_settings(map_scale, map_blocks)
    if module is not None and not isinstance(module, Module):
        raise TypeError("module must be a kelto.Module, not %s" % type(module).__name__)
    if out is None:
        out = numpy.empty(array.shape, numpy.uint8)
    else:
        _check_out(out, array)
    # The kernel writes alpha 255: an RGBA input's alpha is put back after,
    # kept aside first when out is the input itself.
    alpha = None
    if _channels(array) == 4:
        alpha = array[..., 3].copy() if numpy.shares_memory(array, out) else array[..., 3]

    height, width = array.shape[:2]
    source, target = _pixels(array), _pixels(out)
    with _Owned() as built_upper, _Owned() as built_lower:
        if not maps:
            fit_x, fit_y = _build_pixels(source, settings, threads, built_upper, built_lower)
            handles = [built_upper, built_lower]
        else:
            some = maps.get("upper", maps.get("lower"))
            if "upper" not in maps:
                maps["upper"] = numpy.full(some.shape, _FLAT_UPPER, numpy.float32)
            if "lower" not in maps:
                maps["lower"] = numpy.full(some.shape, _FLAT_LOWER, numpy.float32)
            # Both maps are sampled at the same position: the scales fit the
            # smaller extent of the two.
            map_height = min(maps["upper"].shape[0], maps["lower"].shape[0])
            map_width = min(maps["upper"].shape[1], maps["lower"].shape[1])
            fit_x = lib.kxCoveringMult(width, min(map_width, width))
            fit_y = lib.kxCoveringMult(height, min(map_height, height))
            handles = [_Handle(maps["upper"], "map"), _Handle(maps["lower"], "map")]
        try:
            if saturation is None:
                neutral = ctypes.c_float()
                _native.check(lib.kxNeutralSaturation(handles[0].value, handles[1].value,
                                                      kernel.encode("utf-8"), strength,
                                                      ctypes.byref(neutral)))
                # The float product, as the tool computes it.
                saturation = ctypes.c_float(multiple * neutral.value).value
            target_module = module if module is not None else default_module()
            with target_module._lock:
                target_module.set("strength", strength)
                target_module.set("saturation", saturation)
                target_module.set("xMult", fit_x if x_mult is None else x_mult)
                target_module.set("yMult", fit_y if y_mult is None else y_mult)
                target_module._bind(b"luminocityO", handles[0].value)
                target_module._bind(b"luminocityU", handles[1].value)
                try:
                    _native.check(lib.kxModuleLaunchPixels(
                        target_module._live(), kernel.encode("utf-8"), ctypes.byref(source),
                        ctypes.byref(target), threads, 0))
                finally:
                    target_module._bind(b"luminocityO", None)
                    target_module._bind(b"luminocityU", None)
                    target_module._bound.pop("luminocityO", None)
                    target_module._bound.pop("luminocityU", None)
        finally:
            for handle in handles:
                handle.release()
    if alpha is not None:
        out[..., 3] = alpha
    return out


# --- files ---------------------------------------------------------------------


@dataclasses.dataclass
class Metadata:
    """What kelto.read gives beside the pixels, and kelto.write writes: a
    plain object.

    icc: the ICC profile's bytes (b"" when none).
    exif: the EXIF block from its TIFF header on (b"" when none), as the file
        had it but for its orientation, 1 when the pixels were turned upright.
    xmp: the XMP packet's text (str; "" when none).
    orientation: the file's EXIF orientation, 1 to 8 (1: upright); kelto.read
        has turned the pixels upright already, and kelto.write does not read it.
    """

    icc: bytes = b""
    exif: bytes = b""
    xmp: str = ""
    orientation: int = 1


def _path(value, what):
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %s"
                        % (what, type(value).__name__))
    return os.fspath(value)


def _tell(lines):
    for line in lines:
        warnings.warn(line, UserWarning, stacklevel=3)


def _option_words(options):
    """`kelto apply` options from keywords: map_scale=0.25 is --map-scale
    0.25, strip=True is --strip, False and None leave an option out."""
    words = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            words.append(flag)
        elif isinstance(value, (str, int, float, os.PathLike)) and not isinstance(value, bool):
            words += [flag, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
        else:
            raise TypeError("option %s must be a str, a number, a path or True, not %s"
                            % (name, type(value).__name__))
    return words


def apply_file(input: Union[str, os.PathLike], output: Union[str, os.PathLike],
               **options: Any) -> None:
    """`kelto apply INPUT OUTPUT` with the tool's options as keywords
    (preset="strong", quality=90, map_scale=0.25, strip=True, opaque=True,
    upper="u.pfm", ...: each --name-with-dashes, True for a flag): the tool's
    own pipeline, so its formats, metadata, orientation and streaming, and
    the very bytes `kelto apply` writes. The tool's warnings become Python
    warnings (UserWarning); a failure raises kelto.Error with its sentence.
    The output is whole or absent. The GIL is released while it runs."""
    from . import _files

    words = _option_words(options) + ["--", _path(input, "input"), _path(output, "output")]
    # The tool loads the module itself, and a module file is loaded once in a
    # process: the module kelto.apply keeps is closed first (apply loads it
    # again when it next runs), and apply waits until the file is written.
    with _default_lock:
        if _default is not None and not _default.closed:
            _default.close()
        try:
            lines = _files.apply_file(words)
        except _files.FilesError as error:
            message = str(error)
            if "already loaded by a live module" in message:
                message += (" (kelto.apply_file loads the module itself: close the kelto.Module "
                            "of yours that holds it first)")
            raise Error(message) from None
    _tell(lines)


def read(path: Union[str, os.PathLike]) -> Tuple[PixelArray, Metadata]:
    """Reads a photograph as the tool does (PNG, JPEG, PAM, PPM, PGM, PBM):
    returns (pixels, metadata), the pixels turned upright by the EXIF
    orientation as a uint8 array of shape (h, w) for a gray file, (h, w, 3)
    for RGB, (h, w, 4) where the file has alpha (gray with alpha as RGBA),
    and a kelto.Metadata. 16-bit samples come as the nearest 8-bit value.
    A failure raises kelto.Error with the tool's sentence."""
    from . import _files

    try:
        pixels, width, height, channels, icc, exif, xmp, orientation = _files.read(
            _path(path, "path"))
    except _files.FilesError as error:
        raise Error(str(error)) from None
    shape = (height, width) if channels == 1 else (height, width, channels)
    array = numpy.frombuffer(pixels, numpy.uint8).reshape(shape).copy()
    return array, Metadata(icc, exif, xmp.decode("utf-8", "surrogateescape"), orientation)


def write(path: Union[str, os.PathLike], image: ImageLike, metadata: Optional[Metadata] = None,
          *, quality: Optional[int] = None) -> None:
    """Writes an image (as for apply: gray, RGB or RGBA uint8) to path, in
    the format its extension names (.png, .jpg or .jpeg, .pam, .ppm), as the
    tool writes it: whole or not at all, gray as a gray PNG or JPEG, alpha
    kept where the format holds it, and metadata's ICC profile, EXIF and XMP
    byte for byte (its orientation is not read: the pixels are written as
    they are). quality: JPEG quality 1 to 100 (default 92). What the format
    cannot hold is told in a warning; a failure raises kelto.Error."""
    from . import _files

    array = _as_array(image)
    if not _pixels_usable(array) or _channels(array) == 4 and array.ctypes.data % 4:
        array = numpy.ascontiguousarray(array)
    if metadata is not None and not isinstance(metadata, Metadata):
        raise TypeError("metadata must be a kelto.Metadata, not %s" % type(metadata).__name__)
    metadata = metadata or Metadata()
    if not isinstance(metadata.icc, bytes) or not isinstance(metadata.exif, bytes):
        raise TypeError("metadata.icc and metadata.exif must be bytes")
    if not isinstance(metadata.xmp, str):
        raise TypeError("metadata.xmp must be a str, not %s" % type(metadata.xmp).__name__)
    quality = 0 if quality is None else _whole(quality, "quality", 1, 100)
    height, width = array.shape[:2]
    try:
        lines = _files.write(_path(path, "path"), array.ctypes.data, width, height,
                             array.strides[0], _channels(array), metadata.icc, metadata.exif,
                             metadata.xmp.encode("utf-8", "surrogateescape"), quality)
    except _files.FilesError as error:
        raise Error(str(error)) from None
    _tell(lines)
