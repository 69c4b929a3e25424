#!/usr/bin/python3
"""Trains the code detector on scenes from tirnavel-scenegen and exports it as a .tflite file.

  /usr/bin/python3 tools/train/train_detector.py --data DIR [--data DIR ...] --out RUN_DIR \
      [--minutes 45] [--batch 32] [--lr 3e-3] [--seed 1] [--threads 4] [--workers 2] [--init CHECKPOINT]
      [--limit N] [--crop-share 0.7] [--repeat FORMAT:K ...] [--hard-negatives W] [--kind-weight 0.5]
      [--teacher CHECKPOINT [--distill 1.0]] [--ema DECAY]

--teacher: a trained detector whose scores and boxes the model also learns (see detector.distill_loss),
for a narrower model started from it with prune.py.

--ema: also keep an exponential moving average of the weights (and of the batch-norm statistics), saved
as RUN_DIR/detector_ema.pt; late in a run it smooths out the last steps' noise, as the mean of two
checkpoints did.

The learning rate follows a cosine over the time budget, so a run of any length ends annealed. Writes
RUN_DIR/detector.pt (weights) and RUN_DIR/detector.tflite, and a line of progress every 50 steps."""
from __future__ import annotations

import argparse
import json
import math
import random
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import detector as D  # noqa: E402
from data import SceneSet, normalise  # noqa: E402


def augment(img: np.ndarray, box_sets: list, rng: random.Random):
    """Flips and light photometric jitter; geometry and damage come from the generator. box_sets: arrays of
    normalised (ymin, xmin, ymax, xmax) boxes, flipped with the image."""
    if rng.random() < 0.5:
        img = img[:, ::-1]
        box_sets = [np.stack([b[:, 0], 1 - b[:, 3], b[:, 2], 1 - b[:, 1]], 1) for b in box_sets]
    if rng.random() < 0.3:
        img = img[::-1]
        box_sets = [np.stack([1 - b[:, 2], b[:, 1], 1 - b[:, 0], b[:, 3]], 1) for b in box_sets]
    x = img.astype(np.float32)
    if rng.random() < 0.5:
        x = x * rng.uniform(0.7, 1.3) + rng.uniform(-30, 30)
    if rng.random() < 0.2:
        x = x.mean(axis=2, keepdims=True).repeat(3, axis=2)
    x = np.clip(x, 0, 255)
    return x, box_sets


def crop(img: np.ndarray, boxes: np.ndarray, classes: np.ndarray, window: int, out: int, rng: random.Random):
    """A window x window part of the 448 scene, resized to out x out; codes cut below 60% visible become
    ignore regions."""
    full = img.shape[0]
    y0, x0 = rng.randint(0, full - window), rng.randint(0, full - window)
    img = img[y0:y0 + window, x0:x0 + window]
    if window != out:
        t = torch.from_numpy(np.array(img)).permute(2, 0, 1)[None].float()
        t = F.interpolate(t, size=(out, out), mode="bilinear", align_corners=False, antialias=window > out)
        img = t[0].permute(1, 2, 0).numpy()
    px = boxes * full - np.asarray([y0, x0, y0, x0], np.float32)
    clipped = np.clip(px, 0, window)
    area = np.prod(np.clip(px[:, 2:] - px[:, :2], 1e-6, None), axis=1)
    vis = np.prod(np.clip(clipped[:, 2:] - clipped[:, :2], 0, None), axis=1) / area
    keep, cut = vis >= 0.6, (vis > 0) & (vis < 0.6)
    return img, clipped[keep] / window, classes[keep], clipped[cut] / window


def scene_repeat(record, repeat: dict) -> int:
    """How many times a scene is drawn per pass: the largest factor among its symbologies, at least 1."""
    return max([repeat.get(sym["format"], 1) for sym in record["symbols"]] + [1])


def parse_repeat(items) -> dict:
    """["Aztec:3", ...] -> {"Aztec": 3}; a factor below 1 is refused."""
    out = {}
    for item in items:
        name, _, k = item.rpartition(":")
        if not name or not k.isdigit() or int(k) < 1:
            raise ValueError(f"--repeat wants FORMAT:K with K >= 1, got {item!r}")
        out[name] = int(k)
    return out


