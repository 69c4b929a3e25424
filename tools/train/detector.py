"""The code detector: a small SSD-style network for 448x448 RGB frames, its anchors, its training loss, and
its export to a .tflite file with TFLite_Detection_PostProcess (outputs: scores, boxes, count, classes).

Layout decisions, all for the 2.2 runtime's plain SSE2 float kernels (about 14 GMAC/s on one thread):
a 4x4 stride-4 stem does the first downsampling almost for free, stride-2 3x3 convolutions, narrow
bottleneck blocks (no depthwise convolutions: this runtime's depthwise kernel is slow), a cheap top-down
path (1x1 at the coarse level, then nearest-neighbour upsampling), 1x1 heads, and four anchor levels
(strides 8 to 64)."""
from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

INPUT = 448
NUM_CLASSES = 2  # 0 QR code, 1 every other symbology
# The heads score finer kinds, merged into the two classes in the graph ("other" takes the kinds' maximum).
# "Other" is a union of unlike looks (bars, square 2D, stacked rows): a linear head scores each look well on
# its own but not their union, and QR codes were too often called "other" and square 2D codes "QR".
KINDS = ("QR", "linear", "DataMatrix", "PDF417", "Aztec")
NUM_KINDS = len(KINDS)
KIND_OF_FORMAT = {"QRCode": 0, "DataMatrix": 2, "PDF417": 3, "Aztec": 4}


def kind_of(fmt: str, cls: int) -> int:
    """A symbol's kind from its format name; formats not listed go by their class (QR, else linear)."""
    return KIND_OF_FORMAT.get(fmt, 0 if cls == 0 else 1)

# Box coder scales of the post-process op (as in TensorFlow's SSD configs).
Y_SCALE, X_SCALE, H_SCALE, W_SCALE = 10.0, 10.0, 5.0, 5.0
# Per level: (stride, anchor base size in input pixels).
LEVELS = [(8, 12.0), (16, 28.0), (32, 64.0), (64, 150.0)]
# Per location: (scale factor, height / width). The 5:1 shapes are for 1D codes, which a portrait frame
# squashed to a square makes wider still.
ANCHOR_SHAPES = [(1.0, 1.0), (1.5, 1.0), (1.2, 0.4), (1.2, 2.5), (1.2, 0.2), (1.2, 5.0)]
A = len(ANCHOR_SHAPES)
# Bottleneck blocks per level (strides 8, 16, 32, 64). The second blocks at strides 16 and 32 cost about
# 1.2 ms of the run time and give the middle levels, which see most codes, more depth and context.
DEPTHS = (1, 2, 2, 1)
# Channels of the stem and of the levels at strides 8 to 64.
WIDTHS = (16, 32, 64, 96, 128)
# Kernel sizes of the stride-2 convolutions into the levels at strides 8 to 64.
DOWNS = (3, 3, 3, 3)


def make_anchors(size: int = INPUT) -> np.ndarray:
    """[N, 4] anchors (ycenter, xcenter, h, w), normalised to size, in the order of the flattened heads:
    level, then row, column, anchor shape. Training on crops uses the crop's size; the model uses INPUT."""
    rows = []
    for stride, base in LEVELS:
        n = size // stride
        for y in range(n):
            for x in range(n):
                for scale, ratio in ANCHOR_SHAPES:
                    area = (base * scale) ** 2
                    w = math.sqrt(area / ratio)
                    h = w * ratio
                    rows.append(((y + 0.5) * stride / size, (x + 0.5) * stride / size, h / size, w / size))
    return np.asarray(rows, np.float32)


