"""ctypes binding of libKeltoFiles (kelto/files.h): photographs read and
written with their metadata, `kelto apply` on a file, and `kelto apply` on
files handed over one at a time, in a session that keeps the module loaded."""

import ctypes
import os
import threading

from . import _native

_lib = None
_lock = threading.Lock()


class FilesError(Exception):
    """A failure of the tool's file pipeline, with the tool's own message."""


class FilesMetadata(ctypes.Structure):
    _fields_ = [
        ("icc", ctypes.c_char_p),
        ("iccSize", ctypes.c_size_t),
        ("exif", ctypes.c_char_p),
        ("exifSize", ctypes.c_size_t),
        ("xmp", ctypes.c_char_p),
        ("xmpSize", ctypes.c_size_t),
    ]


def _library():
    global _lib
    with _lock:
        if _lib is None:
            # Beside the runtime, whose folder it shares in every layout.
            folder = os.path.dirname(_native._library_path())
            lib = ctypes.CDLL(os.path.join(folder, "libKeltoFiles.so"))
            words = ctypes.POINTER(ctypes.c_char_p)
            handle = ctypes.c_void_p
            lib.keltoFilesPlan.argtypes = [ctypes.c_int, words, ctypes.POINTER(handle)]
            lib.keltoFilesPlanCount.argtypes = [handle]
            lib.keltoFilesPlanCount.restype = ctypes.c_ulong
            for name in ("keltoFilesPlanInput", "keltoFilesPlanOutput"):
                getattr(lib, name).argtypes = [handle, ctypes.c_ulong]
                getattr(lib, name).restype = ctypes.c_char_p
            lib.keltoFilesPlanWord.argtypes = [handle, ctypes.c_ulong]
            lib.keltoFilesPlanWord.restype = ctypes.c_ulong
            lib.keltoFilesPlanOptions.argtypes = [handle]
            lib.keltoFilesPlanOptions.restype = ctypes.c_char_p
            lib.keltoFilesPlanFree.argtypes = [handle]
            lib.keltoFilesOpen.argtypes = [ctypes.c_int, words, ctypes.POINTER(handle)]
            lib.keltoFilesApply.argtypes = [handle, ctypes.c_char_p, ctypes.c_char_p]
            lib.keltoFilesClose.argtypes = [handle]
            lib.keltoFilesLastError.restype = ctypes.c_char_p
            lib.keltoFilesLastWarnings.restype = ctypes.c_char_p
            lib.keltoFilesApplyFile.argtypes = [ctypes.c_int, words]
            picture = ctypes.c_void_p
            lib.keltoFilesRead.argtypes = [ctypes.c_char_p, ctypes.POINTER(picture)]
            for name in ("keltoPictureWidth", "keltoPictureHeight", "keltoPictureChannels"):
                getattr(lib, name).argtypes = [picture]
                getattr(lib, name).restype = ctypes.c_uint32
            lib.keltoPicturePixels.argtypes = [picture]
            lib.keltoPicturePixels.restype = ctypes.c_void_p
            lib.keltoPictureOrientation.argtypes = [picture]
            for name in ("keltoPictureIcc", "keltoPictureExif", "keltoPictureXmp"):
                getattr(lib, name).argtypes = [picture, ctypes.POINTER(ctypes.c_size_t)]
                getattr(lib, name).restype = ctypes.c_void_p
            lib.keltoPictureFree.argtypes = [picture]
            lib.keltoFilesWrite.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32,
                                            ctypes.c_uint32, ctypes.c_size_t, ctypes.c_uint32,
                                            ctypes.POINTER(FilesMetadata), ctypes.c_int]
            _lib = lib
        return _lib


def _words(words):
    encoded = [os.fsencode(w) for w in words]
    return len(encoded), (ctypes.c_char_p * (len(encoded) + 1))(*encoded, None)


def _check(lib, status):
    if status != 0:
        raise FilesError(lib.keltoFilesLastError().decode("utf-8", "replace"))


def plan(words, with_options=False):
    """The files of a batch as `kelto apply WORDS` reads them: a list of
    (input, output, index of the word that named the input). with_options:
    (that list, the text of what decides the output bytes, resolved)."""
    lib = _library()
    count, array = _words(words)
    handle = ctypes.c_void_p()
    _check(lib, lib.keltoFilesPlan(count, array, ctypes.byref(handle)))
    try:
        files = [
            (
                os.fsdecode(lib.keltoFilesPlanInput(handle, i)),
                os.fsdecode(lib.keltoFilesPlanOutput(handle, i)),
                lib.keltoFilesPlanWord(handle, i),
            )
            for i in range(lib.keltoFilesPlanCount(handle))
        ]
        if with_options:
            return files, os.fsdecode(lib.keltoFilesPlanOptions(handle))
        return files
    finally:
        lib.keltoFilesPlanFree(handle)


class Session:
    """A loaded module and the batch's options; apply() writes one file
    exactly as `kelto apply` does. The GIL is released while it works."""

    _handle = None

    def __init__(self, words):
        self._lib = _library()
        count, array = _words(words)
        handle = ctypes.c_void_p()
        _check(self._lib, self._lib.keltoFilesOpen(count, array, ctypes.byref(handle)))
        self._handle = handle

    def apply(self, input_path, output_path):
        if self._handle is None:
            raise FilesError("the session is closed.")
        _check(
            self._lib,
            self._lib.keltoFilesApply(
                self._handle, os.fsencode(input_path), os.fsencode(output_path)
            ),
        )

    def close(self):
        if self._handle is not None:
            self._lib.keltoFilesClose(self._handle)
            self._handle = None

    def __del__(self):
        self.close()


def warnings_of(lib):
    """The last call's warnings, one sentence a line."""
    text = lib.keltoFilesLastWarnings().decode("utf-8", "replace")
    return [line for line in text.split("\n") if line]


def apply_file(words):
    """`kelto apply WORDS`; returns its warnings."""
    lib = _library()
    count, array = _words(words)
    _check(lib, lib.keltoFilesApplyFile(count, array))
    return warnings_of(lib)


def read(path):
    """(pixels bytes, width, height, channels, icc, exif, xmp, orientation)."""
    lib = _library()
    handle = ctypes.c_void_p()
    _check(lib, lib.keltoFilesRead(os.fsencode(path), ctypes.byref(handle)))
    try:
        width = lib.keltoPictureWidth(handle)
        height = lib.keltoPictureHeight(handle)
        channels = lib.keltoPictureChannels(handle)
        pixels = ctypes.string_at(lib.keltoPicturePixels(handle), width * height * channels)
        items = []
        for name in ("keltoPictureIcc", "keltoPictureExif", "keltoPictureXmp"):
            size = ctypes.c_size_t()
            data = getattr(lib, name)(handle, ctypes.byref(size))
            items.append(ctypes.string_at(data, size.value) if size.value else b"")
        return (pixels, width, height, channels, items[0], items[1], items[2],
                lib.keltoPictureOrientation(handle))
    finally:
        lib.keltoPictureFree(handle)


def write(path, address, width, height, stride, channels, icc, exif, xmp, quality):
    """Writes the pixels at address; returns the warnings."""
    lib = _library()
    metadata = FilesMetadata(icc or None, len(icc or b""), exif or None, len(exif or b""),
                             xmp or None, len(xmp or b""))
    _check(lib, lib.keltoFilesWrite(os.fsencode(path), address, width, height, stride, channels,
                                    ctypes.byref(metadata), quality))
    return warnings_of(lib)
