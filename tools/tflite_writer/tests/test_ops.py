"""Every operator the writer offers, run on the shipped runtime and compared with a numpy reference."""

import math
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tflite_writer import ModelBuilder, Quantization, TensorType  # noqa: E402
from tflite_writer.runtime import Runtime, RuntimeError_  # noqa: E402

RT = Runtime()
RNG = np.random.default_rng(7)


def rand(*shape):
    return RNG.uniform(-1, 1, shape).astype(np.float32)


def same_pads(size, k, stride, dilation):
    eff = (k - 1) * dilation + 1
    out = math.ceil(size / stride)
    total = max((out - 1) * stride + eff - size, 0)
    return total // 2, total - total // 2


def ref_conv(x, w, b, stride, padding, dilation=1, depthwise_mult=None):
    """NHWC convolution with TensorFlow's SAME padding (the extra pad goes after)."""
    n, h, wd, c = x.shape
    kh, kw = w.shape[1], w.shape[2]
    if padding == "SAME":
        ph, pw = same_pads(h, kh, stride, dilation), same_pads(wd, kw, stride, dilation)
    else:
        ph, pw = (0, 0), (0, 0)
    xp = np.pad(x, ((0, 0), ph, pw, (0, 0)))
    eff_h, eff_w = (kh - 1) * dilation + 1, (kw - 1) * dilation + 1
    oh = (xp.shape[1] - eff_h) // stride + 1
    ow = (xp.shape[2] - eff_w) // stride + 1
    oc = w.shape[3] if depthwise_mult else w.shape[0]
    out = np.zeros((n, oh, ow, oc), np.float64)
    for i in range(oh):
        for j in range(ow):
            patch = xp[:, i * stride:i * stride + eff_h:dilation, j * stride:j * stride + eff_w:dilation, :]
            if depthwise_mult:
                rep = np.repeat(patch, depthwise_mult, axis=3)
                out[:, i, j, :] = np.einsum("nhwc,hwc->nc", rep, w[0])
            else:
                out[:, i, j, :] = np.einsum("nhwc,ohwc->no", patch, w)
    return (out + b).astype(np.float32)


def run(mb, inputs, outputs, feeds):
    return RT.run(mb.finish(inputs, outputs), feeds)


class ConvolutionTest(unittest.TestCase):
    CASES = [  # (input shape, kernel, out channels, stride, padding, dilation, activation)
        ((1, 9, 7, 3), 3, 5, 1, "SAME", 1, None),
        ((1, 9, 7, 3), 3, 4, 2, "SAME", 1, None),     # odd size, stride 2: asymmetric padding
        ((1, 8, 8, 2), 3, 4, 2, "SAME", 1, "RELU"),
        ((2, 6, 6, 3), 3, 2, 1, "VALID", 1, None),
        ((1, 9, 9, 2), 3, 3, 1, "SAME", 2, None),
        ((1, 5, 5, 4), 1, 6, 1, "VALID", 1, "RELU6"),
    ]

    def test_conv2d_matches_reference(self):
        for shape, k, oc, stride, padding, dil, act in self.CASES:
            with self.subTest(shape=shape, k=k, stride=stride, padding=padding, dilation=dil, act=act):
                x, w, b = rand(*shape) * 3, rand(oc, k, k, shape[3]), rand(oc)
                mb = ModelBuilder()
                xin = mb.add_input("x", shape)
                y = mb.conv2d(xin, w, b, stride=stride, padding=padding, dilation=dil, activation=act)
                got = run(mb, [xin], [y], [x])[0]
                want = ref_conv(x, w, b, stride, padding, dil)
                if act == "RELU":
                    want = np.maximum(want, 0)
                elif act == "RELU6":
                    want = np.clip(want, 0, 6)
                self.assertEqual(got.shape, y.shape)
                np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)

    def test_depthwise_conv2d_matches_reference(self):
        for shape, mult, stride, padding, dil in [((1, 7, 7, 3), 1, 1, "SAME", 1), ((1, 8, 8, 2), 2, 2, "SAME", 1),
                                                   ((1, 6, 6, 4), 1, 1, "VALID", 1), ((1, 9, 9, 2), 1, 1, "SAME", 2)]:
            with self.subTest(shape=shape, mult=mult, stride=stride, padding=padding, dilation=dil):
                x, w, b = rand(*shape), rand(1, 3, 3, shape[3] * mult), rand(shape[3] * mult)
                mb = ModelBuilder()
                xin = mb.add_input("x", shape)
                y = mb.depthwise_conv2d(xin, w, b, stride=stride, padding=padding, depth_multiplier=mult,
                                        dilation=dil)
                got = run(mb, [xin], [y], [x])[0]
                np.testing.assert_allclose(got, ref_conv(x, w, b, stride, padding, dil, depthwise_mult=mult),
                                           rtol=1e-5, atol=1e-5)

    def test_uint8_conv_through_quantize_and_dequantize(self):
        # The quantised path a converted model would use: QUANTIZE -> uint8 CONV_2D -> DEQUANTIZE.
        x = RNG.uniform(0, 1, (1, 6, 6, 2)).astype(np.float32)
        w = RNG.uniform(-1, 1, (3, 3, 3, 2)).astype(np.float32)
        qi, qw, qo = Quantization.of(1 / 255, 0), Quantization.of(2 / 255, 128), Quantization.of(0.05, 128)
        wq = np.clip(np.round(w / qw.scale[0]) + 128, 0, 255).astype(np.uint8)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        xq = mb.quantize(xin, "uint8", qi)
        wt = mb.constant(wq, "w", quantization=qw)
        bt = mb.constant(np.zeros(3, np.int32), "b", quantization=Quantization.of(qi.scale[0] * qw.scale[0], 0))
        y = mb.conv2d(xq, wt, bt, padding="SAME", out_quant=qo)
        out = mb.dequantize(y)
        got = run(mb, [xin], [out], [x])[0]
        want = ref_conv(x, (wq.astype(np.float32) - 128) * qw.scale[0], np.zeros(3), 1, "SAME")
        np.testing.assert_allclose(got, want, atol=0.1)


