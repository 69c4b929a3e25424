"""Numbers from the TensorFlow Lite schema (version 3) that the writer needs.

Only what the shipped 2.2 runtime reads: the builtin code is written as a byte, since this runtime
predates the 32-bit builtin_code field.
"""


class TensorType:
    FLOAT32 = 0
    FLOAT16 = 1
    INT32 = 2
    UINT8 = 3
    INT64 = 4
    BOOL = 6
    INT16 = 7
    INT8 = 9


class BuiltinOp:
    ADD = 0
    AVERAGE_POOL_2D = 1
    CONCATENATION = 2
    CONV_2D = 3
    DEPTHWISE_CONV_2D = 4
    DEPTH_TO_SPACE = 5
    DEQUANTIZE = 6
    LOGISTIC = 14
    MAX_POOL_2D = 17
    MUL = 18
    RESHAPE = 22
    RESIZE_BILINEAR = 23
    SPACE_TO_DEPTH = 26
    CUSTOM = 32
    PAD = 34
    RESIZE_NEAREST_NEIGHBOR = 97
    QUANTIZE = 114


class BuiltinOptions:
    NONE = 0
    Conv2DOptions = 1
    DepthwiseConv2DOptions = 2
    Pool2DOptions = 5
    ConcatenationOptions = 10
    AddOptions = 11
    ResizeBilinearOptions = 15
    ReshapeOptions = 17
    SpaceToDepthOptions = 19
    MulOptions = 21
    PadOptions = 22
    DequantizeOptions = 38
    QuantizeOptions = 89
    ResizeNearestNeighborOptions = 74
    DepthToSpaceOptions = 94


class Padding:
    SAME = 0
    VALID = 1


class Activation:
    NONE = 0
    RELU = 1
    RELU_N1_TO_1 = 2
    RELU6 = 3
    TANH = 4
