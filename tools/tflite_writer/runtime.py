"""Runs .tflite files on the shipped TensorFlow Lite C runtime through ctypes, for checks and export
tests. The library is third_party/tflite/lib/libtensorflowlite_c.so, or TIRNAVEL_TFLITE_LIB."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

import numpy as np

# TfLiteType of the C API (differs from the schema's TensorType numbering).
_C_TYPES = {1: np.float32, 2: np.int32, 3: np.uint8, 4: np.int64, 6: np.bool_, 7: np.int16, 9: np.int8,
            10: np.float16}


class RuntimeError_(RuntimeError):
    """A failure of the runtime, with the messages it reported."""


def default_library() -> Path:
    env = os.environ.get("TIRNAVEL_TFLITE_LIB")
    if env:
        return Path(env)
    return Path(__file__).resolve().parents[2] / "third_party" / "tflite" / "lib" / "libtensorflowlite_c.so"


_REPORTER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)


class _QuantParams(ctypes.Structure):
    _fields_ = [("scale", ctypes.c_float), ("zero_point", ctypes.c_int32)]


class Runtime:
    def __init__(self, library: str | os.PathLike | None = None):
        self.path = Path(library) if library else default_library()
        lib = ctypes.CDLL(str(self.path))
        vp, sz, i32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32
        sigs = {
            "TfLiteVersion": (ctypes.c_char_p, []),
            "TfLiteModelCreate": (vp, [vp, sz]),
            "TfLiteModelDelete": (None, [vp]),
            "TfLiteInterpreterOptionsCreate": (vp, []),
            "TfLiteInterpreterOptionsDelete": (None, [vp]),
            "TfLiteInterpreterOptionsSetNumThreads": (None, [vp, i32]),
            "TfLiteInterpreterOptionsSetErrorReporter": (None, [vp, _REPORTER, vp]),
            "TfLiteInterpreterCreate": (vp, [vp, vp]),
            "TfLiteInterpreterDelete": (None, [vp]),
            "TfLiteInterpreterGetInputTensorCount": (i32, [vp]),
            "TfLiteInterpreterGetInputTensor": (vp, [vp, i32]),
            "TfLiteInterpreterAllocateTensors": (ctypes.c_int, [vp]),
            "TfLiteInterpreterInvoke": (ctypes.c_int, [vp]),
            "TfLiteInterpreterGetOutputTensorCount": (i32, [vp]),
            "TfLiteInterpreterGetOutputTensor": (vp, [vp, i32]),
            "TfLiteTensorType": (ctypes.c_int, [vp]),
            "TfLiteTensorNumDims": (i32, [vp]),
            "TfLiteTensorDim": (i32, [vp, i32]),
            "TfLiteTensorByteSize": (sz, [vp]),
            "TfLiteTensorData": (vp, [vp]),
            "TfLiteTensorName": (ctypes.c_char_p, [vp]),
            "TfLiteTensorQuantizationParams": (_QuantParams, [vp]),
            "TfLiteTensorCopyFromBuffer": (ctypes.c_int, [vp, vp, sz]),
        }
        for fn, (res, args) in sigs.items():
            f = getattr(lib, fn)
            f.restype = res
            f.argtypes = args
        self.lib = lib
        libc = ctypes.CDLL(None)
        self._vsnprintf = libc.vsnprintf
        self._vsnprintf.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p]

    def version(self) -> str:
        return self.lib.TfLiteVersion().decode()

    def interpreter(self, model: bytes | str | os.PathLike, threads: int = 1) -> "Interpreter":
        data = model if isinstance(model, (bytes, bytearray)) else Path(model).read_bytes()
        return Interpreter(self, bytes(data), threads)

    def run(self, model, inputs, threads: int = 1) -> list[np.ndarray]:
        """Loads, allocates, fills the inputs, invokes once and returns copies of all outputs."""
        with self.interpreter(model, threads) as it:
            return it.run(*inputs)


class TensorInfo:
    def __init__(self, name, dtype, shape, byte_size, scale, zero_point):
        self.name, self.dtype, self.shape, self.byte_size = name, dtype, shape, byte_size
        self.scale, self.zero_point = scale, zero_point

    def __repr__(self):
        return f"TensorInfo({self.name!r}, {np.dtype(self.dtype).name}, {self.shape})"


class Interpreter:
    def __init__(self, runtime: Runtime, data: bytes, threads: int):
        self.rt, self.lib = runtime, runtime.lib
        self.errors: list[str] = []
        # The runtime keeps pointers into the model bytes and calls the reporter until deletion.
        self._data = ctypes.create_string_buffer(data, len(data))
        self._reporter = _REPORTER(self._report)
        self.model = self.lib.TfLiteModelCreate(self._data, len(data))
        self.interp = None
        if not self.model:
            raise RuntimeError_("Failed to load the given model.")
        opts = self.lib.TfLiteInterpreterOptionsCreate()
        self.lib.TfLiteInterpreterOptionsSetNumThreads(opts, threads)
        self.lib.TfLiteInterpreterOptionsSetErrorReporter(opts, self._reporter, None)
        self.interp = self.lib.TfLiteInterpreterCreate(self.model, opts)
        self.lib.TfLiteInterpreterOptionsDelete(opts)
        if not self.interp:
            self.close()
            raise RuntimeError_("Failed to create the interpreter. " + " ".join(self.errors))
        if self.lib.TfLiteInterpreterAllocateTensors(self.interp) != 0:
            msg = " ".join(self.errors)
            self.close()
            raise RuntimeError_("Failed to allocate tensors. " + msg)

    def _report(self, _user, fmt, va_list):
        buf = ctypes.create_string_buffer(1024)
        self.rt._vsnprintf(buf, len(buf), fmt, va_list)
        self.errors.append(buf.value.decode(errors="replace"))

    def close(self):
        if self.interp:
            self.lib.TfLiteInterpreterDelete(self.interp)
            self.interp = None
        if self.model:
            self.lib.TfLiteModelDelete(self.model)
            self.model = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _info(self, t) -> TensorInfo:
        code = self.lib.TfLiteTensorType(t)
        shape = tuple(self.lib.TfLiteTensorDim(t, d) for d in range(self.lib.TfLiteTensorNumDims(t)))
        q = self.lib.TfLiteTensorQuantizationParams(t)
        return TensorInfo(self.lib.TfLiteTensorName(t).decode(), _C_TYPES.get(code), shape,
                          self.lib.TfLiteTensorByteSize(t), q.scale, q.zero_point)

    def inputs(self) -> list[TensorInfo]:
        return [self._info(self.lib.TfLiteInterpreterGetInputTensor(self.interp, i))
                for i in range(self.lib.TfLiteInterpreterGetInputTensorCount(self.interp))]

    def outputs(self) -> list[TensorInfo]:
        return [self._info(self.lib.TfLiteInterpreterGetOutputTensor(self.interp, i))
                for i in range(self.lib.TfLiteInterpreterGetOutputTensorCount(self.interp))]

    def run(self, *arrays) -> list[np.ndarray]:
        infos = self.inputs()
        if len(arrays) != len(infos):
            raise ValueError(f"the model takes {len(infos)} inputs, {len(arrays)} given")
        for i, (arr, info) in enumerate(zip(arrays, infos)):
            a = np.ascontiguousarray(np.asarray(arr, dtype=info.dtype))
            if a.nbytes != info.byte_size:
                raise ValueError(f"input {i} needs {info.byte_size} bytes, {a.nbytes} given")
            t = self.lib.TfLiteInterpreterGetInputTensor(self.interp, i)
            if self.lib.TfLiteTensorCopyFromBuffer(t, a.ctypes.data, a.nbytes) != 0:
                raise RuntimeError_("Failed to copy data to input tensor.")
        if self.lib.TfLiteInterpreterInvoke(self.interp) != 0:
            raise RuntimeError_("Invoke failed. " + " ".join(self.errors))
        results = []
        for i, info in enumerate(self.outputs()):
            t = self.lib.TfLiteInterpreterGetOutputTensor(self.interp, i)
            ptr = self.lib.TfLiteTensorData(t)
            raw = ctypes.string_at(ptr, info.byte_size) if ptr and info.byte_size else b""
            results.append(np.frombuffer(raw, dtype=info.dtype).reshape(info.shape).copy())
        return results
