"""The C API of libKXSupport through ctypes: the library, its prototypes and
the check that turns a failed status into kelto.Error.

ctypes releases the GIL around every foreign call, so a map build or a
launch runs while other Python threads go on."""

import ctypes
import os

try:
    from . import _paths
except ImportError:
    # The source folder lacks the file the build writes beside the package.
    raise ImportError(
        "kelto is imported from %s, the package's source, which does not know where the "
        "runtime library is: use the built package (PYTHONPATH=<build folder>/python) or an "
        "installed one" % os.path.dirname(os.path.abspath(__file__))
    ) from None


class Error(RuntimeError):
    """A failure the runtime reported; the message is the runtime's own and
    `code` its status (a kx_status value)."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class MapSettings(ctypes.Structure):
    _fields_ = [
        ("scale", ctypes.c_float),
        ("blocks", ctypes.c_uint32),
        ("lowPercent", ctypes.c_float),
        ("highPercent", ctypes.c_float),
        ("maxGain", ctypes.c_float),
    ]


class Pixels(ctypes.Structure):
    """kx_pixels: 8-bit pixels in the caller's memory, 1 (gray), 3 (RGB) or
    4 (RGBA) bytes a pixel."""

    _fields_ = [
        ("data", ctypes.c_void_p),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("strideBytes", ctypes.c_size_t),
        ("format", ctypes.c_int),
    ]


class Preset(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("kernel", ctypes.c_char_p),
        ("strength", ctypes.c_float),
        ("colour", ctypes.c_float),
        ("description", ctypes.c_char_p),
    ]


class LookFigures(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in ("chroma", "shadow", "clip", "noise", "detail", "halo")]


def _library_path():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _paths.LIBRARY))


def _load():
    path = _library_path()
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            "kelto cannot load its runtime library %s (%s); reinstall kelto, or "
            "build it (scripts/build.sh) when using the build tree" % (path, error)
        ) from None


lib = _load()

_status = ctypes.c_int
_p = ctypes.c_void_p
_u32 = ctypes.c_uint32
_size = ctypes.c_size_t
_float = ctypes.c_float


def _declare(name, result, *arguments):
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_declare("kxLastError", ctypes.c_char_p)
_declare("kxMapCreate", _status, _u32, _u32, _size, ctypes.POINTER(_p))
_declare("kxMapWrap", _status, _p, _u32, _u32, _size, ctypes.POINTER(_p))
_declare("kxMapData", _p, _p)
_declare("kxMapStride", _size, _p)
_declare("kxMapWidth", _u32, _p)
_declare("kxMapHeight", _u32, _p)
_declare("kxMapRelease", None, _p)
_declare("kxImageWrap", _status, _p, _u32, _u32, _size, ctypes.POINTER(_p))
_declare("kxImageRelease", None, _p)
_declare("kxMapSettingsDefault", None, ctypes.POINTER(MapSettings))
_declare(
    "kxBuildLevelMaps",
    _status,
    _p,
    ctypes.POINTER(MapSettings),
    ctypes.c_uint,
    ctypes.POINTER(_p),
    ctypes.POINTER(_p),
    ctypes.POINTER(_float),
    ctypes.POINTER(_float),
)
_declare(
    "kxBuildLevelMapsPixels",
    _status,
    ctypes.POINTER(Pixels),
    ctypes.POINTER(MapSettings),
    ctypes.c_uint,
    ctypes.POINTER(_p),
    ctypes.POINTER(_p),
    ctypes.POINTER(_float),
    ctypes.POINTER(_float),
)
_declare("kxModuleLaunchPixels", _status, _p, ctypes.c_char_p, ctypes.POINTER(Pixels),
         ctypes.POINTER(Pixels), ctypes.c_uint, _u32)
_declare("kxCoveringMult", _float, _u32, _u32)
_declare("kxNeutralSaturation", _status, _p, _p, ctypes.c_char_p, _float, ctypes.POINTER(_float))
_declare("kxPreset", ctypes.POINTER(Preset), _u32)
_declare("kxLookFigures", _status, _p, _p, ctypes.POINTER(LookFigures))
_declare("kxModuleLoad", _status, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_p))
_declare("kxModuleFree", None, _p)
_declare("kxModuleSetFloat", _status, _p, ctypes.c_char_p, _float)
_declare("kxModuleGetFloat", _status, _p, ctypes.c_char_p, ctypes.POINTER(_float))
_declare("kxModuleBindMap", _status, _p, ctypes.c_char_p, _p)
_declare("kxModuleLaunch", _status, _p, ctypes.c_char_p, _p, _p, ctypes.c_uint, _u32)
_declare("kxModuleGlobalCount", _u32, _p)
_declare("kxModuleGlobalName", ctypes.c_char_p, _p, _u32)
_declare("kxModuleGlobalIsObject", ctypes.c_int, _p, _u32)
_declare("kxModuleKernelCount", _u32, _p)
_declare("kxModuleKernelName", ctypes.c_char_p, _p, _u32)
_declare("kxModuleKernelSignature", _u32, _p, _u32)
if hasattr(lib, "kxVersion"):
    _declare("kxVersion", ctypes.c_char_p)


def check(status):
    """Raises Error with the runtime's message for a failed status."""
    if status != 0:
        message = lib.kxLastError().decode("utf-8", "replace")
        raise Error(message, status)


def text(value):
    return value.decode("utf-8") if isinstance(value, bytes) else value


def name(value, what):
    """A str argument as the C API's bytes."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    return value.encode("utf-8")