class ElementwiseTest(unittest.TestCase):
    def test_add_and_mul_broadcast_with_activation(self):
        a, c = rand(1, 4, 5, 3), rand(3)
        for op, ref in [("add", np.add), ("mul", np.multiply)]:
            with self.subTest(op=op):
                mb = ModelBuilder()
                xin = mb.add_input("x", a.shape)
                y = getattr(mb, op)(xin, c, activation="RELU")
                got = run(mb, [xin], [y], [a])[0]
                np.testing.assert_allclose(got, np.maximum(ref(a, c), 0), rtol=1e-6)

    def test_add_of_two_inputs_with_middle_broadcast(self):
        a, b = rand(1, 6, 4), rand(1, 1, 4)
        mb = ModelBuilder()
        ia, ib = mb.add_input("a", a.shape), mb.add_input("b", b.shape)
        y = mb.add(ia, ib)
        np.testing.assert_allclose(run(mb, [ia, ib], [y], [a, b])[0], a + b, rtol=1e-6)

    def test_logistic(self):
        x = rand(1, 3, 3, 2) * 8
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.logistic(xin)
        np.testing.assert_allclose(run(mb, [xin], [y], [x])[0], 1 / (1 + np.exp(-x)), rtol=1e-5, atol=1e-6)


class ShapeOpsTest(unittest.TestCase):
    def test_reshape_with_inferred_dimension(self):
        x = rand(1, 4, 6, 2)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.reshape(xin, [1, -1, 4])
        self.assertEqual(y.shape, (1, 12, 4))
        np.testing.assert_array_equal(run(mb, [xin], [y], [x])[0], x.reshape(1, 12, 4))

    def test_concatenation_on_each_axis(self):
        for axis in (1, 2, 3, -1):
            with self.subTest(axis=axis):
                a = rand(1, 2, 3, 4)
                shape_b = list(a.shape)
                shape_b[axis] = 5
                b = rand(*shape_b)
                mb = ModelBuilder()
                ia = mb.add_input("a", a.shape)
                y = mb.concatenation([ia, b], axis)
                np.testing.assert_array_equal(run(mb, [ia], [y], [a])[0], np.concatenate([a, b], axis))

    def test_depth_to_space_uses_tensorflow_channel_order(self):
        x = rand(1, 3, 2, 12)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.depth_to_space(xin, 2)
        n, h, w, c = x.shape
        want = x.reshape(n, h, w, 2, 2, c // 4).transpose(0, 1, 3, 2, 4, 5).reshape(n, h * 2, w * 2, c // 4)
        np.testing.assert_array_equal(run(mb, [xin], [y], [x])[0], want)

    def test_space_to_depth_inverts_depth_to_space(self):
        x = rand(1, 4, 6, 3)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.space_to_depth(xin, 2)
        back = mb.depth_to_space(y, 2)
        got, restored = run(mb, [xin], [y, back], [x])
        want = x.reshape(1, 2, 2, 3, 2, 3).transpose(0, 1, 3, 2, 4, 5).reshape(1, 2, 3, 12)
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(restored, x)
        with self.assertRaises(ValueError):
            ModelBuilder().space_to_depth(ModelBuilder().add_input("x", (1, 5, 4, 3)), 2)

    def test_pad_with_zeros(self):
        x = rand(1, 3, 3, 2)
        pads = [[0, 0], [1, 0], [0, 2], [0, 0]]
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.pad(xin, pads)
        np.testing.assert_array_equal(run(mb, [xin], [y], [x])[0], np.pad(x, pads))


def ref_resize(x, oh, ow, half_pixel):
    n, h, w, c = x.shape
    out = np.zeros((n, oh, ow, c), np.float64)
    sy, sx = h / oh, w / ow
    for i in range(oh):
        fy = (i + 0.5) * sy - 0.5 if half_pixel else i * sy
        y0, y1 = max(int(math.floor(fy)), 0), min(int(math.ceil(fy)), h - 1)
        for j in range(ow):
            fx = (j + 0.5) * sx - 0.5 if half_pixel else j * sx
            x0, x1 = max(int(math.floor(fx)), 0), min(int(math.ceil(fx)), w - 1)
            dy, dx = fy - y0, fx - x0
            out[:, i, j] = (x[:, y0, x0] * (1 - dy) * (1 - dx) + x[:, y1, x0] * dy * (1 - dx)
                            + x[:, y0, x1] * (1 - dy) * dx + x[:, y1, x1] * dy * dx)
    return out.astype(np.float32)


class PoolAndResizeTest(unittest.TestCase):
    def test_max_pool(self):
        x = rand(1, 6, 6, 3)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.max_pool2d(xin, 2)
        want = x.reshape(1, 3, 2, 3, 2, 3).max(axis=(2, 4))
        np.testing.assert_array_equal(run(mb, [xin], [y], [x])[0], want)

    def test_max_pool_same_padding_ignores_the_pad(self):
        x = -np.abs(rand(1, 5, 5, 1)) - 1  # all negative: a zero pad would show up as 0
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.max_pool2d(xin, 3, 2, padding="SAME")
        got = run(mb, [xin], [y], [x])[0]
        self.assertEqual(got.shape, (1, 3, 3, 1))
        self.assertEqual(got[0, 2, 2, 0], x[0, 3:, 3:, 0].max())
        self.assertTrue((got < 0).all())

    def test_average_pool(self):
        x = rand(1, 4, 4, 2)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.average_pool2d(xin, 2)
        np.testing.assert_allclose(run(mb, [xin], [y], [x])[0], x.reshape(1, 2, 2, 2, 2, 2).mean(axis=(2, 4)),
                                   rtol=1e-6)

    def test_resize_bilinear(self):
        for size, half_pixel in [((8, 6), False), ((3, 5), False), ((8, 6), True), ((5, 9), True)]:
            with self.subTest(size=size, half_pixel=half_pixel):
                x = rand(1, 4, 3, 2)
                mb = ModelBuilder()
                xin = mb.add_input("x", x.shape)
                y = mb.resize_bilinear(xin, size, half_pixel_centers=half_pixel)
                np.testing.assert_allclose(run(mb, [xin], [y], [x])[0], ref_resize(x, *size, half_pixel),
                                           rtol=1e-5, atol=1e-5)


    def test_resize_nearest_neighbor(self):
        # Whole-number factors repeat each pixel; other sizes take floor(out * in / size).
        for size in [(8, 6), (4, 9), (3, 2)]:
            with self.subTest(size=size):
                x = rand(1, 4, 3, 2)
                mb = ModelBuilder()
                xin = mb.add_input("x", x.shape)
                y = mb.resize_nearest_neighbor(xin, size)
                rows = np.arange(size[0]) * 4 // size[0]
                cols = np.arange(size[1]) * 3 // size[1]
                np.testing.assert_array_equal(run(mb, [xin], [y], [x])[0], x[:, rows][:, :, cols])

class QuantisationTest(unittest.TestCase):
    def test_dequantize(self):
        cases = [("uint8", Quantization.of(0.5, 10), np.arange(0, 256, 17, dtype=np.uint8)),
                 ("int8", Quantization.of(0.25, -3), np.arange(-128, 128, 17, dtype=np.int8)),
                 ("float16", None, np.array([0.5, -2.25, 1000, 1e-3], np.float16))]
        for dtype, q, values in cases:
            with self.subTest(dtype=dtype):
                mb = ModelBuilder()
                xin = mb.add_input("x", values.shape, dtype, q)
                y = mb.dequantize(xin)
                want = values.astype(np.float32) if q is None else (values.astype(np.float32) - q.zero_point[0]) * \
                    q.scale[0]
                np.testing.assert_allclose(run(mb, [xin], [y], [values])[0], want, rtol=1e-6)

    def test_constant_float16_weights_through_dequantize(self):
        x, w = rand(1, 5, 5, 2), rand(3, 3, 3, 2)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        wt = mb.dequantize(mb.constant(w.astype(np.float16)))
        y = mb.conv2d(xin, wt, np.zeros(3, np.float32))
        got = run(mb, [xin], [y], [x])[0]
        np.testing.assert_allclose(got, ref_conv(x, w.astype(np.float16).astype(np.float32), 0, 1, "SAME"),
                                   rtol=1e-5, atol=1e-5)

    def test_quantize_rounds_and_saturates(self):
        x = np.array([-1, 0, 0.26, 0.74, 1.5, 100, 1000], np.float32)
        mb = ModelBuilder()
        xin = mb.add_input("x", x.shape)
        y = mb.quantize(xin, "uint8", Quantization.of(0.5, 2))
        np.testing.assert_array_equal(run(mb, [xin], [y], [x])[0], [0, 2, 3, 3, 5, 202, 255])


def postprocess_model(boxes, classes, scores, *, max_detections=None, threshold=0.0, iou=1.0, encodings=None,
                      anchors=None, regular=True, num_classes=2):
    a = len(boxes)
    if anchors is None:
        anchors = np.array([[(b[0] + b[2]) / 2, (b[1] + b[3]) / 2, b[2] - b[0], b[3] - b[1]] for b in boxes],
                           np.float32)
    preds = np.full((1, a, num_classes + 1), -1.0, np.float32)
    for i, (c, s) in enumerate(zip(classes, scores)):
        preds[0, i, c + 1] = s
    mb = ModelBuilder()
    be = mb.add_input("box_encodings", (1, a, 4))
    out = mb.detection_postprocess(be, preds, anchors, num_classes=num_classes,
                                   max_detections=max_detections or a, nms_score_threshold=threshold,
                                   nms_iou_threshold=iou, use_regular_nms=regular)
    boxes_t, classes_t, scores_t, count_t = out
    data = mb.finish([be], [scores_t, boxes_t, count_t, classes_t])
    enc = np.zeros((1, a, 4), np.float32) if encodings is None else encodings
    return RT.run(data, [enc])


class DetectionPostProcessTest(unittest.TestCase):
    BOXES = [(0.25, 0.125, 0.75, 0.5), (0.1, 0.6, 0.3, 0.9), (-0.1, 0.5, 0.4, 1.2)]

    def test_outputs_sorted_by_score_with_zero_encodings_giving_the_anchor_boxes(self):
        for regular in (True, False):
            with self.subTest(regular=regular):
                scores, boxes, count, classes = postprocess_model(self.BOXES, [0, 1, 0], [0.5, 0.9, 0.7],
                                                                  regular=regular)
                np.testing.assert_array_equal(scores, [[np.float32(0.9), np.float32(0.7), np.float32(0.5)]])
                np.testing.assert_allclose(boxes[0], [self.BOXES[1], self.BOXES[2], self.BOXES[0]], atol=1e-6)
                self.assertEqual(count.tolist(), [3.0])
                self.assertEqual(classes.tolist(), [[1.0, 0.0, 0.0]])

    def test_boxes_are_not_clipped(self):
        _, boxes, _, _ = postprocess_model(self.BOXES, [0, 1, 0], [0.5, 0.9, 0.7])
        self.assertLess(boxes[0, 1, 0], 0)
        self.assertGreater(boxes[0, 1, 3], 1)

    def test_score_threshold_is_inclusive_and_regular_nms_zeroes_unused_rows(self):
        scores, boxes, count, classes = postprocess_model(self.BOXES, [0, 1, 0], [0.5, 0.9, 0.25],
                                                          threshold=0.5, max_detections=4)
        self.assertEqual(count.tolist(), [2.0])
        np.testing.assert_array_equal(scores[0], np.float32([0.9, 0.5, 0, 0]))
        np.testing.assert_array_equal(boxes[0, 2:], 0)
        np.testing.assert_array_equal(classes[0, 2:], 0)

    def test_iou_threshold_suppresses_overlaps(self):
        boxes = [(0.1, 0.1, 0.5, 0.5), (0.1, 0.1, 0.5, 0.52), (0.6, 0.6, 0.9, 0.9)]
        scores, _, count, _ = postprocess_model(boxes, [0, 0, 0], [0.9, 0.8, 0.7], iou=0.5, max_detections=3)
        self.assertEqual(count.tolist(), [2.0])
        np.testing.assert_array_equal(scores[0, :2], np.float32([0.9, 0.7]))

    def test_decoding_formula(self):
        # yc = ty / 10 * ha + ya, h = exp(th / 5) * ha (likewise x, w).
        anchors = np.array([[0.5, 0.4, 0.2, 0.3]], np.float32)
        enc = np.array([[[1.0, -2.0, 0.5, -1.0]]], np.float32)
        _, boxes, _, _ = postprocess_model([(0, 0, 1, 1)], [1], [0.8], anchors=anchors, encodings=enc)
        yc, xc = 1.0 / 10 * 0.2 + 0.5, -2.0 / 10 * 0.3 + 0.4
        h, w = math.exp(0.5 / 5) * 0.2, math.exp(-1.0 / 5) * 0.3
        np.testing.assert_allclose(boxes[0, 0], [yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], atol=1e-6)

    def test_unknown_custom_op_fails_at_allocation(self):
        mb = ModelBuilder()
        x = mb.add_input("x", (1, 4))
        y = mb.add_tensor("y", (1, 4))
        mb.operator("NoSuchOp", [x], [y], custom_options=b"")
        with self.assertRaises(RuntimeError_) as ctx:
            RT.run(mb.finish([x], [y]), [np.zeros((1, 4))])
        self.assertIn("NoSuchOp", str(ctx.exception))


class BuilderErrorsTest(unittest.TestCase):
    def test_rejects_inconsistent_graphs(self):
        def wrong_weight_channels(mb, x):
            mb.conv2d(x, np.zeros((2, 3, 3, 4), np.float32))

        def wrong_bias(mb, x):
            mb.conv2d(x, np.zeros((2, 3, 3, 3), np.float32), np.zeros(3, np.float32))

        def bad_reshape(mb, x):
            mb.reshape(x, [5, -1])

        def no_broadcast(mb, x):
            mb.add(x, np.zeros((4,), np.float32))

        def valid_window_too_large(mb, x):
            mb.max_pool2d(x, 9)

        def constant_size_mismatch(mb, x):
            mb.add_tensor("c", (2, 2), data=np.zeros(3))

        def unknown_dtype(mb, x):
            mb.add_tensor("c", (2,), dtype="complex128")

        def read_before_write(mb, x):
            t = mb.add_tensor("t", (1, 8, 8, 3))
            y = mb.logistic(t)
            mb.finish([x], [y])

        def output_never_written(mb, x):
            mb.finish([x], [mb.add_tensor("t", (1,))])

        for case in [wrong_weight_channels, wrong_bias, bad_reshape, no_broadcast, valid_window_too_large,
                     constant_size_mismatch, unknown_dtype, read_before_write, output_never_written]:
            with self.subTest(case=case.__name__):
                mb = ModelBuilder()
                x = mb.add_input("x", (1, 8, 8, 3))
                with self.assertRaises(ValueError):
                    case(mb, x)

    def test_constant_buffers_are_16_byte_aligned(self):
        mb = ModelBuilder()
        x = mb.add_input("x", (1, 3))
        marker = np.array([1.25, -7.5, 3.0], np.float32)
        y = mb.add(x, mb.constant(marker))
        data = mb.finish([x], [y])
        pos = data.find(marker.tobytes())
        self.assertGreater(pos, 0)
        self.assertEqual(pos % 16, 0)
        self.assertEqual(data[4:8], b"TFL3")

    def test_garbage_and_truncated_models_are_refused(self):
        mb = ModelBuilder()
        x = mb.add_input("x", (1, 3))
        good = mb.finish([x], [mb.logistic(x)])
        for data in [bytes(RNG.integers(0, 256, 500, dtype=np.uint8)), good[:len(good) // 2], b""]:
            with self.subTest(size=len(data)):
                with self.assertRaises(RuntimeError_):
                    RT.interpreter(data or b"\0")


if __name__ == "__main__":
    unittest.main()
