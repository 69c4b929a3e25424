#!/usr/bin/python3
"""Narrows a trained detector to fewer channels per level, or to smaller down convolutions, or widens it
to more channels, as the start of a shorter run than one from scratch:

  /usr/bin/python3 tools/train/prune.py --weights RUN/detector.pt [--widths 16,24,48,80,128] \
      [--downs 2,2,2,3] --data DIR --out pruned.pt [--scenes 64]

Each level keeps the channels of its residual stream that carry the most (mean activation on scenes of the
data set times the weight that reads them), and each block the inner channels that do (the 3x3's inputs
and its outputs, each set on its own); the batch norms are then re-estimated on the same scenes, since a
convolution that lost inputs has other output statistics. A 3x3 stride-2 down convolution becomes a 2x2 one
(non-overlapping windows: about half the work) with the taps past the window added to their neighbours
inside it, so smooth inputs give nearly the same sums. Wider widths add channels that start random and unread
(every weight that reads them is zero), so the wider detector gives the same outputs and training can put
the new channels to use."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, str(Path(__file__).resolve().parent))
import detector as D  # noqa: E402
from data import SceneSet, stacked  # noqa: E402


def depths_of(model: D.Detector) -> tuple[int, ...]:
    return tuple(len(seq) + 1 for seq in model.more)


def _column_norm(w: torch.Tensor) -> torch.Tensor:
    """Per input channel, the share of a convolution's weight that reads it."""
    w = w.detach().double()
    per = w.pow(2).sum(dim=[d for d in range(w.dim()) if d != 1]).sqrt()
    return per / (w.pow(2).sum().sqrt() + 1e-12)


def _blocks(model: D.Detector, level: int) -> list[D.Bottleneck]:
    first = [model.block1, model.block2, model.block3, model.block4][level]
    return [first, *model.more[level]]


def _downs(model: D.Detector) -> list[D.ConvBN]:
    return [model.down1, model.down2, model.down3, model.down4]


@torch.no_grad()
def importance(model: D.Detector, images: torch.Tensor):
    """(per stream 0..4: stem output and the four levels, channel scores; per level, per block: scores of
    the 3x3 convolution's input and output channels)."""
    model.eval()
    means: dict[str, torch.Tensor] = {}

    def keep(name):
        def hook(_m, _i, out):
            means[name] = means.get(name, 0) + out.double().mean(dim=(0, 2, 3))
        return hook

    handles = [model.stem.register_forward_hook(keep("s0"))]
    for lv in range(4):
        blocks = _blocks(model, lv)
        handles.append(blocks[-1].register_forward_hook(keep(f"s{lv + 1}")))
        for j, blk in enumerate(blocks):
            handles.append(blk.reduce.register_forward_hook(keep(f"r{lv}.{j}")))
            handles.append(blk.mid.register_forward_hook(keep(f"m{lv}.{j}")))
    for i in range(0, len(images), 16):
        model.features(images[i:i + 16])
    for h in handles:
        h.remove()

    downs = _downs(model)
    streams = []
    for s in range(5):
        readers = []
        if s < 4:
            readers.append(downs[s].conv.weight)
        if s >= 1:
            lv = s - 1
            readers += [blk.reduce.conv.weight for blk in _blocks(model, lv)]
            readers += [model.box[lv].weight, model.cls[lv].weight]
            if lv >= 1:
                readers.append(model.lateral[lv - 1].weight)
        reads = sum(_column_norm(w) for w in readers)
        streams.append(means[f"s{s}"].abs() * reads)
    # A block has two inner channel sets: the 3x3's inputs (the reduction's outputs) and its outputs.
    inner = []
    for lv in range(4):
        inner.append([(means[f"r{lv}.{j}"].abs() * _column_norm(blk.mid.conv.weight),
                       means[f"m{lv}.{j}"].abs() * _column_norm(blk.expand.conv.weight))
                      for j, blk in enumerate(_blocks(model, lv))])
    return streams, inner


def _top(scores: torch.Tensor, n: int) -> torch.Tensor:
    if n > scores.numel():
        raise ValueError(f"cannot keep {n} of {scores.numel()} channels")
    return scores.topk(n).indices.sort().values


def _copy_convbn(dst: D.ConvBN, src: D.ConvBN, rows, cols) -> None:
    dst.conv.weight.copy_(src.conv.weight[rows][:, cols])
    for name in ("weight", "bias", "running_mean", "running_var"):
        getattr(dst.bn, name).copy_(getattr(src.bn, name)[rows])


def _copy_plain(dst: nn.Conv2d, src: nn.Conv2d, rows, cols) -> None:
    dst.weight.copy_(src.weight[rows][:, cols])
    dst.bias.copy_(src.bias[rows])


@torch.no_grad()
def recalibrate(model: D.Detector, images: torch.Tensor) -> None:
    """Batch-norm running statistics re-estimated as the plain mean over the scenes."""
    bns = [m for m in model.modules() if isinstance(m, nn.BatchNorm2d)]
    saved = [m.momentum for m in bns]
    for m in bns:
        m.reset_running_stats()
        m.momentum = None
    model.train()
    for i in range(0, len(images), 16):
        model.features(images[i:i + 16])
    for m, mom in zip(bns, saved):
        m.momentum = mom
    model.eval()


