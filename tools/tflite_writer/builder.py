"""Builds .tflite files with the flatbuffers builder, without TensorFlow.

Every op method appends one operator, infers its output shape and returns the output tensor(s) as
TensorRef. Operators must be added in execution order (each input made before it is used).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Iterable, Sequence

import flatbuffers
import numpy as np
from flatbuffers import flexbuffers

from .schema import Activation, BuiltinOp, BuiltinOptions, Padding, TensorType

# Constant data is aligned to 16 bytes so the runtime can read it in place with vector loads.
_DATA_ALIGNMENT = 16

_NUMPY_TYPES = {
    TensorType.FLOAT32: np.float32,
    TensorType.FLOAT16: np.float16,
    TensorType.INT32: np.int32,
    TensorType.UINT8: np.uint8,
    TensorType.INT64: np.int64,
    TensorType.BOOL: np.bool_,
    TensorType.INT16: np.int16,
    TensorType.INT8: np.int8,
}

_TYPE_NAMES = {
    "float32": TensorType.FLOAT32, "float16": TensorType.FLOAT16, "int32": TensorType.INT32,
    "uint8": TensorType.UINT8, "int64": TensorType.INT64, "bool": TensorType.BOOL,
    "int16": TensorType.INT16, "int8": TensorType.INT8,
}

_ACTIVATIONS = {None: Activation.NONE, "NONE": Activation.NONE, "RELU": Activation.RELU,
                "RELU_N1_TO_1": Activation.RELU_N1_TO_1, "RELU6": Activation.RELU6,
                "TANH": Activation.TANH}


def tensor_type(dtype) -> int:
    """TensorType code of a TensorType int, a name ("float32") or a numpy dtype."""
    if isinstance(dtype, (int, np.integer)) and not isinstance(dtype, bool):
        if int(dtype) not in _NUMPY_TYPES:
            raise ValueError(f"unsupported tensor type code {dtype}")
        return int(dtype)
    if isinstance(dtype, str) and dtype.lower() in _TYPE_NAMES:
        return _TYPE_NAMES[dtype.lower()]
    try:
        npd = np.dtype(dtype)
    except TypeError as e:
        raise ValueError(f"unsupported tensor type {dtype!r}") from e
    for code, t in _NUMPY_TYPES.items():
        if np.dtype(t) == npd:
            return code
    raise ValueError(f"unsupported tensor type {dtype!r}")


def numpy_type(code: int):
    return _NUMPY_TYPES[code]


@dataclass(frozen=True)
class Quantization:
    """Affine quantisation: real = scale * (q - zero_point); per-axis when the lists are longer than 1."""
    scale: tuple
    zero_point: tuple
    dimension: int = 0

    @staticmethod
    def of(scale, zero_point=0, dimension: int = 0) -> "Quantization":
        s = tuple(float(v) for v in np.atleast_1d(scale))
        z = tuple(int(v) for v in np.atleast_1d(zero_point))
        if len(z) == 1 and len(s) > 1:
            z = z * len(s)
        if len(s) != len(z) or not s:
            raise ValueError("quantization needs as many zero points as scales")
        return Quantization(s, z, dimension)


@dataclass(frozen=True)
class TensorRef:
    index: int
    name: str
    shape: tuple
    dtype: int
    quantization: Quantization | None = None


@dataclass
class _Tensor:
    name: str
    shape: tuple
    dtype: int
    data: bytes | None
    quantization: Quantization | None


@dataclass
class _Operator:
    opcode: int | str          # builtin code, or the custom op's name
    version: int
    inputs: list
    outputs: list
    options_type: int = BuiltinOptions.NONE
    # (kind, slot, value) with kind one of "int32", "int8", "bool", "float32", "int32_vector"
    options: list = field(default_factory=list)
    custom_options: bytes | None = None


def _pair(v) -> tuple:
    if isinstance(v, (tuple, list)):
        if len(v) != 2:
            raise ValueError(f"expected one value or a pair, got {v!r}")
        return int(v[0]), int(v[1])
    return int(v), int(v)


def _padding(p) -> int:
    if isinstance(p, str):
        key = p.upper()
        if key not in ("SAME", "VALID"):
            raise ValueError(f"padding must be SAME or VALID, not {p!r}")
        return Padding.SAME if key == "SAME" else Padding.VALID
    if p not in (Padding.SAME, Padding.VALID):
        raise ValueError(f"unknown padding {p!r}")
    return int(p)


def _activation(a) -> int:
    if isinstance(a, int):
        return a
    key = a.upper() if isinstance(a, str) else a
    if key not in _ACTIVATIONS:
        raise ValueError(f"unknown activation {a!r}")
    return _ACTIVATIONS[key]


def _window_out(size: int, k: int, stride: int, dilation: int, padding: int) -> int:
    eff = (k - 1) * dilation + 1
    if padding == Padding.SAME:
        return (size + stride - 1) // stride
    out = (size - eff + stride) // stride
    if out <= 0:
        raise ValueError(f"window {eff} is larger than the input {size} with VALID padding")
    return out


class ModelBuilder:
    """Collects tensors and operators of one subgraph and serialises them as a .tflite file."""

    def __init__(self, description: str = "tirnavel tflite_writer"):
        self.description = description
        self._tensors: list[_Tensor] = []
        self._operators: list[_Operator] = []
        self._names: set[str] = set()

    # ---- tensors ---------------------------------------------------------------------------------

    def _unique(self, name: str | None, stem: str) -> str:
        base = name or f"{stem}_{len(self._tensors)}"
        candidate, n = base, 1
        while candidate in self._names:
            candidate = f"{base}_{n}"
            n += 1
        self._names.add(candidate)
        return candidate

    def _ref(self, index: int) -> TensorRef:
        t = self._tensors[index]
        return TensorRef(index, t.name, t.shape, t.dtype, t.quantization)

    def _resolve(self, t) -> TensorRef:
        if isinstance(t, TensorRef):
            index = t.index
        elif isinstance(t, (int, np.integer)):
            index = int(t)
        else:
            raise TypeError(f"expected a tensor, got {type(t).__name__}")
        if not 0 <= index < len(self._tensors):
            raise ValueError(f"no tensor with index {index}")
        return self._ref(index)

    def add_tensor(self, name: str | None, shape: Sequence[int], dtype=TensorType.FLOAT32, data=None,
                   quantization: Quantization | None = None) -> TensorRef:
        """A tensor; with data (numpy array or raw bytes) it is a constant stored in the file."""
        shape = tuple(int(d) for d in shape)
        if any(d < 0 for d in shape):
            raise ValueError(f"negative dimension in {shape}")
        code = tensor_type(dtype)
        raw = None
        if data is not None:
            if isinstance(data, (bytes, bytearray, memoryview)):
                raw = bytes(data)
                expected = math.prod(shape) * np.dtype(_NUMPY_TYPES[code]).itemsize
                if len(raw) != expected:
                    raise ValueError(f"{name}: {len(raw)} bytes given, shape {shape} needs {expected}")
            else:
                arr = np.asarray(data)
                if arr.size != math.prod(shape):
                    raise ValueError(f"{name}: {arr.size} values given, shape {shape} needs {math.prod(shape)}")
                raw = np.ascontiguousarray(arr.astype(_NUMPY_TYPES[code]).reshape(-1)).astype(
                    np.dtype(_NUMPY_TYPES[code]).newbyteorder("<")).tobytes()
        self._tensors.append(_Tensor(self._unique(name, "tensor"), shape, code, raw, quantization))
        return self._ref(len(self._tensors) - 1)

    def add_input(self, name: str, shape: Sequence[int], dtype=TensorType.FLOAT32,
                  quantization: Quantization | None = None) -> TensorRef:
        return self.add_tensor(name, shape, dtype, None, quantization)

    def constant(self, values, name: str | None = None, dtype=None,
                 quantization: Quantization | None = None) -> TensorRef:
        """A constant tensor with the shape of `values`; dtype defaults to the array's own."""
        arr = np.asarray(values)
        if dtype is None:
            dtype = np.float32 if arr.dtype == np.float64 else arr.dtype
        return self.add_tensor(name or f"const_{len(self._tensors)}", arr.shape, dtype, arr, quantization)

    def _as_tensor(self, t, name: str, dtype=np.float32) -> TensorRef:
        if isinstance(t, (TensorRef, int, np.integer)):
            return self._resolve(t)
        return self.constant(np.asarray(t, dtype=dtype), name)

    def _output(self, name, stem, shape, dtype, quantization=None) -> TensorRef:
        return self.add_tensor(name or f"{stem}_{len(self._tensors)}", shape, dtype, None, quantization)

    # ---- generic operators -----------------------------------------------------------------------

    def operator(self, opcode: int | str, inputs: Iterable, outputs: Iterable, *, version: int = 1,
                 options_type: int = BuiltinOptions.NONE, options: list | None = None,
                 custom_options: bytes | None = None) -> None:
        """Appends any operator: a builtin code or a custom op name, with options given as
        (kind, slot, value) triples (kinds: int32, int8, bool, float32, int32_vector)."""
        ins = [-1 if i is None or (isinstance(i, int) and i == -1) else self._resolve(i).index
               for i in inputs]
        outs = [self._resolve(o).index for o in outputs]
        self._operators.append(_Operator(opcode, version, ins, outs, options_type, list(options or []),
                                         custom_options))

    def _simple(self, opcode, inputs, out_shape, out_dtype, name, stem, options_type=BuiltinOptions.NONE,
                options=None, out_quant=None, version=1) -> TensorRef:
        out = self._output(name, stem, out_shape, out_dtype, out_quant)
        self.operator(opcode, inputs, [out], version=version, options_type=options_type, options=options)
        return out

    # ---- builtin operators -----------------------------------------------------------------------

    def conv2d(self, x, weights, bias=None, *, stride=1, padding="SAME", activation=None, dilation=1,
               name: str | None = None, out_dtype=None, out_quant: Quantization | None = None) -> TensorRef:
        """CONV_2D. weights [out, kh, kw, in] (array or tensor), bias [out] (zeros when absent)."""
        x = self._resolve(x)
        w = self._as_tensor(weights, f"{name or 'conv'}_weights")
        if len(x.shape) != 4 or len(w.shape) != 4:
            raise ValueError("conv2d needs a 4-D input and 4-D weights [out, kh, kw, in]")
        if w.shape[3] != x.shape[3]:
            raise ValueError(f"conv2d weights take {w.shape[3]} channels, input has {x.shape[3]}")
        b = self._as_tensor(np.zeros(w.shape[0], np.float32) if bias is None else bias,
                            f"{name or 'conv'}_bias")
        if b.shape != (w.shape[0],):
            raise ValueError(f"conv2d bias must have shape ({w.shape[0]},), not {b.shape}")
        sh, sw = _pair(stride)
        dh, dw = _pair(dilation)
        pad = _padding(padding)
        shape = (x.shape[0], _window_out(x.shape[1], w.shape[1], sh, dh, pad),
                 _window_out(x.shape[2], w.shape[2], sw, dw, pad), w.shape[0])
        return self._simple(BuiltinOp.CONV_2D, [x, w, b], shape, out_dtype if out_dtype is not None else x.dtype,
                            name, "conv", BuiltinOptions.Conv2DOptions,
                            [("int8", 0, pad), ("int32", 1, sw), ("int32", 2, sh),
                             ("int8", 3, _activation(activation)), ("int32", 4, dw), ("int32", 5, dh)],
                            out_quant)

    def depthwise_conv2d(self, x, weights, bias=None, *, stride=1, padding="SAME", depth_multiplier=1,
                         activation=None, dilation=1, name: str | None = None, out_dtype=None,
                         out_quant: Quantization | None = None) -> TensorRef:
        """DEPTHWISE_CONV_2D. weights [1, kh, kw, in * depth_multiplier]."""
        x = self._resolve(x)
        w = self._as_tensor(weights, f"{name or 'dwconv'}_weights")
        if len(x.shape) != 4 or len(w.shape) != 4 or w.shape[0] != 1:
            raise ValueError("depthwise_conv2d needs a 4-D input and weights [1, kh, kw, in * multiplier]")
        if w.shape[3] != x.shape[3] * depth_multiplier:
            raise ValueError(f"depthwise weights have {w.shape[3]} channels, expected "
                             f"{x.shape[3] * depth_multiplier}")
        b = self._as_tensor(np.zeros(w.shape[3], np.float32) if bias is None else bias,
                            f"{name or 'dwconv'}_bias")
        if b.shape != (w.shape[3],):
            raise ValueError(f"depthwise bias must have shape ({w.shape[3]},), not {b.shape}")
        sh, sw = _pair(stride)
        dh, dw = _pair(dilation)
        pad = _padding(padding)
        shape = (x.shape[0], _window_out(x.shape[1], w.shape[1], sh, dh, pad),
                 _window_out(x.shape[2], w.shape[2], sw, dw, pad), w.shape[3])
        # Dilation needs version 2 of the kernel.
        version = 2 if (dh, dw) != (1, 1) else 1
        return self._simple(BuiltinOp.DEPTHWISE_CONV_2D, [x, w, b], shape,
                            out_dtype if out_dtype is not None else x.dtype, name, "dwconv",
                            BuiltinOptions.DepthwiseConv2DOptions,
                            [("int8", 0, pad), ("int32", 1, sw), ("int32", 2, sh),
                             ("int32", 3, int(depth_multiplier)), ("int8", 4, _activation(activation)),
                             ("int32", 5, dw), ("int32", 6, dh)], out_quant, version)

    def _broadcast(self, op, opts_type, a, b, activation, name, stem, out_quant):
        a = self._as_tensor(a, f"{name or stem}_a")
        b = self._as_tensor(b, f"{name or stem}_b")
        try:
            shape = np.broadcast_shapes(a.shape, b.shape)
        except ValueError as e:
            raise ValueError(f"{stem}: shapes {a.shape} and {b.shape} do not broadcast") from e
        if len(shape) > 4 and a.shape != b.shape:
            raise ValueError(f"{stem}: the runtime broadcasts up to 4 dimensions")
        return self._simple(op, [a, b], shape, a.dtype, name, stem, opts_type,
                            [("int8", 0, _activation(activation))], out_quant)

    def add(self, a, b, *, activation=None, name: str | None = None,
            out_quant: Quantization | None = None) -> TensorRef:
        """ADD with broadcasting (up to 4-D)."""
        return self._broadcast(BuiltinOp.ADD, BuiltinOptions.AddOptions, a, b, activation, name, "add", out_quant)

    def mul(self, a, b, *, activation=None, name: str | None = None,
            out_quant: Quantization | None = None) -> TensorRef:
        """MUL with broadcasting (up to 4-D)."""
        return self._broadcast(BuiltinOp.MUL, BuiltinOptions.MulOptions, a, b, activation, name, "mul", out_quant)

    def reshape(self, x, new_shape: Sequence[int], *, name: str | None = None) -> TensorRef:
        """RESHAPE; one dimension may be -1."""
        x = self._resolve(x)
        dims = [int(d) for d in new_shape]
        total = math.prod(x.shape)
        if dims.count(-1) > 1:
            raise ValueError("reshape allows one -1")
        if -1 in dims:
            known = math.prod(d for d in dims if d != -1)
            if known == 0 or total % known:
                raise ValueError(f"cannot reshape {x.shape} to {tuple(dims)}")
            dims[dims.index(-1)] = total // known
        if math.prod(dims) != total or any(d < 0 for d in dims):
            raise ValueError(f"cannot reshape {x.shape} to {tuple(new_shape)}")
        shape_t = self.constant(np.asarray(dims, np.int32), f"{name or 'reshape'}_shape")
        return self._simple(BuiltinOp.RESHAPE, [x, shape_t], tuple(dims), x.dtype, name, "reshape",
                            BuiltinOptions.ReshapeOptions, [("int32_vector", 0, dims)], x.quantization)

    def dequantize(self, x, *, name: str | None = None) -> TensorRef:
        """DEQUANTIZE of a uint8/int8 (with quantisation) or float16 tensor to float32."""
        x = self._resolve(x)
        if x.dtype in (TensorType.UINT8, TensorType.INT8) and x.quantization is None:
            raise ValueError("dequantize needs a tensor with quantization parameters")
        if x.dtype not in (TensorType.UINT8, TensorType.INT8, TensorType.FLOAT16):
            raise ValueError("dequantize takes uint8, int8 or float16")
        version = {TensorType.UINT8: 1, TensorType.INT8: 2, TensorType.FLOAT16: 3}[x.dtype]
        return self._simple(BuiltinOp.DEQUANTIZE, [x], x.shape, TensorType.FLOAT32, name, "dequantize",
                            version=version)

    def quantize(self, x, dtype, quantization: Quantization, *, name: str | None = None) -> TensorRef:
        """QUANTIZE of a float32 tensor to uint8 or int8."""
        x = self._resolve(x)
        code = tensor_type(dtype)
        if code not in (TensorType.UINT8, TensorType.INT8):
            raise ValueError("quantize produces uint8 or int8")
        return self._simple(BuiltinOp.QUANTIZE, [x], x.shape, code, name, "quantize", out_quant=quantization,
                            version=1 if code == TensorType.UINT8 else 2)

    def concatenation(self, xs: Sequence, axis: int, *, activation=None,
                      name: str | None = None) -> TensorRef:
        """CONCATENATION along `axis` (negative counts from the end)."""
        refs = [self._as_tensor(x, f"{name or 'concat'}_part{i}") for i, x in enumerate(xs)]
        if not refs:
            raise ValueError("concatenation needs at least one tensor")
        rank = len(refs[0].shape)
        ax = axis + rank if axis < 0 else axis
        if not 0 <= ax < rank:
            raise ValueError(f"axis {axis} is outside rank {rank}")
        for r in refs[1:]:
            if len(r.shape) != rank or any(r.shape[d] != refs[0].shape[d] for d in range(rank) if d != ax):
                raise ValueError(f"cannot concatenate {refs[0].shape} and {r.shape} on axis {axis}")
        shape = list(refs[0].shape)
        shape[ax] = sum(r.shape[ax] for r in refs)
        return self._simple(BuiltinOp.CONCATENATION, refs, tuple(shape), refs[0].dtype, name, "concat",
                            BuiltinOptions.ConcatenationOptions,
                            [("int32", 0, ax), ("int8", 1, _activation(activation))])

    def logistic(self, x, *, name: str | None = None) -> TensorRef:
        """LOGISTIC (sigmoid)."""
        x = self._resolve(x)
        return self._simple(BuiltinOp.LOGISTIC, [x], x.shape, x.dtype, name, "logistic")

    def _pool(self, op, stem, x, filter_size, stride, padding, activation, name):
        x = self._resolve(x)
        if len(x.shape) != 4:
            raise ValueError(f"{stem} needs a 4-D input")
        fh, fw = _pair(filter_size)
        sh, sw = _pair(stride if stride is not None else filter_size)
        pad = _padding(padding)
        shape = (x.shape[0], _window_out(x.shape[1], fh, sh, 1, pad), _window_out(x.shape[2], fw, sw, 1, pad),
                 x.shape[3])
        return self._simple(op, [x], shape, x.dtype, name, stem, BuiltinOptions.Pool2DOptions,
                            [("int8", 0, pad), ("int32", 1, sw), ("int32", 2, sh), ("int32", 3, fw),
                             ("int32", 4, fh), ("int8", 5, _activation(activation))], x.quantization)

    def max_pool2d(self, x, filter_size, stride=None, *, padding="VALID", activation=None,
                   name: str | None = None) -> TensorRef:
        """MAX_POOL_2D; stride defaults to the filter size."""
        return self._pool(BuiltinOp.MAX_POOL_2D, "maxpool", x, filter_size, stride, padding, activation, name)

    def average_pool2d(self, x, filter_size, stride=None, *, padding="VALID", activation=None,
                       name: str | None = None) -> TensorRef:
        """AVERAGE_POOL_2D; stride defaults to the filter size."""
        return self._pool(BuiltinOp.AVERAGE_POOL_2D, "avgpool", x, filter_size, stride, padding, activation,
                          name)

    def _resize(self, op, what, x, size, name, options_type, options, version=1) -> TensorRef:
        x = self._resolve(x)
        if len(x.shape) != 4:
            raise ValueError(f"{what} needs a 4-D input")
        h, w = _pair(size)
        if h <= 0 or w <= 0:
            raise ValueError(f"{what} needs a positive size")
        size_t = self.constant(np.asarray([h, w], np.int32), f"{name or 'resize'}_size")
        return self._simple(op, [x, size_t], (x.shape[0], h, w, x.shape[3]), x.dtype, name, "resize",
                            options_type, options, x.quantization, version=version)

    def resize_bilinear(self, x, size: Sequence[int], *, align_corners=False, half_pixel_centers=False,
                        name: str | None = None) -> TensorRef:
        """RESIZE_BILINEAR to size (height, width)."""
        if align_corners and half_pixel_centers:
            raise ValueError("align_corners and half_pixel_centers exclude each other")
        return self._resize(BuiltinOp.RESIZE_BILINEAR, "resize_bilinear", x, size, name,
                            BuiltinOptions.ResizeBilinearOptions,
                            [("bool", 2, bool(align_corners)), ("bool", 3, bool(half_pixel_centers))],
                            version=3 if half_pixel_centers else 1)

    def resize_nearest_neighbor(self, x, size: Sequence[int], *, name: str | None = None) -> TensorRef:
        """RESIZE_NEAREST_NEIGHBOR to size (height, width), without corner alignment or half-pixel centres:
        output pixel (y, x) takes input pixel (y * in_h // h, x * in_w // w)."""
        return self._resize(BuiltinOp.RESIZE_NEAREST_NEIGHBOR, "resize_nearest_neighbor", x, size, name,
                            BuiltinOptions.ResizeNearestNeighborOptions, [("bool", 0, False)])

    def depth_to_space(self, x, block_size: int, *, name: str | None = None) -> TensorRef:
        """DEPTH_TO_SPACE (TensorFlow's DCR order: channel c of block (i, j) is input channel
        (i * block + j) * out_channels + c)."""
        x = self._resolve(x)
        b = int(block_size)
        if len(x.shape) != 4 or b < 1 or x.shape[3] % (b * b):
            raise ValueError(f"depth_to_space: {x.shape} channels are not divisible by {b}x{b}")
        shape = (x.shape[0], x.shape[1] * b, x.shape[2] * b, x.shape[3] // (b * b))
        return self._simple(BuiltinOp.DEPTH_TO_SPACE, [x], shape, x.dtype, name, "depth_to_space",
                            BuiltinOptions.DepthToSpaceOptions, [("int32", 0, b)], x.quantization)

    def space_to_depth(self, x, block_size: int, *, name: str | None = None) -> TensorRef:
        """SPACE_TO_DEPTH, the inverse of depth_to_space: output channel (i * block + j) * in_channels + c
        is input channel c at offset (i, j) of its block."""
        x = self._resolve(x)
        b = int(block_size)
        if len(x.shape) != 4 or b < 1 or x.shape[1] % b or x.shape[2] % b:
            raise ValueError(f"space_to_depth: {x.shape} height and width are not divisible by {b}")
        shape = (x.shape[0], x.shape[1] // b, x.shape[2] // b, x.shape[3] * b * b)
        return self._simple(BuiltinOp.SPACE_TO_DEPTH, [x], shape, x.dtype, name, "space_to_depth",
                            BuiltinOptions.SpaceToDepthOptions, [("int32", 0, b)], x.quantization)

    def pad(self, x, paddings: Sequence[Sequence[int]], *, name: str | None = None) -> TensorRef:
        """PAD with zeros; paddings is one (before, after) pair per dimension."""
        x = self._resolve(x)
        p = np.asarray(paddings, np.int32)
        if p.shape != (len(x.shape), 2) or (p < 0).any():
            raise ValueError(f"pad needs {len(x.shape)} non-negative (before, after) pairs")
        pad_t = self.constant(p, f"{name or 'pad'}_paddings")
        shape = tuple(int(d + p[i, 0] + p[i, 1]) for i, d in enumerate(x.shape))
        return self._simple(BuiltinOp.PAD, [x, pad_t], shape, x.dtype, name, "pad", BuiltinOptions.PadOptions,
                            [], x.quantization)

    # ---- custom operators ------------------------------------------------------------------------

    def detection_postprocess(self, box_encodings, class_predictions, anchors, *, num_classes: int,
                              max_detections: int, max_classes_per_detection: int = 1,
                              detections_per_class: int = 100, use_regular_nms: bool = False,
                              nms_score_threshold: float = 0.0, nms_iou_threshold: float = 0.5,
                              y_scale: float = 10.0, x_scale: float = 10.0, h_scale: float = 5.0,
                              w_scale: float = 5.0, name: str = "detections"):
        """TFLite_Detection_PostProcess. box_encodings [1, A, 4] (ty, tx, th, tw), class_predictions
        [1, A, num_classes + 1] probabilities with column 0 the background, anchors [A, 4]
        (ycenter, xcenter, h, w). Returns (boxes [1, N, 4], classes [1, N], scores [1, N], count [1])."""
        be = self._as_tensor(box_encodings, f"{name}_box_encodings")
        cp = self._as_tensor(class_predictions, f"{name}_class_predictions")
        an = self._as_tensor(anchors, f"{name}_anchors")
        if len(be.shape) != 3 or be.shape[0] != 1 or be.shape[2] != 4:
            raise ValueError(f"box encodings must be [1, A, 4], not {be.shape}")
        anchors_n = be.shape[1]
        if cp.shape not in ((1, anchors_n, num_classes + 1), (1, anchors_n, num_classes)):
            raise ValueError(f"class predictions must be [1, {anchors_n}, {num_classes + 1}], not {cp.shape}")
        if an.shape != (anchors_n, 4):
            raise ValueError(f"anchors must be [{anchors_n}, 4], not {an.shape}")
        # max_detections 0 is accepted by the runtime: every output then has zero rows.
        if max_detections < 0 or num_classes < 1 or max_classes_per_detection < 1:
            raise ValueError("num_classes and max_classes_per_detection must be positive, max_detections >= 0")
        n = int(max_detections) * int(max_classes_per_detection)
        options = flexbuffers.Dumps({
            "max_detections": int(max_detections),
            "max_classes_per_detection": int(max_classes_per_detection),
            "detections_per_class": int(detections_per_class),
            "use_regular_nms": bool(use_regular_nms),
            "nms_score_threshold": float(nms_score_threshold),
            "nms_iou_threshold": float(nms_iou_threshold),
            "num_classes": int(num_classes),
            "y_scale": float(y_scale),
            "x_scale": float(x_scale),
            "h_scale": float(h_scale),
            "w_scale": float(w_scale),
        })
        boxes = self._output(f"{name}_boxes", "boxes", (1, n, 4), TensorType.FLOAT32)
        classes = self._output(f"{name}_classes", "classes", (1, n), TensorType.FLOAT32)
        scores = self._output(f"{name}_scores", "scores", (1, n), TensorType.FLOAT32)
        count = self._output(f"{name}_count", "count", (1,), TensorType.FLOAT32)
        self.operator("TFLite_Detection_PostProcess", [be, cp, an], [boxes, classes, scores, count],
                      custom_options=bytes(options))
        return boxes, classes, scores, count

    # ---- serialisation ---------------------------------------------------------------------------

    def _check(self, inputs: list[int], outputs: list[int]) -> None:
        available = set(inputs) | {i for i, t in enumerate(self._tensors) if t.data is not None}
        for k, op in enumerate(self._operators):
            for i in op.inputs:
                if i != -1 and i not in available:
                    raise ValueError(f"operator {k} reads {self._tensors[i].name!r} before anything writes it")
            for o in op.outputs:
                if o in available:
                    raise ValueError(f"operator {k} writes {self._tensors[o].name!r}, which already has a value")
                available.add(o)
        for o in outputs:
            if o not in available:
                raise ValueError(f"output {self._tensors[o].name!r} is never written")
        for i in inputs:
            if self._tensors[i].data is not None:
                raise ValueError(f"input {self._tensors[i].name!r} is a constant")

    def finish(self, inputs: Sequence, outputs: Sequence, subgraph_name: str = "main") -> bytes:
        """Serialises the model with the given subgraph inputs and outputs (in that order)."""
        ins = [self._resolve(t).index for t in inputs]
        outs = [self._resolve(t).index for t in outputs]
        if not outs:
            raise ValueError("a model needs at least one output")
        self._check(ins, outs)

        b = flatbuffers.Builder(1 << 16)
        b.ForceDefaults(True)

        def int_vector(values, dtype=np.int32):
            return b.CreateNumpyVector(np.asarray(list(values), dtype=dtype))

        def offset_vector(offsets):
            b.StartVector(4, len(offsets), 4)
            for off in reversed(offsets):
                b.PrependUOffsetTRelative(off)
            return b.EndVector()

        def data_vector(data: bytes):
            b.StartVector(1, len(data), _DATA_ALIGNMENT)
            b.head = b.Head() - len(data)
            b.Bytes[b.Head():b.Head() + len(data)] = data
            return b.EndVector()

        # Buffers: 0 is the empty sentinel; each constant gets its own.
        buffer_of = {}
        buffer_data = [None]
        for i, t in enumerate(self._tensors):
            if t.data is not None:
                buffer_of[i] = len(buffer_data)
                buffer_data.append(t.data)
        buffer_offsets = []
        for data in buffer_data:
            vec = data_vector(data) if data is not None else None
            b.StartObject(1)
            if vec is not None:
                b.PrependUOffsetTRelativeSlot(0, vec, 0)
            buffer_offsets.append(b.EndObject())

        tensor_offsets = []
        for i, t in enumerate(self._tensors):
            name = b.CreateString(t.name)
            shape = int_vector(t.shape)
            quant = None
            if t.quantization is not None:
                scale = b.CreateNumpyVector(np.asarray(t.quantization.scale, np.float32))
                zero = b.CreateNumpyVector(np.asarray(t.quantization.zero_point, np.int64))
                b.StartObject(7)
                b.PrependUOffsetTRelativeSlot(2, scale, 0)
                b.PrependUOffsetTRelativeSlot(3, zero, 0)
                b.PrependInt32Slot(6, t.quantization.dimension, 0)
                quant = b.EndObject()
            b.StartObject(6)
            b.PrependUOffsetTRelativeSlot(0, shape, 0)
            b.PrependInt8Slot(1, t.dtype, 0)
            b.PrependUint32Slot(2, buffer_of.get(i, 0), 0)
            b.PrependUOffsetTRelativeSlot(3, name, 0)
            if quant is not None:
                b.PrependUOffsetTRelativeSlot(4, quant, 0)
            b.PrependBoolSlot(5, False, False)
            tensor_offsets.append(b.EndObject())

        opcode_keys: list = []
        op_offsets = []
        for op in self._operators:
            key = (op.opcode, op.version)
            if key not in opcode_keys:
                opcode_keys.append(key)
            op_in = int_vector(op.inputs)
            op_out = int_vector(op.outputs)
            options = None
            if op.options_type != BuiltinOptions.NONE:
                vectors = {slot: int_vector(v) for kind, slot, v in op.options if kind == "int32_vector"}
                b.StartObject(1 + max([slot for _, slot, _ in op.options], default=-1))
                for kind, slot, value in op.options:
                    if kind == "int32":
                        b.PrependInt32Slot(slot, int(value), 0)
                    elif kind == "int8":
                        b.PrependInt8Slot(slot, int(value), 0)
                    elif kind == "bool":
                        b.PrependBoolSlot(slot, bool(value), False)
                    elif kind == "float32":
                        b.PrependFloat32Slot(slot, float(value), 0.0)
                    elif kind == "int32_vector":
                        b.PrependUOffsetTRelativeSlot(slot, vectors[slot], 0)
                    else:
                        raise ValueError(f"unknown option kind {kind!r}")
                options = b.EndObject()
            custom = data_vector(op.custom_options) if op.custom_options is not None else None
            b.StartObject(7)
            b.PrependUint32Slot(0, opcode_keys.index(key), 0)
            b.PrependUOffsetTRelativeSlot(1, op_in, 0)
            b.PrependUOffsetTRelativeSlot(2, op_out, 0)
            b.PrependUint8Slot(3, op.options_type, 0)
            if options is not None:
                b.PrependUOffsetTRelativeSlot(4, options, 0)
            if custom is not None:
                b.PrependUOffsetTRelativeSlot(5, custom, 0)
                b.PrependInt8Slot(6, 0, 0)  # FLEXBUFFERS
            op_offsets.append(b.EndObject())

        tensors_vec = offset_vector(tensor_offsets)
        inputs_vec = int_vector(ins)
        outputs_vec = int_vector(outs)
        ops_vec = offset_vector(op_offsets)
        sg_name = b.CreateString(subgraph_name)
        b.StartObject(5)
        b.PrependUOffsetTRelativeSlot(0, tensors_vec, 0)
        b.PrependUOffsetTRelativeSlot(1, inputs_vec, 0)
        b.PrependUOffsetTRelativeSlot(2, outputs_vec, 0)
        b.PrependUOffsetTRelativeSlot(3, ops_vec, 0)
        b.PrependUOffsetTRelativeSlot(4, sg_name, 0)
        subgraph = b.EndObject()

        code_offsets = []
        for opcode, version in opcode_keys:
            custom_name = b.CreateString(opcode) if isinstance(opcode, str) else None
            b.StartObject(3)
            b.PrependInt8Slot(0, BuiltinOp.CUSTOM if custom_name is not None else int(opcode), 0)
            if custom_name is not None:
                b.PrependUOffsetTRelativeSlot(1, custom_name, 0)
            b.PrependInt32Slot(2, int(version), 1)
            code_offsets.append(b.EndObject())

        codes_vec = offset_vector(code_offsets)
        subgraphs_vec = offset_vector([subgraph])
        description = b.CreateString(self.description)
        buffers_vec = offset_vector(buffer_offsets)
        b.StartObject(5)
        b.PrependUint32Slot(0, 3, 0)
        b.PrependUOffsetTRelativeSlot(1, codes_vec, 0)
        b.PrependUOffsetTRelativeSlot(2, subgraphs_vec, 0)
        b.PrependUOffsetTRelativeSlot(3, description, 0)
        b.PrependUOffsetTRelativeSlot(4, buffers_vec, 0)
        model = b.EndObject()
        b.Finish(model, file_identifier=b"TFL3")
        return bytes(b.Output())
