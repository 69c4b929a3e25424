#!/usr/bin/python3
"""Training weights from an exported detector, so a run can go on from the shipped model without its
checkpoint:

  /usr/bin/python3 tools/train/from_tflite.py --model DetectionModel.tflite --data DIR --out init.pt \
      [--loosened 1.2] [--calibrated 1.320]

The export folds each batch norm into its convolution. Loaded back with the batch norms as the identity,
the detector gives the same outputs in eval mode, but training normalises by batch statistics and would
change it at the first step. So the batch norms are rebuilt from the statistics of each convolution's
output on scenes of the data set: in eval mode the outputs stay the same, and in training mode on such
scenes they stay nearly the same. --loosened undoes loosen_boxes.py's factor, --calibrated the logit shift
calibrate.py added, so a run goes on from the weights as they were trained."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import flatbuffers
import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import detector as D  # noqa: E402

CONV_2D = 3


def _table(buf: bytes, pos: int) -> flatbuffers.table.Table:
    return flatbuffers.table.Table(buf, pos)


def _field(t, index: int) -> int:
    return t.Offset(4 + 2 * index)


def _vector_tables(t, index: int) -> list:
    o = _field(t, index)
    if not o:
        return []
    start = t.Vector(o)
    return [_table(t.Bytes, t.Indirect(start + 4 * i)) for i in range(t.VectorLen(o))]


def _vector(t, index: int, dtype) -> np.ndarray:
    o = _field(t, index)
    if not o:
        return np.zeros(0, dtype)
    start = t.Vector(o)
    return np.frombuffer(t.Bytes, dtype, t.VectorLen(o), start)


def _scalar(t, index: int, kind, default: int) -> int:
    o = _field(t, index)
    return t.Get(kind, o + t.Pos) if o else default


def conv_weights(data: bytes) -> list[tuple[np.ndarray, np.ndarray]]:
    """(weights [O, H, W, I], bias [O]) of every float CONV_2D in the first subgraph, in graph order."""
    n = flatbuffers.number_types
    buf = bytearray(data)
    model = _table(buf, flatbuffers.encode.Get(n.UOffsetTFlags.packer_type, buf, 0))
    codes = []
    for c in _vector_tables(model, 1):
        old = _scalar(c, 0, n.Int8Flags, 0)
        new = _scalar(c, 3, n.Int32Flags, 0)
        codes.append(max(old, new))
    buffers = [_vector(b, 0, np.uint8) for b in _vector_tables(model, 4)]
    graph = _vector_tables(model, 2)[0]
    tensors = _vector_tables(graph, 0)

    def value(i: int) -> np.ndarray:
        t = tensors[i]
        if _scalar(t, 1, n.Int8Flags, 0) != 0:  # FLOAT32
            raise ValueError("only float convolutions can be read back")
        shape = tuple(int(s) for s in _vector(t, 0, np.int32))
        raw = buffers[_scalar(t, 2, n.Uint32Flags, 0)]
        if raw.size != 4 * int(np.prod(shape)):
            raise ValueError(f"tensor {i} holds {raw.size} bytes for shape {shape}")
        return raw.view(np.float32).reshape(shape).copy()

    out = []
    for op in _vector_tables(graph, 3):
        if codes[_scalar(op, 0, n.Uint32Flags, 0)] != CONV_2D:
            continue
        ins = _vector(op, 1, np.int32)
        w = value(int(ins[1]))
        b = value(int(ins[2])) if len(ins) > 2 and ins[2] >= 0 else np.zeros(w.shape[0], np.float32)
        out.append((w, b))
    return out


def _conv_bns(model: D.Detector) -> list[tuple[str, D.ConvBN]]:
    """The ConvBN modules in the order the export writes them."""
    order = [("stem", model.stem)]
    levels = [(model.down1, model.block1), (model.down2, model.block2), (model.down3, model.block3),
              (model.down4, model.block4)]
    for i, (down, first) in enumerate(levels):
        blocks = [first] + list(model.more[i])
        order.append((f"level {i} down", down))
        for j, blk in enumerate(blocks):
            order += [(f"level {i} block {j} {part}", getattr(blk, part)) for part in ("reduce", "mid", "expand")]
    return order


def _level_starts(convs: list, depths) -> list[int]:
    """Indices of the stem and of the four levels' down convolutions in an exported detector's list."""
    starts, at = [0], 1
    for level in range(4):
        starts.append(at)
        at += 1 + 3 * depths[level]
    if at > len(convs):
        raise ValueError(f"{len(convs)} convolutions are too few for a detector of depths {depths}")
    return starts


def widths_of_convs(convs: list, depths=D.DEPTHS) -> tuple[int, ...]:
    """The channel counts (stem, then strides 8 to 64) of an exported detector of the given depths."""
    return tuple(int(convs[at][0].shape[0]) for at in _level_starts(convs, depths))


def downs_of_convs(convs: list, depths=D.DEPTHS) -> tuple[int, ...]:
    """The kernel sizes of the four down convolutions of an exported detector of the given depths."""
    return tuple(int(convs[at][0].shape[1]) for at in _level_starts(convs, depths)[1:])


def state_from_convs(model: D.Detector, convs: list) -> dict:
    """A checkpoint for `model` from the exported convolutions, batch norms as the identity. A class head
    is either the kinds' (A x NUM_KINDS rows: the export leaves out the untrained background column, which
    starts again from its initial value) or the two-class kind (A x 3 rows), which load_weights expands."""
    names = {id(m): k for k, m in model.named_modules()}
    state = {}
    body = _conv_bns(model)
    # The top-down path's three 1x1 convolutions (coarsest first) sit between the body and the heads; a
    # graph without them leaves them at their zero start.
    lateral = len(convs) - len(body) - 8
    if lateral not in (0, 3):
        raise ValueError(f"{len(convs)} convolutions do not fit a detector with {len(body)}, 0 or 3 top-down "
                         "and 8 head ones")
    for (label, cb), (w, b) in zip(body, convs):
        if cb is model.stem and w.shape[1:3] == (1, 1) and cb.k > 1:
            # Written as SPACE_TO_DEPTH and a 1x1 convolution: its input channels are (row, column, colour).
            w = w.reshape(w.shape[0], cb.k, cb.k, -1)
        w = torch.from_numpy(w).permute(0, 3, 1, 2).contiguous()
        if w.shape != cb.conv.weight.shape:
            raise ValueError(f"{label}: {tuple(w.shape)} does not fit {tuple(cb.conv.weight.shape)}")
        p = names[id(cb)]
        c = w.shape[0]
        state.update({f"{p}.conv.weight": w, f"{p}.bn.weight": torch.ones(c), f"{p}.bn.bias": torch.from_numpy(b),
                      f"{p}.bn.running_mean": torch.zeros(c), f"{p}.bn.running_var": torch.full((c,), 1 - cb.bn.eps),
                      f"{p}.bn.num_batches_tracked": torch.tensor(0)})
    as_torch = [(torch.from_numpy(w).permute(0, 3, 1, 2).contiguous(), torch.from_numpy(b))
                for w, b in convs[len(body):]]
    for i, (w, b) in zip((2, 1, 0), as_torch[:lateral]):
        state[f"lateral.{i}.weight"], state[f"lateral.{i}.bias"] = w, b
    heads = as_torch[lateral:]
    for i in range(4):
        state[f"box.{i}.weight"], state[f"box.{i}.bias"] = heads[2 * i]
        w, b = heads[2 * i + 1]
        if w.shape[0] == D.A * D.NUM_KINDS:
            own = model.cls[i]
            bg_w = own.weight.detach().reshape(D.A, D.NUM_KINDS + 1, -1, 1, 1)[:, :1]
            bg_b = own.bias.detach().reshape(D.A, D.NUM_KINDS + 1)[:, :1]
            w = torch.cat([bg_w, w.reshape(D.A, D.NUM_KINDS, *w.shape[1:])], 1).reshape(-1, *w.shape[1:])
            b = torch.cat([bg_b, b.reshape(D.A, D.NUM_KINDS)], 1).reshape(-1)
        state[f"cls.{i}.weight"], state[f"cls.{i}.bias"] = w, b
    return state


@torch.no_grad()
def rebuild_batch_norms(model: D.Detector, images: torch.Tensor) -> None:
    """Gives each batch norm the mean and variance of its convolution's output on `images` and keeps the
    eval-mode function: (z - m) / s * s + (bias + m) = z + bias."""
    model.eval()
    stats = {}
    hooks = []
    for _, cb in _conv_bns(model):
        def keep(mod, _inp, out, cb=cb):
            z = out.double()
            stats[id(cb)] = (z.mean((0, 2, 3)), z.var((0, 2, 3), unbiased=False))
        hooks.append(cb.conv.register_forward_hook(keep))
    model(images)
    for h in hooks:
        h.remove()
    for _, cb in _conv_bns(model):
        bn = cb.bn
        old_scale = bn.weight.double() / torch.sqrt(bn.running_var.double() + bn.eps)
        old_shift = bn.bias.double() - bn.running_mean.double() * old_scale
        # The identity batch norm has scale 1; fold any other scale into the convolution first.
        cb.conv.weight.mul_(old_scale.float()[:, None, None, None])
        mean, var = stats[id(cb)]
        mean, var = mean * old_scale, var * old_scale ** 2
        bn.running_mean.copy_(mean.float())
        bn.running_var.copy_(var.float())
        bn.weight.copy_(torch.sqrt(var + bn.eps).float())
        bn.bias.copy_((old_shift + mean).float())


def load_exported(model: D.Detector, data: bytes, images: torch.Tensor, loosened: float = 1.0,
                  calibrated: float = 0.0) -> None:
    """Loads an exported detector's weights into `model`, batch norms rebuilt on `images` ([B, 3, S, S],
    normalised), boxes tightened back by `loosened`, the calibration's logit shift `calibrated` taken off."""
    D.load_weights(model, state_from_convs(model, conv_weights(data)))
    rebuild_batch_norms(model, images)
    if loosened != 1.0:
        D.loosen_boxes(model, 1.0 / loosened)
    if calibrated:
        D.shift_bias(model, -calibrated)
    model.eval()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True, help="an exported detector (the joined pieces)")
    ap.add_argument("--data", required=True, help="a scene folder, for the batch-norm statistics")
    ap.add_argument("--out", required=True)
    ap.add_argument("--loosened", type=float, default=1.0, help="the factor its boxes were loosened by")
    ap.add_argument("--calibrated", type=float, default=0.0, help="the logit shift calibrate.py added")
    ap.add_argument("--scenes", type=int, default=64)
    args = ap.parse_args()
    from data import SceneSet, stacked

    scenes = SceneSet(args.data)
    images = stacked(scenes, np.linspace(0, len(scenes) - 1, min(args.scenes, len(scenes))).astype(int))
    data = Path(args.model).read_bytes()
    convs = conv_weights(data)
    model = D.Detector(widths_of_convs(convs), downs=downs_of_convs(convs))
    load_exported(model, data, images, args.loosened, args.calibrated)
    torch.save(model.state_dict(), args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
