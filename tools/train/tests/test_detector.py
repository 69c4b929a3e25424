"""Loading detector checkpoints trained with fewer anchor shapes, blocks or kinds, or read back from an
exported graph; the kinds' merge in the exported graph; loosening the boxes of a trained detector; drawing
scenes more often by symbology; the loss on hard background anchors and the one from a teacher; placing the
engine's threshold; narrowing and widening a trained detector; matching detections to codes and comparing detectors at
equal false detections."""

import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

import detector as D  # noqa: E402
import from_tflite as FT  # noqa: E402
import parity  # noqa: E402
import prune as P  # noqa: E402
import calibrate as C  # noqa: E402
import eval_detector as E  # noqa: E402
import sweep_detector as S  # noqa: E402
import train_detector as T  # noqa: E402
from tflite_writer.runtime import Runtime, default_library  # noqa: E402


def older_checkpoint(shapes: int, cls_per: int = D.NUM_KINDS + 1) -> dict:
    """A checkpoint as a model with only the first `shapes` anchor shapes, and `cls_per` class columns per
    shape, would have saved it."""
    torch.manual_seed(0)
    state = D.Detector().state_dict()
    for k, v in state.items():
        if k.startswith(("box.", "cls.")):
            per = 4 if k.startswith("box.") else cls_per
            state[k] = torch.randn(shapes * per, *v.shape[1:])
    return state


def random_heads(model: D.Detector) -> D.Detector:
    """Distinct kind columns, so a merge that picks the wrong column shows; a live top-down path, so a graph
    that adds the wrong level or drops it shows."""
    torch.manual_seed(3)
    with torch.no_grad():
        for head in model.cls:
            head.weight.normal_(std=0.3)
            head.bias.normal_(std=1.0)
        for m in model.lateral:
            m.weight.normal_(std=0.3)
            m.bias.normal_(std=0.1)
    return model.eval()


def trained_looking(model: D.Detector) -> D.Detector:
    """Non-trivial batch-norm statistics and heads, as a trained detector has."""
    torch.manual_seed(5)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.3, 0.3)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.2, 0.2)
    return random_heads(model)


