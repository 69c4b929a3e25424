"""Writes TensorFlow Lite models directly (flatbuffers, no TensorFlow) for the shipped 2.2 runtime."""

from .builder import ModelBuilder, Quantization, TensorRef, numpy_type, tensor_type
from .schema import Activation, BuiltinOp, BuiltinOptions, Padding, TensorType

__all__ = ["ModelBuilder", "Quantization", "TensorRef", "TensorType", "BuiltinOp", "BuiltinOptions", "Padding",
           "Activation", "tensor_type", "numpy_type"]