class Batches(torch.utils.data.IterableDataset):
    """Endless batches, built with their anchor targets in the data-loading workers, so the training
    process only runs the network. Mostly small crops (four times cheaper), some whole scenes so large codes
    and the frame borders are seen too. Each worker draws its own seeded stream. Yields
    (size, images [B,3,S,S], labels [B,N], box targets [B,N,4]). repeat: {format: K} draws a scene holding
    that symbology K times per pass."""

    def __init__(self, folders, batch, seed, limit=None, crop_size=256, crop_share=0.7, repeat=None):
        super().__init__()
        self.folders, self.batch, self.seed, self.limit = folders, batch, seed, limit
        self.crop_size, self.crop_share = crop_size, crop_share
        self.repeat = repeat or {}

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = random.Random(self.seed * 1000 + (info.id if info else 0))
        sets = [SceneSet(d, limit=self.limit) for d in self.folders]  # memmaps opened where they are read
        anchors = {}
        for size in (self.crop_size, 448):
            a = torch.from_numpy(D.make_anchors(size))
            anchors[size] = (a, D.anchors_as_corners(a))
        index = [(s, i) for s in range(len(sets)) for i in range(len(sets[s]))
                 for _ in range(scene_repeat(sets[s].records[i], self.repeat))]
        k = len(index)  # shuffle before the first batch
        while True:
            use_crop = rng.random() < self.crop_share
            size = self.crop_size if use_crop else 448
            n = self.batch if use_crop else max(1, self.batch * self.crop_size ** 2 // 448 ** 2)
            if k + n > len(index):
                rng.shuffle(index)
                k = 0
            imgs, labels, encs = [], [], []
            for s, i in index[k:k + n]:
                b, _ = sets[s].boxes(i)
                c = sets[s].kinds(i)
                img = sets[s].image(i)
                ign = np.zeros((0, 4), np.float32)
                if use_crop:
                    # Half at the frame's own scale, half zoomed in or out: large codes are rare whole
                    # in native crops, and the heads for them would otherwise learn from few examples.
                    window = size if rng.random() < 0.5 else rng.randint(128, 448)
                    img, b, c, ign = crop(img, b, c, window, size, rng)
                x, (b, ign) = augment(img, [b.reshape(-1, 4), ign.reshape(-1, 4)], rng)
                imgs.append(normalise(x))
                lab, enc = D.anchor_targets(torch.from_numpy(np.ascontiguousarray(b, np.float32)),
                                            torch.from_numpy(c), *anchors[size],
                                            torch.from_numpy(np.ascontiguousarray(ign, np.float32)))
                labels.append(lab)
                encs.append(enc)
            k += n
            yield (size, torch.from_numpy(np.stack(imgs)).permute(0, 3, 1, 2).contiguous(),
                   torch.stack(labels), torch.stack(encs))


class EmaWeights:
    """A moving average of a model's floating-point state (weights and batch-norm statistics). The decay
    ramps up over the first steps, so the average does not hold on to the starting weights."""

    def __init__(self, model: torch.nn.Module, decay: float):
        self.decay, self.steps = decay, 0
        self.state = {k: v.detach().clone() for k, v in model.state_dict().items()}

    def update(self, model: torch.nn.Module):
        self.steps += 1
        d = min(self.decay, (1 + self.steps) / (10 + self.steps))
        with torch.no_grad():
            for k, v in model.state_dict().items():
                if v.is_floating_point():
                    self.state[k].mul_(d).add_(v.detach(), alpha=1 - d)
                else:
                    self.state[k].copy_(v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", action="append", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=45)
    ap.add_argument("--max-steps", type=int, default=0)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=2, help="data-loading processes (0: in this process)")
    ap.add_argument("--init", default="")
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--crop-share", type=float, default=0.7)
    ap.add_argument("--hard-negatives", type=float, default=0.0, metavar="W",
                    help="weight of a full cross-entropy on each scene's 16 strongest background anchors")
    ap.add_argument("--repeat", action="append", default=[], metavar="FORMAT:K",
                    help="draw scenes holding this symbology K times per pass (e.g. Aztec:3)")
    ap.add_argument("--kind-weight", type=float, default=0.5,
                    help="weight of the cross-entropy between the code kinds on positive anchors")
    ap.add_argument("--teacher", default="", help="a trained detector to learn from as well")
    ap.add_argument("--distill", type=float, default=1.0, help="weight of the teacher's terms")
    ap.add_argument("--ema", type=float, default=0.0, metavar="DECAY",
                    help="keep a moving average of the weights with this decay per step (0: none)")
    ap.add_argument("--fine", type=int, default=None, metavar="C",
                    help="stem in two 2x2 steps with C channels between (C >= 12; with --init, the one-step stem "
                         "is split with the same outputs)")
    args = ap.parse_args()
    if not 0.0 <= args.ema < 1.0:
        ap.error("--ema wants a decay in [0, 1)")

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    model = (D.load_checkpoint(args.init, fine=args.fine) if args.init
             else D.Detector(fine=args.fine or 0))
    teacher = D.load_checkpoint(args.teacher).eval() if args.teacher else None
    if teacher is not None:
        for p in teacher.parameters():
            p.requires_grad_(False)
    data = Batches(args.data, args.batch, args.seed, limit=args.limit, crop_share=args.crop_share,
                   repeat=parse_repeat(args.repeat))
    loader = torch.utils.data.DataLoader(data, batch_size=None, num_workers=args.workers,
                                         persistent_workers=args.workers > 0)
    ema = EmaWeights(model, args.ema) if args.ema else None
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    budget = args.minutes * 60
    start = time.time()
    step = 0
    hist = []
    model.train()
    for size, x, labels, box_targets in loader:
        elapsed = time.time() - start
        frac = elapsed / budget
        if frac >= 1 or (args.max_steps and step >= args.max_steps):
            break
        if args.max_steps:
            frac = max(frac, step / args.max_steps)
        warm = min(1.0, (step + 1) / 100)
        lr = args.lr * warm * 0.5 * (1 + math.cos(math.pi * min(frac, 1.0)))
        for g in opt.param_groups:
            g["lr"] = lr
        box_enc, logits = model.forward_kinds(x)
        cls_loss, box_loss = D.dense_loss(box_enc, logits, labels, box_targets,
                                           hard_negatives=args.hard_negatives, kind_weight=args.kind_weight)
        loss = cls_loss + box_loss
        if teacher is not None:
            with torch.no_grad():
                teacher_box, teacher_logits = teacher.forward_kinds(x)
            kd_cls, kd_box = D.distill_loss(box_enc, logits, labels, teacher_box, teacher_logits)
            npos = max(1.0, float((labels > 0).sum()))
            loss = loss + args.distill * (kd_cls + kd_box) / npos
            cls_loss, box_loss = cls_loss + args.distill * kd_cls / npos, box_loss + args.distill * kd_box / npos
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        if ema is not None:
            ema.update(model)
        hist.append((float(cls_loss), float(box_loss)))
        step += 1
        if step % 50 == 0:
            c, b = np.mean(hist[-50:], axis=0)
            print(f"step {step} t {elapsed / 60:.1f} min lr {lr:.2e} cls {c:.4f} box {b:.4f}", flush=True)
        if step % 200 == 0:
            torch.save(model.state_dict(), out / "detector.pt")
            if ema is not None:
                torch.save(ema.state, out / "detector_ema.pt")
    model.eval()
    torch.save(model.state_dict(), out / "detector.pt")
    if ema is not None:
        torch.save(ema.state, out / "detector_ema.pt")
    D.export_tflite(model, out / "detector.tflite")
    (out / "train.json").write_text(json.dumps({
        "steps": step, "minutes": (time.time() - start) / 60, "batch": args.batch, "lr": args.lr,
        "seed": args.seed, "data": args.data, "repeat": args.repeat, "hard_negatives": args.hard_negatives,
        "kind_weight": args.kind_weight, "widths": list(model.widths), "fine": model.fine, "teacher": args.teacher,
        "distill": args.distill if args.teacher else 0, "ema": args.ema,
        "final_loss": list(np.mean(hist[-50:], axis=0)) if hist else None}))
    print(f"done: {step} steps, {out / 'detector.tflite'}", flush=True)


if __name__ == "__main__":
    main()