class FromExported(unittest.TestCase):
    """Training goes on from a shipped .tflite: weights read back, batch norms rebuilt."""

    def setUp(self):
        self.source = trained_looking(D.Detector())
        self.images = torch.randn(6, 3, 160, 160)
        self.convs = FT.conv_weights(D.export_tflite(self.source))

    def loaded(self, convs, loosened=1.0):
        model = D.Detector()
        D.load_weights(model, FT.state_from_convs(model, convs))
        FT.rebuild_batch_norms(model, self.images)
        if loosened != 1.0:
            D.loosen_boxes(model, 1 / loosened)
        return model.eval()

    def test_same_outputs_in_eval_and_nearly_in_training_mode(self):
        model = self.loaded(self.convs)
        # The background column is not exported (nothing trains it), so only the kinds are compared.
        with torch.no_grad():
            want, got, training = [(b, k[..., 1:]) for b, k in (
                self.source.forward_kinds(self.images), model.forward_kinds(self.images),
                model.train().forward_kinds(self.images))]
        for w, g, t in zip(want, got, training):
            torch.testing.assert_close(g, w, atol=2e-4, rtol=1e-4)
            # Identity batch norms would rescale every layer by its batch statistics here.
            torch.testing.assert_close(t, w, atol=2e-3, rtol=1e-3)

    def test_loosened_boxes_are_tightened_back(self):
        D.loosen_boxes(self.source, 1.2)
        convs = FT.conv_weights(D.export_tflite(self.source))
        D.loosen_boxes(self.source, 1 / 1.2)
        model = self.loaded(convs, loosened=1.2)
        with torch.no_grad():
            torch.testing.assert_close(model(self.images)[0], self.source(self.images)[0], atol=2e-4, rtol=1e-4)

    def test_calibration_shift_is_taken_off(self):
        shift = 1.141
        D.shift_bias(self.source, shift)
        data = D.export_tflite(self.source)
        D.shift_bias(self.source, -shift)
        model = D.Detector()
        FT.load_exported(model, data, self.images, calibrated=shift)
        with torch.no_grad():
            want = self.source.forward_kinds(self.images)[1][..., 1:]
            torch.testing.assert_close(model.forward_kinds(self.images)[1][..., 1:], want, atol=2e-4, rtol=1e-4)

    def test_two_class_graph_gives_its_class_scores(self):
        # One head of A x 3 rows (background, QR, other) per level, as detectors exported before the kinds had.
        body = len(self.convs) - 8
        convs = list(self.convs[:body])
        for i in range(4):
            box, (kw, kb) = self.convs[body + 2 * i: body + 2 * i + 2]
            w = kw.reshape(D.A, D.NUM_KINDS, -1)[:, [0, 0, 1]]
            b = kb.reshape(D.A, D.NUM_KINDS)[:, [0, 0, 1]]
            convs += [box, (w.reshape(D.A * 3, *kw.shape[1:]), b.reshape(-1))]
        model = self.loaded(convs)
        with torch.no_grad():
            want = self.source.forward_kinds(self.images)[1][..., [1, 1, 2]]
            torch.testing.assert_close(model(self.images)[1][..., 1:], want[..., 1:], atol=2e-4, rtol=1e-4)

    def test_graph_without_top_down_path_reads_back_with_it_at_zero(self):
        body = len(FT._conv_bns(self.source))
        model = self.loaded(self.convs[:body] + self.convs[body + 3:])
        with torch.no_grad():
            for m in self.source.lateral:
                m.weight.zero_()
                m.bias.zero_()
            want = self.source.forward_kinds(self.images)
            got = model.forward_kinds(self.images)
        torch.testing.assert_close(got[0], want[0], atol=2e-4, rtol=1e-4)
        torch.testing.assert_close(got[1][..., 1:], want[1][..., 1:], atol=2e-4, rtol=1e-4)

    def test_narrower_detector_reads_back_with_its_shape(self):
        # Other widths, and 2x2 down convolutions at the three finer levels.
        source = trained_looking(D.Detector((12, 24, 40, 64, 96), downs=(2, 2, 2, 3)))
        convs = FT.conv_weights(D.export_tflite(source))
        self.assertEqual(FT.widths_of_convs(convs), (12, 24, 40, 64, 96))
        self.assertEqual(FT.downs_of_convs(convs), (2, 2, 2, 3))
        model = D.Detector(FT.widths_of_convs(convs), downs=FT.downs_of_convs(convs))
        D.load_weights(model, FT.state_from_convs(model, convs))
        FT.rebuild_batch_norms(model, self.images)
        with torch.no_grad():
            torch.testing.assert_close(model.eval().forward_kinds(self.images)[0],
                                       source.forward_kinds(self.images)[0], atol=2e-4, rtol=1e-4)

    def test_graph_of_another_depth_is_refused(self):
        shallow = FT.conv_weights(D.export_tflite(D.Detector(depths=(1, 1, 1, 1))))
        cases = {"shallower detector": shallow, "a convolution missing": self.convs[1:]}
        for name, convs in cases.items():
            with self.assertRaises(ValueError, msg=name):
                FT.state_from_convs(D.Detector(), convs)