class ConvBN(nn.Module):
    """Convolution + batch norm + ReLU, padded the way TensorFlow's SAME padding does (extra pixel after)."""

    def __init__(self, cin, cout, k, stride=1, groups=1, relu=True, same=True):
        super().__init__()
        self.k, self.stride, self.same = k, stride, same
        self.conv = nn.Conv2d(cin, cout, k, stride, 0, groups=groups, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.relu = relu

    def pads(self, size):
        if not self.same:
            return (0, 0)
        out = -(-size // self.stride)
        total = max((out - 1) * self.stride + self.k - size, 0)
        return (total // 2, total - total // 2)

    def forward(self, x):
        ph = self.pads(x.shape[2])
        pw = self.pads(x.shape[3])
        if any(ph) or any(pw):
            x = F.pad(x, (pw[0], pw[1], ph[0], ph[1]))
        x = self.bn(self.conv(x))
        return F.relu(x) if self.relu else x


class Bottleneck(nn.Module):
    """1x1 reduce, 3x3, 1x1 expand, with a residual connection. The runtime's depthwise kernel is several
    times slower per multiply than its full convolution, so the blocks use narrow full 3x3 convolutions."""

    def __init__(self, c):
        super().__init__()
        self.reduce = ConvBN(c, c // 2, 1)
        self.mid = ConvBN(c // 2, c // 2, 3)
        self.expand = ConvBN(c // 2, c, 1, relu=False)

    def forward(self, x):
        return F.relu(x + self.expand(self.mid(self.reduce(x))))


def widths_of(state: dict) -> tuple[int, ...]:
    """The channel counts (stem, then strides 8 to 64) of a checkpoint."""
    names = ("stem", "down1", "down2", "down3", "down4")
    return tuple(int(state[f"{name}.conv.weight"].shape[0]) for name in names)


def downs_of(state: dict) -> tuple[int, ...]:
    """The kernel sizes of a checkpoint's four down convolutions."""
    return tuple(int(state[f"down{i}.conv.weight"].shape[-1]) for i in range(1, 5))


class Detector(nn.Module):
    def __init__(self, widths=WIDTHS, depths=DEPTHS, downs=DOWNS, fine=0):
        super().__init__()
        c0, c1, c2, c3, c4 = widths
        k1, k2, k3, k4 = downs
        self.widths, self.downs, self.fine = widths, downs, fine
        # fine > 0: the stem in two 2x2 stride-2 steps, `fine` channels at 224 with a ReLU between, so the
        # first features see edges at half the stride. fine == 0: one linear 4x4 stride-4 step.
        self.stem0 = nn.Conv2d(3, fine, 2, 2) if fine else None       # 224
        self.stem = (ConvBN(fine, c0, 2, stride=2, same=False) if fine
                     else ConvBN(3, c0, 4, stride=4, same=False))     # 112
        self.down1 = ConvBN(c0, c1, k1, stride=2)                     # 56
        self.block1 = Bottleneck(c1)
        self.down2 = ConvBN(c1, c2, k2, stride=2)                     # 28
        self.block2 = Bottleneck(c2)
        self.down3 = ConvBN(c2, c3, k3, stride=2)                     # 14
        self.block3 = Bottleneck(c3)
        self.down4 = ConvBN(c3, c4, k4, stride=2)                     # 7
        self.block4 = Bottleneck(c4)
        feats = [c1, c2, c3, c4]
        # Further blocks per level, after the first. They start as the identity (zero scale on the last batch
        # norm), so a checkpoint of a shallower detector loads and gives the same outputs.
        self.more = nn.ModuleList([nn.Sequential(*[Bottleneck(c) for _ in range(d - 1)])
                                   for c, d in zip(feats, depths)])
        for seq in self.more:
            for blk in seq:
                nn.init.zeros_(blk.expand.bn.weight)
        # Top-down path: each of the three finer levels adds its coarser neighbour (1x1 to its width, then
        # nearest x2) before its heads, so they see context past their own receptive field (28 px at stride
        # 8). Zero start: a checkpoint without it loads and gives the same outputs.
        self.lateral = nn.ModuleList([nn.Conv2d(feats[i + 1], feats[i], 1) for i in range(3)])
        for m in self.lateral:
            nn.init.zeros_(m.weight)
            nn.init.zeros_(m.bias)
        # Heads: 1x1 to boxes and to kind logits (column 0 is the background column the post-process op
        # ignores); the blocks before them give the context.
        self.box = nn.ModuleList([nn.Conv2d(c, A * 4, 1) for c in feats])
        self.cls = nn.ModuleList([nn.Conv2d(c, A * (NUM_KINDS + 1), 1) for c in feats])
        prior = -math.log((1 - 0.01) / 0.01)
        for m in self.cls:
            nn.init.zeros_(m.weight)
            nn.init.constant_(m.bias, prior)
        for m in self.box:
            nn.init.normal_(m.weight, std=0.01)
            nn.init.zeros_(m.bias)

    def features(self, x):
        if self.stem0 is not None:
            x = F.relu(self.stem0(x))
        x = self.stem(x)
        f1 = self.more[0](self.block1(self.down1(x)))
        f2 = self.more[1](self.block2(self.down2(f1)))
        f3 = self.more[2](self.block3(self.down3(f2)))
        f4 = self.more[3](self.block4(self.down4(f3)))
        return self.top_down([f1, f2, f3, f4])

    def top_down(self, feats):
        out = list(feats)
        for i in (2, 1, 0):
            up = F.interpolate(self.lateral[i](out[i + 1]), scale_factor=2, mode="nearest")
            h, w = out[i].shape[2:]
            out[i] = F.relu(out[i] + up[:, :, :h, :w])  # odd sizes (not 448's) round the coarse level up
        return out

    def forward_kinds(self, x):
        """x: [B, 3, 448, 448] normalised to -1..1. Returns (box encodings [B, N, 4], kind logits
        [B, N, NUM_KINDS + 1])."""
        boxes, logits = [], []
        for i, f in enumerate(self.features(x)):
            b = self.box[i](f).permute(0, 2, 3, 1).reshape(x.shape[0], -1, 4)
            c = self.cls[i](f).permute(0, 2, 3, 1).reshape(x.shape[0], -1, NUM_KINDS + 1)
            boxes.append(b)
            logits.append(c)
        return torch.cat(boxes, 1), torch.cat(logits, 1)

    def forward(self, x):
        """As the exported graph: (box encodings [B, N, 4], class logits [B, N, NUM_CLASSES + 1])."""
        boxes, kinds = self.forward_kinds(x)
        return boxes, merge_kinds(kinds)


def merge_kinds(kind_logits: torch.Tensor) -> torch.Tensor:
    """[..., background, QR, other kinds...] -> [..., background, QR, max of the other kinds]."""
    return torch.cat([kind_logits[..., :2], kind_logits[..., 2:].amax(-1, keepdim=True)], -1)


def nearest_shapes(old_count: int) -> list[int]:
    """For each of ANCHOR_SHAPES, the index of the nearest (in log scale and log aspect) among the first
    old_count shapes."""
    def distance(a, b):
        return abs(math.log(a[0] / b[0])) + abs(math.log(a[1] / b[1]))
    return [min(range(old_count), key=lambda j: distance(ANCHOR_SHAPES[j], shape)) for shape in ANCHOR_SHAPES]


def load_weights(model: Detector, state: dict) -> None:
    """Loads a checkpoint, also one trained with fewer anchor shapes (a prefix of ANCHOR_SHAPES): each new
    shape's head channels start from the nearest old shape; or one with fewer blocks per level: the blocks it
    lacks keep their identity start; or one without the top-down path, which keeps its zero start; or one
    that scored the two classes only: every non-QR kind starts from the "other" column, so the merged scores
    are unchanged; or one with a one-step stem into a model with a split one (see split_stem)."""
    own = model.state_dict()
    fitted = dict(state)
    if model.fine and "stem0.weight" not in state:
        fitted.update(split_stem(state, model.fine))
    for k, v in state.items():
        if k.startswith(("box.", "cls.")) and v.shape != own[k].shape:
            box_rows = state.get(f"box.{k.split('.')[1]}.bias")
            old_a = box_rows.shape[0] // 4 if box_rows is not None else 0
            per = 4 if k.startswith("box.") else (v.shape[0] // old_a if old_a else 0)
            allowed = (4,) if k.startswith("box.") else (NUM_CLASSES + 1, NUM_KINDS + 1)
            if (not old_a or old_a > A or v.shape[0] != old_a * per or v.shape[1:] != own[k].shape[1:]
                    or per not in allowed):
                raise ValueError(f"checkpoint tensor {k} {tuple(v.shape)} does not fit {tuple(own[k].shape)}")
            v = v.reshape(old_a, per, *v.shape[1:])[nearest_shapes(old_a)]
            if k.startswith("cls.") and per == NUM_CLASSES + 1:
                v = v[:, [0, 1] + [2] * (NUM_KINDS - 1)]
            fitted[k] = v.reshape(own[k].shape)
    missing, unexpected = model.load_state_dict(fitted, strict=False)
    lacking = [k for k in missing if not k.startswith(("more.", "lateral."))]
    if unexpected or lacking:
        raise ValueError(f"checkpoint does not fit: missing {lacking[:3]}, unexpected {unexpected[:3]}")


def split_stem(state: dict, fine: int) -> dict:
    """A 4x4 stride-4 stem as two 2x2 stride-2 steps with the same outputs. The first copies each 2x2 patch
    into 12 channels, the second applies the old weights to them. With 24 channels or more the copies come
    in pairs, relu(x) and relu(-x), and the second step takes their difference: every ReLU bends at mid-grey,
    so training can make the step nonlinear at once. With 12 to 23 the copies are shifted by +1, so the ReLU
    passes every value of the -1..1 input (and stays linear until training moves it); the +1 goes into the
    batch norm's mean. Channels past those start random in the first step and unused by the second."""
    if fine < 12:
        raise ValueError(f"a split stem needs at least 12 channels, got {fine}")
    old = state["stem.conv.weight"]  # [c0, 3, 4, 4]
    c0 = old.shape[0]
    paired = fine >= 24
    used = 24 if paired else 12
    first = torch.zeros(fine, 3, 2, 2)
    second = torch.zeros(c0, fine, 2, 2)
    bias = torch.zeros(fine)
    for color in range(3):
        for dy in range(2):
            for dx in range(2):
                k = color * 4 + dy * 2 + dx
                first[k, color, dy, dx] = 1.0
                second[:, k] = old[:, color, dy::2, dx::2]
                if paired:
                    first[12 + k, color, dy, dx] = -1.0
                    second[:, 12 + k] = -old[:, color, dy::2, dx::2]
    if fine > used:
        g = torch.Generator().manual_seed(0)
        first[used:] = torch.randn(fine - used, 3, 2, 2, generator=g) * 0.3
    mean = state["stem.bn.running_mean"]
    if not paired:
        bias[:12] = 1.0
        mean = mean + old.sum(dim=(1, 2, 3))
    return {"stem0.weight": first, "stem0.bias": bias, "stem.conv.weight": second, "stem.bn.running_mean": mean}


def load_checkpoint(path, fine: int | None = None) -> Detector:
    """A detector of the checkpoint's widths, with its weights (see load_weights). fine: the two-step stem's
    width; None keeps the checkpoint's stem, and a one-step stem is split (see split_stem)."""
    state = torch.load(path, map_location="cpu")
    if fine is None:
        fine = int(state["stem0.weight"].shape[0]) if "stem0.weight" in state else 0
    model = Detector(widths_of(state), downs=downs_of(state), fine=fine)
    load_weights(model, state)
    return model


def shift_bias(model: Detector, delta: float) -> None:
    """Adds `delta` to every kind logit (the background column stays): the calibration's shift."""
    with torch.no_grad():
        for head in model.cls:
            b = head.bias.view(A, NUM_KINDS + 1)
            b[:, 1:] += delta


def loosen_boxes(model: Detector, factor: float) -> None:
    """Makes every predicted box `factor` times taller and wider about the same centre (a constant on the
    size encodings' bias). Readers need the quiet zone, and a box edge a few pixels inside the bars loses
    the read while still matching the code well."""
    if not factor > 0:
        raise ValueError(f"box factor must be positive, got {factor}")
    with torch.no_grad():
        for head in model.box:
            b = head.bias.view(A, 4)
            b[:, 2] += H_SCALE * math.log(factor)
            b[:, 3] += W_SCALE * math.log(factor)


# ---------------------------------------------------------------------------------------------------
# Matching and loss


def box_iou(a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    """a [N,4], b [M,4] as (ymin, xmin, ymax, xmax) -> [N, M]."""
    area_a = (a[:, 2] - a[:, 0]).clamp(min=0) * (a[:, 3] - a[:, 1]).clamp(min=0)
    area_b = (b[:, 2] - b[:, 0]).clamp(min=0) * (b[:, 3] - b[:, 1]).clamp(min=0)
    lt = torch.max(a[:, None, :2], b[None, :, :2])
    rb = torch.min(a[:, None, 2:], b[None, :, 2:])
    inter = (rb - lt).clamp(min=0).prod(2)
    return inter / (area_a[:, None] + area_b[None, :] - inter + 1e-9)


def anchors_as_corners(anchors: torch.Tensor) -> torch.Tensor:
    yc, xc, h, w = anchors.unbind(1)
    return torch.stack([yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], 1)


def encode(gt: torch.Tensor, anchors: torch.Tensor) -> torch.Tensor:
    """gt [N,4] corners, anchors [N,4] centre form -> encodings (ty, tx, th, tw) with the op's scales."""
    h = (gt[:, 2] - gt[:, 0]).clamp(min=1e-4)
    w = (gt[:, 3] - gt[:, 1]).clamp(min=1e-4)
    yc = (gt[:, 0] + gt[:, 2]) / 2
    xc = (gt[:, 1] + gt[:, 3]) / 2
    ya, xa, ha, wa = anchors.unbind(1)
    return torch.stack([(yc - ya) / ha * Y_SCALE, (xc - xa) / wa * X_SCALE,
                        torch.log(h / ha) * H_SCALE, torch.log(w / wa) * W_SCALE], 1)


def decode(enc: torch.Tensor, anchors: torch.Tensor) -> torch.Tensor:
    ya, xa, ha, wa = anchors.unbind(1)
    yc = enc[..., 0] / Y_SCALE * ha + ya
    xc = enc[..., 1] / X_SCALE * wa + xa
    h = torch.exp(enc[..., 2] / H_SCALE) * ha
    w = torch.exp(enc[..., 3] / W_SCALE) * wa
    return torch.stack([yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], -1)


def match(gt_boxes: torch.Tensor, gt_classes: torch.Tensor, anchors: torch.Tensor, anchor_corners: torch.Tensor,
          pos_iou=0.5, neg_iou=0.4, topk=4, ignore_boxes: torch.Tensor | None = None):
    """Per anchor: class target (-1 ignore, 0 background, 1.. class + 1) and the matched box index.
    ignore_boxes: codes cut by a training crop; anchors on them are neither positives nor negatives."""
    n = anchors.shape[0]
    labels = torch.zeros(n, dtype=torch.long)
    matched = torch.zeros(n, dtype=torch.long)
    if ignore_boxes is not None and ignore_boxes.numel() > 0:
        labels[box_iou(anchor_corners, ignore_boxes).max(1).values > 0.2] = -1
    if gt_boxes.numel() == 0:
        return labels, matched
    iou = box_iou(anchor_corners, gt_boxes)  # [N, M]
    best_iou, best_gt = iou.max(1)
    labels[(best_iou >= neg_iou) & (best_iou < pos_iou)] = -1
    pos = best_iou >= pos_iou
    matched[:] = best_gt
    # Small and thin codes overlap no anchor well: give every code its few best anchors.
    k = min(topk, n)
    top_iou, top_idx = iou.topk(k, dim=0)  # [k, M]
    for j in range(gt_boxes.shape[0]):
        sel = top_idx[:, j][top_iou[:, j] > 0.05]
        if sel.numel() == 0:
            sel = top_idx[:1, j]
        pos[sel] = True
        matched[sel] = j
    labels[pos] = gt_classes[matched[pos]] + 1
    return labels, matched


def focal_loss(logits: torch.Tensor, targets: torch.Tensor, alpha=0.25, gamma=2.0) -> torch.Tensor:
    p = torch.sigmoid(logits)
    ce = F.binary_cross_entropy_with_logits(logits, targets, reduction="none")
    pt = p * targets + (1 - p) * (1 - targets)
    a = alpha * targets + (1 - alpha) * (1 - targets)
    return a * (1 - pt) ** gamma * ce


def anchor_targets(boxes, classes, anchors, anchor_corners, ignore_boxes=None):
    """One image's per-anchor targets: labels [N] (-1 ignore, 0 background, class + 1) and box encodings
    [N, 4] (zero where not positive). Cheap enough for the data-loading workers."""
    labels, matched = match(boxes, classes, anchors, anchor_corners, ignore_boxes=ignore_boxes)
    enc = torch.zeros(anchors.shape[0], 4)
    posm = labels > 0
    if posm.any():
        enc[posm] = encode(boxes[matched[posm]], anchors[posm])
    return labels, enc


def dense_loss(box_enc, logits, labels, box_targets, hard_negatives=0.0, hard_k=16, kind_weight=0.5):
    """Batched loss on precomputed targets: kind logits [B, N, NUM_KINDS + 1], labels [B, N] (kind + 1),
    box_targets [B, N, 4]. Focal loss over every anchor that is not ignored, a kind cross-entropy and smooth
    L1 over the positives, all per positive. hard_negatives > 0 adds, with that weight, a plain binary
    cross-entropy on each image's hard_k highest-scoring background anchors (their best kind). kind_weight:
    the kind cross-entropy's weight."""
    valid = labels >= 0
    posm = labels > 0
    onehot = F.one_hot(labels.clamp(min=0), NUM_KINDS + 1)[..., 1:].float()
    cls = focal_loss(logits[..., 1:][valid], onehot[valid]).sum()
    if hard_negatives > 0:
        # The focal term all but ignores a background anchor scoring 0.3 (gamma 2 scales its loss by 0.09),
        # yet that is a false detection at the engine's 0.25: the strongest ones get the full loss.
        best = logits[..., 1:].amax(-1).masked_fill(labels != 0, float("-inf"))
        top = best.topk(min(hard_k, best.shape[1]), dim=1).values
        top = top[torch.isfinite(top)]
        cls = cls + hard_negatives * F.binary_cross_entropy_with_logits(top, torch.zeros_like(top), reduction="sum")
    npos = max(1.0, float(posm.sum()))
    if posm.any():
        box = F.smooth_l1_loss(box_enc[posm], box_targets[posm], beta=0.11, reduction="sum")
        # The focal term alone let the code kinds hedge (several about 0.35 on a clear QR code): on the
        # positives, also make the right kind beat the others.
        cls = cls + kind_weight * F.cross_entropy(logits[posm][:, 1:], labels[posm] - 1, reduction="sum")
    else:
        box = box_enc.sum() * 0
    return cls / npos, box / npos


def distill_loss(box_enc, logits, labels, teacher_box, teacher_logits, box_from=0.3):
    """A narrower detector learning from a trained one on the same input: a cross-entropy of its kind scores
    against the teacher's probabilities on every anchor that is not ignored, and smooth L1 to the teacher's
    box encodings where the teacher scores some kind at box_from or more. Sums, like dense_loss's, so the
    caller divides by the positives."""
    valid = labels >= 0
    target = torch.sigmoid(teacher_logits[..., 1:])
    cls = F.binary_cross_entropy_with_logits(logits[..., 1:][valid], target[valid], reduction="sum")
    # The soft targets' own entropy is the floor of that term: take it off so the figure reads as a gap.
    t = target[valid].clamp(1e-6, 1 - 1e-6)
    cls = cls + (t * t.log() + (1 - t) * (1 - t).log()).sum()
    sure = valid & (target.amax(-1) >= box_from)
    box = F.smooth_l1_loss(box_enc[sure], teacher_box[sure], beta=0.11, reduction="sum") if sure.any() \
        else box_enc.sum() * 0
    return cls, box


# ---------------------------------------------------------------------------------------------------
# Export


def _tools_dir() -> Path:
    return Path(__file__).resolve().parents[1]


def _writer():
    sys.path.insert(0, str(_tools_dir()))
    import tflite_writer  # noqa: E402

    return tflite_writer


def fold(conv_bn: ConvBN):
    """Conv weights and bias with the batch norm folded in (eval statistics)."""
    w = conv_bn.conv.weight.detach().double()
    bn = conv_bn.bn
    scale = bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps)
    w = w * scale[:, None, None, None]
    b = bn.bias.detach().double() - bn.running_mean.double() * scale
    return w.float().numpy(), b.float().numpy()


def export_tflite(model: Detector, path: Path | None = None, *, uint8_input=False, max_detections=25,
                  score_threshold=0.2, iou_threshold=0.5, raw_heads=False) -> bytes:
    """Writes the model with TFLite_Detection_PostProcess; outputs in the engine's order:
    0 scores, 1 boxes, 2 count, 3 classes. raw_heads: stop before the op and output the box encodings and
    the class probabilities instead (for checking the graph against PyTorch before NMS)."""
    tw = _writer()
    model = model.eval()
    mb = tw.ModelBuilder("tirnavel code detector")

    def conv(x, cb: ConvBN, *, bias_shift=None):
        w, b = fold(cb)
        if bias_shift is not None:
            b = b + bias_shift(w)
        groups = cb.conv.groups
        act = "RELU" if cb.relu else None
        pad = "SAME" if cb.same else "VALID"
        if groups == 1:
            return mb.conv2d(x, np.transpose(w, (0, 2, 3, 1)), b, stride=cb.stride, padding=pad, activation=act)
        return mb.depthwise_conv2d(x, np.transpose(w, (1, 2, 3, 0)), b, stride=cb.stride, padding=pad,
                                   activation=act)

    def sep(x, blk: Bottleneck):
        y = conv(conv(conv(x, blk.reduce), blk.mid), blk.expand)
        return mb.add(x, y, activation="RELU")

    def plain(x, m: nn.Conv2d, rows=None):
        w = m.weight.detach().numpy()
        b = m.bias.detach().numpy()
        if rows is not None:
            w, b = w[rows], b[rows]
        return mb.conv2d(x, np.transpose(w, (0, 2, 3, 1)), b, stride=1, padding="SAME")

    if uint8_input:
        # Raw bytes in; (q - 127) / 127.5 by the dequantise step, and the remaining -0.5 / 127.5 goes into the
        # stem's bias (the stem has no padding, so every tap sees a real pixel).
        q = mb.add_input("image", (1, INPUT, INPUT, 3), tw.TensorType.UINT8, tw.Quantization.of(1 / 127.5, 127))
        x = mb.dequantize(q)
        shift = lambda w: -(0.5 / 127.5) * w.sum(axis=(1, 2, 3))  # noqa: E731
        inp = q
    else:
        x = mb.add_input("image", (1, INPUT, INPUT, 3))
        shift = None
        inp = x
    # The stem's windows do not overlap: as SPACE_TO_DEPTH and a 1x1 convolution it skips the runtime's
    # patch copying (same sums).
    if model.stem0 is not None:
        w = model.stem0.weight.detach().numpy()
        b = model.stem0.bias.detach().numpy()
        if shift is not None:
            b = b + shift(w)
            shift = None
        x = mb.conv2d(mb.space_to_depth(x, 2), np.transpose(w, (0, 2, 3, 1)).reshape(w.shape[0], 1, 1, -1), b,
                      stride=1, padding="VALID", activation="RELU")
    w, b = fold(model.stem)
    if shift is not None:
        b = b + shift(w)
    stem_w = np.transpose(w, (0, 2, 3, 1)).reshape(w.shape[0], 1, 1, -1)
    x = mb.conv2d(mb.space_to_depth(x, model.stem.k), stem_w, b, stride=1, padding="VALID", activation="RELU")
    def level(x, down, first, more):
        x = sep(conv(x, down), first)
        for blk in more:
            x = sep(x, blk)
        return x

    f1 = level(x, model.down1, model.block1, model.more[0])
    f2 = level(f1, model.down2, model.block2, model.more[1])
    f3 = level(f2, model.down3, model.block3, model.more[2])
    f4 = level(f3, model.down4, model.block4, model.more[3])
    feats = [f1, f2, f3, f4]
    for i in (2, 1, 0):
        coarse = feats[i + 1]
        size = (2 * coarse.shape[1], 2 * coarse.shape[2])
        up = mb.resize_nearest_neighbor(plain(coarse, model.lateral[i]), size)
        feats[i] = mb.add(feats[i], up, activation="RELU")
    boxes, classes = [], []
    for i, f in enumerate(feats):
        h = f
        b = plain(h, model.box[i])
        n = b.shape[1] * b.shape[2] * A
        boxes.append(mb.reshape(b, (1, n, 4)))
        # The background column is never trained and the op ignores it: left out.
        kinds = [r for r in range(A * (NUM_KINDS + 1)) if r % (NUM_KINDS + 1)]
        classes.append(mb.reshape(plain(h, model.cls[i], rows=kinds), (1, n, NUM_KINDS)))
    box_enc = mb.concatenation(boxes, 1)
    logits = mb.concatenation(classes, 1)
    if raw_heads:
        return mb.finish([inp], [box_enc, mb.logistic(logits)])
    anchors = mb.constant(make_anchors(), "anchors")
    # The op only compares and sorts scores, so it takes the logits (with the threshold as a logit) and the
    # sigmoid runs on the 25 detections instead of on every anchor's kinds. (With the stem above, about 0.2 ms
    # a run.)
    ob, oc, ologits, on = mb.detection_postprocess(
        box_enc, logits, anchors, num_classes=NUM_KINDS, max_detections=max_detections,
        max_classes_per_detection=1, detections_per_class=max_detections, use_regular_nms=False,
        nms_score_threshold=math.log(score_threshold / (1 - score_threshold)), nms_iou_threshold=iou_threshold,
        y_scale=Y_SCALE, x_scale=X_SCALE, h_scale=H_SCALE, w_scale=W_SCALE)
    # The op leaves rows past `count` as they were in the arena: scraps of earlier tensors that can look like
    # confident detections to a reader that walks every row. Zero those scores in the graph:
    # mask_i = relu(clamp(count - i, -1, 1)) is 1 below count and 0 from count on.
    offsets = mb.constant(-np.arange(max_detections, dtype=np.float32).reshape(1, max_detections), "row_offsets")
    below = mb.add(on, offsets, activation="RELU_N1_TO_1")
    mask = mb.add(below, np.zeros(1, np.float32), activation="RELU")
    scores = mb.mul(mb.logistic(ologits), mask, name="scores")
    # The op scores every kind and names the best; every kind but QR is the "other" class: min(kind, 1).
    classes = mb.add(oc, np.zeros(1, np.float32), activation="RELU_N1_TO_1", name="classes")
    data = mb.finish([inp], [scores, ob, on, classes])
    if path is not None:
        Path(path).write_bytes(data)
    return data
