"""ctypes binding of libKeltoFiles: `kelto apply` on files handed over one
at a time, in a session that keeps the module loaded."""

import ctypes
import os
import threading

from . import _native

_lib = None
_lock = threading.Lock()


class FilesError(Exception):
    """A failure of the tool's file pipeline, with the tool's own message."""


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