class LoadWeights(unittest.TestCase):
    def test_old_shapes_kept_and_new_shapes_copied_from_nearest(self):
        state = older_checkpoint(4)
        model = D.Detector()
        D.load_weights(model, state)
        got = model.state_dict()
        for k in ("box.0.weight", "box.3.bias", "cls.1.weight", "cls.2.bias"):
            per = 4 if k.startswith("box.") else D.NUM_KINDS + 1
            old, new = state[k].reshape(4, per, -1), got[k].reshape(D.A, per, -1)
            self.assertTrue(torch.equal(new[:4], old), k)
            # 5:1 and 1:5 start from 2.5:1 and 1:2.5.
            self.assertTrue(torch.equal(new[4], old[2]), k)
            self.assertTrue(torch.equal(new[5], old[3]), k)
        self.assertTrue(torch.equal(got["stem.conv.weight"], state["stem.conv.weight"]))

    def test_same_shapes_load_unchanged(self):
        state = older_checkpoint(D.A)
        model = D.Detector()
        D.load_weights(model, state)
        self.assertTrue(all(torch.equal(model.state_dict()[k], v) for k, v in state.items()))

    def test_shallower_checkpoint_gives_the_same_outputs(self):
        # Extra blocks start as the identity, so training can go on from a detector that lacked them.
        torch.manual_seed(2)
        shallow = D.Detector(depths=(1, 1, 1, 1)).eval()
        with torch.no_grad():
            for m in shallow.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.running_mean.uniform_(-0.2, 0.2)
                    m.weight.uniform_(0.5, 1.5)
        deep = D.Detector(depths=(1, 2, 2, 1)).eval()
        D.load_weights(deep, shallow.state_dict())
        x = torch.randn(1, 3, D.INPUT, D.INPUT)
        with torch.no_grad():
            for a, b in zip(shallow(x), deep(x)):
                torch.testing.assert_close(b, a)

    def test_checkpoint_without_top_down_path_gives_the_same_outputs(self):
        # The detector as it was before the path: its levels go straight to the heads.
        torch.manual_seed(4)
        source = trained_looking(D.Detector())
        source.top_down = lambda feats: feats
        old = {k: v for k, v in source.state_dict().items() if not k.startswith("lateral.")}
        model = D.Detector()
        D.load_weights(model, old)
        model.eval()
        x = torch.randn(1, 3, 160, 160)
        with torch.no_grad():
            for a, b in zip(source(x), model(x)):
                torch.testing.assert_close(b, a)

    def test_two_class_checkpoint_gives_the_same_class_scores(self):
        # Every non-QR kind starts from the old "other" column, so their maximum is that column.
        state = older_checkpoint(D.A, cls_per=D.NUM_CLASSES + 1)
        model = D.Detector().eval()
        D.load_weights(model, state)
        x = torch.randn(1, 3, D.INPUT, D.INPUT)
        with torch.no_grad():
            _, logits = model(x)
            old = [F.conv2d(f, state[f"cls.{i}.weight"], state[f"cls.{i}.bias"]).permute(0, 2, 3, 1)
                   .reshape(1, -1, D.NUM_CLASSES + 1) for i, f in enumerate(model.features(x))]
        torch.testing.assert_close(logits, torch.cat(old, 1))

    def test_misfit_heads_are_refused(self):
        cases = {
            "box rows not a whole number of shapes": ("box.0.weight", lambda v: v[:-1]),
            "class columns neither two classes nor the kinds": ("cls.1.bias", lambda v: v[: 4 * 4]),
        }
        for name, (key, cut) in cases.items():
            state = older_checkpoint(4)
            state[key] = cut(state[key])
            with self.assertRaises(ValueError, msg=name):
                D.load_weights(D.Detector(), state)

    def test_checkpoint_lacking_a_first_block_is_refused(self):
        state = older_checkpoint(D.A)
        del state["block2.mid.conv.weight"]
        with self.assertRaises(ValueError):
            D.load_weights(D.Detector(), state)


class Kinds(unittest.TestCase):
    def test_kind_of_format(self):
        cases = [("QRCode", 0, 0), ("EAN-13", 1, 1), ("Code128", 1, 1), ("DataMatrix", 1, 2), ("PDF417", 1, 3),
                 ("Aztec", 1, 4), ("MicroQRCode", 0, 0)]
        for fmt, cls, want in cases:
            self.assertEqual(D.kind_of(fmt, cls), want, fmt)
            self.assertEqual(D.KINDS[want] == "QR", cls == 0, fmt)

    def test_merge_takes_the_largest_other_kind(self):
        kinds = torch.tensor([[-2.0, 0.5, -1.0, 3.0, 0.2, -4.0]])
        self.assertEqual(D.merge_kinds(kinds).tolist(), [[-2.0, 0.5, 3.0]])

    @unittest.skipUnless(default_library().exists(), "no TFLite runtime library")
    def test_exported_graph_names_qr_or_other_like_the_merged_model(self):
        # The post-process op picks among the five kinds; the graph maps every kind but QR to class 1.
        model = random_heads(D.Detector())
        with torch.no_grad():
            for m in model.box:
                m.bias.normal_(std=0.5)  # spread boxes, so NMS keeps many detections
            for m in model.cls:  # each anchor shape leans to its own kind, so every kind wins somewhere
                for j in range(D.A):
                    m.bias.view(D.A, D.NUM_KINDS + 1)[j, 1 + j % D.NUM_KINDS] += 3.0
        rng = np.random.default_rng(1)
        inputs = [rng.uniform(-1, 1, (D.INPUT, D.INPUT, 3)).astype(np.float32) for _ in range(2)]
        self.assertTrue(parity.check(model, inputs))
        _, _, count, classes = Runtime().interpreter(D.export_tflite(model), threads=1).run(inputs[0][None])
        got = classes[0, :int(count[0])]
        self.assertGreater(len(got), 5)
        self.assertLessEqual(set(got.tolist()), {0.0, 1.0})