@torch.no_grad()
def prune(model: D.Detector, widths, images: torch.Tensor, restat: bool = True) -> D.Detector:
    """A detector of the given widths (stem, then the four levels), with the same depths, anchors and heads,
    holding the channels of `model` that carry the most on `images` ([B, 3, S, S], normalised); restat:
    re-estimate the batch norms on them."""
    widths = tuple(int(w) for w in widths)
    if len(widths) != 5 or any(w < 2 or w % 2 for w in widths):
        raise ValueError(f"widths must be five even numbers, got {widths}")
    streams, inner = importance(model, images)
    keep = [_top(streams[s], widths[s]) for s in range(5)]
    new = D.Detector(widths, depths_of(model), model.downs)
    every = torch.arange(3)
    _copy_convbn(new.stem, model.stem, keep[0], every)
    for lv in range(4):
        _copy_convbn(_downs(new)[lv], _downs(model)[lv], keep[lv + 1], keep[lv])
        for j, (nb, ob) in enumerate(zip(_blocks(new, lv), _blocks(model, lv))):
            ins, outs = (_top(s, widths[lv + 1] // 2) for s in inner[lv][j])
            _copy_convbn(nb.reduce, ob.reduce, ins, keep[lv + 1])
            _copy_convbn(nb.mid, ob.mid, outs, ins)
            _copy_convbn(nb.expand, ob.expand, keep[lv + 1], outs)
        every_row = torch.arange(model.box[lv].weight.shape[0])
        _copy_plain(new.box[lv], model.box[lv], every_row, keep[lv + 1])
        every_row = torch.arange(model.cls[lv].weight.shape[0])
        _copy_plain(new.cls[lv], model.cls[lv], every_row, keep[lv + 1])
    for i in range(3):
        _copy_plain(new.lateral[i], model.lateral[i], keep[i + 1], keep[i + 2])
    if restat:
        recalibrate(new, images)
    return new.eval()


@torch.no_grad()
def widen(model: D.Detector, widths, seed: int = 0) -> D.Detector:
    """A detector of the given widths, each at least the model's, with the same outputs: the old weights in
    place, the new channels' own weights random (seeded) and every weight that reads a new channel zero."""
    widths = tuple(int(w) for w in widths)
    if len(widths) != 5 or any(w % 2 for w in widths) or any(w < o for w, o in zip(widths, model.widths)):
        raise ValueError(f"widths must be five even numbers, none under {model.widths}, got {widths}")
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        new = D.Detector(widths, depths_of(model), model.downs, fine=model.fine)
    old = model.state_dict()
    state = new.state_dict()
    for key, fresh in state.items():
        was = old[key]
        if fresh.shape == was.shape:
            state[key] = was.clone()
            continue
        grown = fresh.clone()
        if fresh.dim() == 4:  # [out, in, kh, kw]: old outputs read only old inputs
            rows, cols = was.shape[:2]
            grown[:rows] = 0.0
            grown[:rows, :cols] = was
        else:
            grown[:was.shape[0]] = was
        state[key] = grown
    new.load_state_dict(state)
    return new.eval()


def fold_kernel(w: torch.Tensor, k: int) -> torch.Tensor:
    """[out, in, K, K] -> [out, in, k, k]. With stride 2 and TensorFlow's SAME padding on even sizes, a 3x3
    window starts where the 2x2 one does and reaches one pixel further: those taps go to the last row and
    column inside. Exact when they are zero."""
    K = w.shape[-1]
    if k > K:
        raise ValueError(f"cannot widen a {K}x{K} kernel to {k}x{k}")
    out = w[:, :, :k, :k].clone()
    out[:, :, k - 1, :] += w[:, :, k:, :k].sum(2)
    out[:, :, :, k - 1] += w[:, :, :k, k:].sum(3)
    out[:, :, k - 1, k - 1] += w[:, :, k:, k:].sum((2, 3))
    return out


@torch.no_grad()
def shrink_downs(model: D.Detector, downs, images: torch.Tensor, restat: bool = True) -> D.Detector:
    """The same detector with the down convolutions' kernels cut to `downs` (see fold_kernel)."""
    downs = tuple(int(k) for k in downs)
    if len(downs) != 4 or any(k < 1 for k in downs):
        raise ValueError(f"downs must be four kernel sizes, got {downs}")
    new = D.Detector(model.widths, depths_of(model), downs)
    state = model.state_dict()
    for i, k in enumerate(downs, 1):
        state[f"down{i}.conv.weight"] = fold_kernel(state[f"down{i}.conv.weight"], k)
    new.load_state_dict(state)
    if restat:
        recalibrate(new, images)
    return new.eval()


def scenes(folder: str, count: int, seed: int = 0) -> torch.Tensor:
    s = SceneSet(folder)
    pick = np.random.default_rng(seed).choice(len(s), size=min(count, len(s)), replace=False)
    return stacked(s, pick).contiguous()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True)
    ap.add_argument("--widths", default="", help="five channel counts: stem, then strides 8 to 64")
    ap.add_argument("--downs", default="", help="four kernel sizes of the down convolutions, e.g. 2,2,2,3")
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--scenes", type=int, default=64)
    args = ap.parse_args()
    if not args.widths and not args.downs:
        ap.error("give --widths, --downs or both")
    model = D.load_checkpoint(args.weights)
    images = scenes(args.data, args.scenes)
    if args.widths:
        widths = [int(w) for w in args.widths.split(",")]
        if len(widths) == 5 and all(w >= o for w, o in zip(widths, model.widths)):
            model = widen(model, widths)
        else:
            model = prune(model, widths, images, restat=not args.downs)
    if args.downs:
        model = shrink_downs(model, [int(k) for k in args.downs.split(",")], images)
    torch.save(model.state_dict(), args.out)
    print(f"{args.out}: widths {model.widths}, down kernels {model.downs}")


if __name__ == "__main__":
    main()