class LoosenBoxes(unittest.TestCase):
    def test_boxes_grow_about_the_same_centre_and_scores_stay(self):
        torch.manual_seed(1)
        model = D.Detector().eval()
        x = torch.randn(1, 3, D.INPUT, D.INPUT)
        anchors = torch.from_numpy(D.make_anchors())
        with torch.no_grad():
            enc0, logits0 = model(x)
            D.loosen_boxes(model, 1.2)
            enc1, logits1 = model(x)
        b0, b1 = D.decode(enc0[0], anchors), D.decode(enc1[0], anchors)
        centre = lambda b: (b[:, :2] + b[:, 2:]) / 2  # noqa: E731
        size = lambda b: b[:, 2:] - b[:, :2]  # noqa: E731
        torch.testing.assert_close(centre(b1), centre(b0))
        torch.testing.assert_close(size(b1), size(b0) * 1.2)
        self.assertTrue(torch.equal(logits1, logits0))

    def test_factor_must_be_positive(self):
        for factor in (0.0, -1.0, float("nan")):
            with self.assertRaises(ValueError, msg=factor):
                D.loosen_boxes(D.Detector(), factor)


class HardNegatives(unittest.TestCase):
    """The extra term sees only background anchors, and only each scene's strongest ones."""

    def loss_added(self, strong_label, weight=1.0, k=4):
        # Two scenes of 40 anchors, all confidently empty, but one anchor of scene 1 scores 0.5 on a kind.
        logits = torch.full((2, 40, D.NUM_KINDS + 1), -8.0)
        labels = torch.zeros(2, 40, dtype=torch.long)
        logits[1, 7, 3] = 0.0
        labels[1, 7] = strong_label
        zeros = torch.zeros(2, 40, 4)
        base = D.dense_loss(zeros, logits, labels, zeros)[0]
        return float(D.dense_loss(zeros, logits, labels, zeros, hard_negatives=weight, hard_k=k)[0] - base)

    def test_strong_background_anchor_gets_the_full_loss(self):
        tiny = float(F.softplus(torch.tensor(-8.0)))  # the loss of each other picked anchor (4 per scene)
        cases = [  # (label of the strong anchor, weight, added loss)
            (0, 1.0, np.log(2) + 7 * tiny),
            (0, 2.0, 2 * (np.log(2) + 7 * tiny)),
            (0, 0.0, 0.0),
            (-1, 1.0, 8 * tiny),  # ignored anchors are not negatives
        ]
        for label, weight, want in cases:
            self.assertAlmostEqual(self.loss_added(label, weight), want, places=5, msg=(label, weight))

    def test_kind_weight_scales_the_kind_cross_entropy_of_positives(self):
        # One positive whose five kinds tie: the kind term adds weight * log(kinds) per positive, and the
        # background anchors (confident already) add nothing to it.
        logits = torch.full((1, 40, D.NUM_KINDS + 1), -8.0)
        labels = torch.zeros(1, 40, dtype=torch.long)
        logits[0, 5, 1:] = 0.0
        labels[0, 5] = 3
        zeros = torch.zeros(1, 40, 4)
        loss = lambda w: float(D.dense_loss(zeros, logits, labels, zeros, kind_weight=w)[0])  # noqa: E731
        for weight in (0.5, 2.0):
            self.assertAlmostEqual(loss(weight) - loss(0.0), weight * np.log(D.NUM_KINDS), places=5)

    def test_positive_anchor_is_not_a_hard_negative(self):
        # As a positive of kind 3 (label 4) the anchor scores 0.5 on another kind: no extra loss for it.
        self.assertLess(self.loss_added(4), 1e-2)


class Distill(unittest.TestCase):
    """The teacher's terms: nothing left to learn when the student agrees, more the further it is off."""

    def test_gap_to_the_teacher(self):
        teacher = torch.full((1, 6, D.NUM_KINDS + 1), -6.0)
        teacher[0, 2, 1] = 3.0  # one anchor the teacher is sure of: its box is learnt too
        labels = torch.zeros(1, 6, dtype=torch.long)
        labels[0, 4] = -1  # ignored anchors teach nothing
        tbox = torch.randn(1, 6, 4)
        off_ignored = teacher.clone()
        off_ignored[0, 4, 2] = 5.0
        off_box_unsure = tbox.clone()
        off_box_unsure[0, 0] += 1.0
        off_box_sure = tbox.clone()
        off_box_sure[0, 2, 0] += 1.0
        off_score = teacher.clone()
        off_score[0, 2, 1] = 0.0
        cases = [  # (name, student logits, student boxes, class term > 0, box term > 0)
            ("agrees", teacher, tbox, False, False),
            ("off on an ignored anchor", off_ignored, tbox, False, False),
            ("box off where the teacher sees nothing", teacher, off_box_unsure, False, False),
            ("box off where the teacher is sure", teacher, off_box_sure, False, True),
            ("score off", off_score, tbox, True, False),
        ]
        for name, logits, boxes, cls_off, box_off in cases:
            cls, box = D.distill_loss(boxes, logits, labels, tbox, teacher)
            # Agreeing gives about zero, never below: the floor taken off is the targets' own entropy.
            for term, off in ((float(cls), cls_off), (float(box), box_off)):
                if off:
                    self.assertGreater(term, 1e-3, name)
                else:
                    self.assertLess(abs(term), 1e-3, name)


class Prune(unittest.TestCase):
    def test_dead_channels_go_and_the_outputs_stay(self):
        # Half the stride-8 channels and half of each inner set of its block are dead (always zero): a
        # detector narrowed to the live ones gives the same outputs, so every weight went to its place.
        model = trained_looking(D.Detector())
        c1 = model.widths[1]
        dead = torch.arange(0, c1, 2)
        with torch.no_grad():
            # Apart inner sets: the reduction's dead outputs are not the 3x3's.
            for cb, rows in ((model.down1, dead), (model.block1.reduce, torch.arange(0, c1 // 2, 2)),
                             (model.block1.mid, torch.arange(1, c1 // 2, 2))):
                cb.bn.weight[rows] = 0.0
                cb.bn.bias[rows] = -1.0
            model.block1.expand.bn.weight[dead] = 0.0
            model.block1.expand.bn.bias[dead] = 0.0
            model.lateral[0].weight[dead] = 0.0
            model.lateral[0].bias[dead] = 0.0
        images = torch.randn(4, 3, 128, 128)
        widths = (model.widths[0], c1 // 2, *model.widths[2:])
        narrow = P.prune(model, widths, images, restat=False)
        self.assertEqual(narrow.widths, widths)
        with torch.no_grad():
            for got, want in zip(narrow.forward_kinds(images), model.forward_kinds(images)):
                torch.testing.assert_close(got, want, atol=1e-5, rtol=1e-5)

    def test_impossible_widths_are_refused(self):
        model = D.Detector().eval()
        images = torch.randn(2, 3, 64, 64)
        for widths in ((16, 40, 64, 96, 128), (16, 32, 64, 96), (16, 31, 64, 96, 128)):
            with self.assertRaises(ValueError, msg=widths):
                P.prune(model, widths, images)


class Widen(unittest.TestCase):
    def test_wider_detector_gives_the_same_outputs_and_its_new_channels_can_learn(self):
        for fine in (0, 12):
            model = trained_looking(D.Detector(fine=fine))
            widths = (24, 48, 96, 144, 192)
            wide = P.widen(model, widths)
            self.assertEqual(wide.widths, widths)
            images = torch.randn(3, 3, 128, 128)
            for train in (False, True):  # batch statistics too: the old channels' sums are unchanged
                model.train(train)
                wide.train(train)
                with torch.no_grad():
                    for got, want in zip(wide.forward_kinds(images), model.forward_kinds(images)):
                        torch.testing.assert_close(got, want, atol=1e-5, rtol=1e-5, msg=f"fine {fine}")
            # The new channels carry signal, and a loss reaches the zero weights that read them.
            wide.train()
            boxes, logits = wide.forward_kinds(images)
            (boxes.square().mean() + logits.square().mean()).backward()
            for name, grad in (("box head", wide.box[0].weight.grad[:, 32:]),
                               ("stride-16 down", wide.down2.conv.weight.grad[:64, 32:]),
                               ("stride-32 reduction", wide.block3.reduce.conv.weight.grad[:48, 96:])):
                self.assertGreater(grad.abs().sum().item(), 0.0, f"{name}, fine {fine}")
            # It reads back from a checkpoint with its widths.
            with tempfile.TemporaryDirectory() as tmp:
                path = Path(tmp) / "wide.pt"
                torch.save(wide.state_dict(), path)
                self.assertEqual(D.load_checkpoint(path).widths, widths)

    def test_narrower_or_odd_widths_are_refused(self):
        model = D.Detector().eval()
        for widths in ((16, 30, 64, 96, 128), (24, 48, 96, 144), (24, 49, 96, 144, 192)):
            with self.assertRaises(ValueError, msg=widths):
                P.widen(model, widths)


class ShrinkDowns(unittest.TestCase):
    def test_kernel_without_outer_taps_gives_the_same_outputs(self):
        # A 3x3 stride-2 window reaches one pixel past the 2x2 one: with those taps zero, the 2x2 detector
        # computes the same sums, so every tap went to its place.
        model = trained_looking(D.Detector(downs=(3, 3, 3, 3)))
        with torch.no_grad():
            for down in (model.down1, model.down2, model.down3):
                down.conv.weight[:, :, 2, :] = 0.0
                down.conv.weight[:, :, :, 2] = 0.0
        images = torch.randn(4, 3, 128, 128)
        small = P.shrink_downs(model, (2, 2, 2, 3), images, restat=False)
        self.assertEqual(small.downs, (2, 2, 2, 3))
        self.assertEqual(tuple(small.down1.conv.weight.shape[-2:]), (2, 2))
        with torch.no_grad():
            for got, want in zip(small.forward_kinds(images), model.forward_kinds(images)):
                torch.testing.assert_close(got, want, atol=1e-5, rtol=1e-5)
        # It also reads back from a checkpoint with its kernels.
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "small.pt"
            torch.save(small.state_dict(), path)
            self.assertEqual(D.load_checkpoint(path).downs, (2, 2, 2, 3))

    def test_outer_taps_join_their_neighbours_inside(self):
        w = torch.arange(9.0).reshape(1, 1, 3, 3)  # rows (0 1 2), (3 4 5), (6 7 8)
        torch.testing.assert_close(P.fold_kernel(w, 2), torch.tensor([[[[0.0, 1 + 2], [3 + 6, 4 + 5 + 7 + 8]]]]))

    def test_bad_kernels_are_refused(self):
        model = D.Detector(downs=(2, 2, 3, 3)).eval()
        images = torch.randn(2, 3, 64, 64)
        for downs in ((3, 2, 2, 2), (2, 2, 2), (0, 2, 2, 2)):
            with self.assertRaises(ValueError, msg=downs):
                P.shrink_downs(model, downs, images)


class SplitStem(unittest.TestCase):
    """The 4x4 stem split into two 2x2 steps with a ReLU between: training goes on from a one-step detector."""

    def setUp(self):
        self.source = trained_looking(D.Detector())
        self.images = torch.rand(2, 3, 128, 128) * 2 - 1  # the input's whole -1..1 range

    def test_split_detector_gives_the_same_outputs_and_keeps_its_stem(self):
        # 12: shifted copies; 24: pairs relu(x), relu(-x); 14 and 26: extra channels the second step does not use
        for fine in (12, 14, 24, 26):
            model = D.Detector(fine=fine)
            D.load_weights(model, self.source.state_dict())
            model.eval()
            with torch.no_grad():
                for got, want in zip(model.forward_kinds(self.images), self.source.forward_kinds(self.images)):
                    torch.testing.assert_close(got, want, atol=1e-5, rtol=1e-5, msg=f"fine {fine}")
            with tempfile.TemporaryDirectory() as tmp:
                path = Path(tmp) / "split.pt"
                torch.save(model.state_dict(), path)
                self.assertEqual(D.load_checkpoint(path).fine, fine)
                self.assertEqual(D.load_checkpoint(path, fine=fine).fine, fine)

    @unittest.skipUnless(default_library().exists(), "no TFLite runtime library")
    def test_exported_split_stem_matches_for_float_and_byte_input(self):
        pixels = np.random.default_rng(2).integers(0, 256, (1, D.INPUT, D.INPUT, 3))
        x = ((pixels - 127.5) / 127.5).astype(np.float32)
        with torch.no_grad():
            want_box, want_scores = self.source(torch.from_numpy(x).permute(0, 3, 1, 2))
        want_scores = torch.sigmoid(want_scores[..., 1:]).numpy()
        for fine in (12, 24):
            model = D.Detector(fine=fine)
            D.load_weights(model, self.source.state_dict())
            self.check_exported(model.eval(), x, pixels, want_box, want_scores)

    def check_exported(self, model, x, pixels, want_box, want_scores):
        runs = [Runtime().interpreter(D.export_tflite(model, uint8_input=uint8_input, raw_heads=True), threads=1)
                .run(image) for uint8_input, image in ((False, x), (True, pixels.astype(np.uint8)))]
        (box, scores), (byte_box, byte_scores) = runs
        np.testing.assert_allclose(box, want_box.numpy(), atol=2e-4)
        np.testing.assert_allclose(scores.max(-1), want_scores.max(-1), atol=2e-4)
        # The byte input's -0.5 / 127.5 goes into the first step's bias: the same sums up to rounding.
        np.testing.assert_allclose(byte_box, box, atol=1e-5)
        np.testing.assert_allclose(byte_scores, scores, atol=1e-5)

    def test_too_few_channels_are_refused(self):
        with self.assertRaises(ValueError):
            D.load_weights(D.Detector(fine=8), self.source.state_dict())


class Calibration(unittest.TestCase):
    def test_threshold_lets_through_the_allowed_false_candidates(self):
        cases = [  # (false scores, allowed, threshold)
            ([0.9, 0.5, 0.3], 1, 0.5 + 1e-4),
            ([0.3, 0.9, 0.5], 0, 0.9 + 1e-4),  # order of collection does not matter
            ([0.12, 0.09, 0.06], 0, 0.12 + 1e-4),  # below the engine's 0.25: scores will be raised
            ([0.9, 0.5], 2, C.FLOOR),  # no more candidates than allowed
            ([], 0, C.FLOOR),
            ([0.99, 0.98], 0, 0.95),
        ]
        for scores, allowed, want in cases:
            self.assertAlmostEqual(C.threshold_for(scores, allowed), want, places=9, msg=(scores, allowed))
        # a lower floor lets the threshold follow look-alikes that score under the default one
        self.assertAlmostEqual(C.threshold_for([0.04, 0.03, 0.02], 1, floor=0.01), 0.03 + 1e-4, places=9)
        self.assertAlmostEqual(C.threshold_for([0.04], 1, floor=0.01), 0.01, places=9)

    def test_shift_moves_the_threshold_to_the_engines(self):
        model = random_heads(D.Detector())
        x = torch.randn(1, 3, 64, 64)
        before = torch.sigmoid(model.forward_kinds(x)[1][..., 1:])
        D.shift_bias(model, C.logit(0.25) - C.logit(0.1))
        after = torch.sigmoid(model.forward_kinds(x)[1][..., 1:])
        # What scored above 0.1 now scores above 0.25, and nothing else does.
        self.assertTrue(torch.equal(before > 0.1, after > 0.25))


class SceneRepeat(unittest.TestCase):
    def test_scene_takes_largest_factor_among_its_symbols(self):
        repeat = T.parse_repeat(["Aztec:3", "DataMatrix:2"])
        cases = [
            ([], 1),  # code-free scenes are still drawn
            (["QRCode"], 1),
            (["QRCode", "DataMatrix"], 2),
            (["DataMatrix", "Aztec", "EAN-13"], 3),
        ]
        for formats, want in cases:
            record = {"symbols": [{"format": f} for f in formats]}
            self.assertEqual(T.scene_repeat(record, repeat), want, formats)

    def test_bad_factors_are_refused(self):
        for item in ("Aztec", "Aztec:0", ":3", "Aztec:-1", "Aztec:x"):
            with self.assertRaises(ValueError, msg=item):
                T.parse_repeat([item])


def step_state(model, counters_by=0):
    """Moves every floating-point tensor of the model's state by 1 and every integer one by `counters_by`."""
    with torch.no_grad():
        for v in model.state_dict().values():
            v.add_(1.0 if v.is_floating_point() else counters_by)


class EmaWeights(unittest.TestCase):
    def test_average_follows_weights_and_loads_as_a_detector(self):
        model = D.Detector()
        ema = T.EmaWeights(model, 0.9)
        start = {k: v.clone() for k, v in ema.state.items()}
        step_state(model, counters_by=5)
        for _ in range(3):
            ema.update(model)
        # Ramp: decays 2/11, 3/12, 4/13; after them 1 - 2/11 * 3/12 * 4/13 of the step is taken.
        taken = 1 - (2 / 11) * (3 / 12) * (4 / 13)
        for k, v in model.state_dict().items():
            if v.is_floating_point():
                self.assertTrue(torch.allclose(ema.state[k], start[k] + taken, atol=1e-5), k)
            else:
                self.assertTrue(torch.equal(ema.state[k], v), k)  # counters are copied, not averaged
        # The average is a checkpoint like any other.
        with tempfile.TemporaryDirectory() as tmp:
            torch.save(ema.state, Path(tmp) / "ema.pt")
            loaded = D.load_checkpoint(Path(tmp) / "ema.pt")
        for k, v in loaded.state_dict().items():
            self.assertTrue(torch.equal(v, ema.state[k]), k)

    def test_decay_reaches_its_setting(self):
        model = D.Detector()
        ema = T.EmaWeights(model, 0.5)
        start = {k: v.clone() for k, v in ema.state.items()}
        step_state(model)
        for _ in range(20):
            ema.update(model)
        # By then the setting (0.5) caps the ramp: within 2^-k of the weights after k capped steps.
        k = next(k for k, v in start.items() if v.is_floating_point())
        self.assertLess(float((model.state_dict()[k] - ema.state[k]).abs().max()), 1e-4)


def code(box, kind=0, fraction=0.1):
    return {"box": box, "class": kind, "short_side_fraction": fraction}


class Evaluation(unittest.TestCase):
    A, B = [0.1, 0.1, 0.3, 0.3], [0.6, 0.6, 0.8, 0.8]

    def test_detections_match_codes_once_each(self):
        a, b = self.A, self.B
        near_a = [0.11, 0.1, 0.31, 0.3]
        cases = [  # (codes, detections as (score, class, box), per code (class right, any class), false)
            ([code(a)], [(0.9, 0, a)], [(True, True)], 0),
            ([code(a)], [(0.9, 1, a)], [(False, True)], 0),  # wrong class: a miss, but not a false detection
            ([code(a), code(near_a)], [(0.9, 0, a)], [(True, True), (False, True)], 0),  # one box, one code
            ([code(a)], [(0.9, 0, a), (0.8, 0, b)], [(True, True)], 1),
            ([], [(0.9, 0, a), (0.5, 1, b)], [], 2),
        ]
        for codes, dets, want, false in cases:
            self.assertEqual(E.match_frame(codes, dets), (want, false), (codes, dets))

    def test_sweep_reports_the_best_recall_within_each_level(self):
        frames = [
            ([code(self.A), code(self.B, 1, 0.02)], [(0.8, 0, self.A), (0.3, 1, self.B)]),
            ([], [(0.5, 0, self.A)]),
        ]
        views = [[0.6], [0.2]]
        rows = [S.at_threshold(frames, views, t) for t in S.THRESHOLDS]
        cases = [  # (false counted per, level, recall of codes >= 5%, recall of all codes)
            ("false_per_code_free_frame", 0.0, 1.0, 0.5),  # the small code's 0.3 lies under the false 0.5
            ("false_per_code_free_frame", 1.0, 1.0, 1.0),
            ("false_per_view", 0.0, 1.0, 0.5),
            ("false_per_view", 0.5, 1.0, 1.0),
        ]
        for key, level, big, every in cases:
            row = S.best_within(rows, key, level)
            self.assertEqual((row["recall_ge_5pct"], row["recall_all"]), (big, every), (key, level))
            self.assertLessEqual(row[key], level)
        # No threshold keeps a view scoring above the highest one tried.
        high = [S.at_threshold(frames, [[0.99]], t) for t in S.THRESHOLDS]
        self.assertIsNone(S.best_within(high, "false_per_view", 0.0))


if __name__ == "__main__":
    unittest.main()
