#!/usr/bin/python3
"""Trains the super-resolution model on far QR crops from `tirnavel-scenegen farcrop` and exports it.

  /usr/bin/python3 tools/train/train_sr.py --data FARCROP_DIR --out RUN_DIR [--minutes 15] [--threads 2]
      [--channels 24] [--layers 3]

Input: the chain's view of a far crop (3x bicubic, then bilinear to 512), as byte - 127.5. Target: the
undamaged symbol seen through the same crop (grey), on every output channel. L1 on random patches; the
learning rate follows a cosine over the time budget. Writes RUN_DIR/superres.pt and superres.tflite."""
from __future__ import annotations

import argparse
import json
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import superres as S  # noqa: E402


class FarCrops:
    def __init__(self, folder, side=512):
        folder = Path(folder)
        doc = json.loads((folder / "farcrops.json").read_text())
        self.records = doc["records"]
        n = len(self.records)
        self.inputs = np.memmap(folder / "far_input.u8", np.uint8, "r", shape=(n, side, side, 3))
        self.targets = np.memmap(folder / "far_target.u8", np.uint8, "r", shape=(n, side, side))
        self.valid = [i for i, r in enumerate(self.records) if r.get("valid", True)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=15)
    ap.add_argument("--max-steps", type=int, default=0)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--patch", type=int, default=192)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--init", default="")
    ap.add_argument("--channels", type=int, default=24, help="width of the quarter-resolution body")
    ap.add_argument("--layers", type=int, default=3, help="3x3 convolutions in the body")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    ds = FarCrops(args.data)
    if not ds.valid:
        raise SystemExit("no usable crops")
    model = S.SuperRes(c=args.channels, layers=args.layers)
    if args.init:
        model.load_state_dict(torch.load(args.init, map_location="cpu"))
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    start, step, hist = time.time(), 0, []
    f = model.factor
    p = max(f, args.patch - args.patch % f)
    while True:
        frac = (time.time() - start) / (args.minutes * 60)
        if args.max_steps:
            frac = max(frac, step / args.max_steps)
        if frac >= 1:
            break
        lr = args.lr * min(1.0, (step + 1) / 50) * 0.5 * (1 + math.cos(math.pi * frac))
        for g in opt.param_groups:
            g["lr"] = lr
        xs, ts = [], []
        for i in rng.choice(ds.valid, size=args.batch):
            # Patches on the model's grid keep its low-resolution cells aligned with the full image's.
            y0 = int(rng.integers(0, (512 - p) // f + 1)) * f
            x0 = int(rng.integers(0, (512 - p) // f + 1)) * f
            xs.append(np.asarray(ds.inputs[i, y0:y0 + p, x0:x0 + p], np.float32) - 127.5)
            ts.append(np.asarray(ds.targets[i, y0:y0 + p, x0:x0 + p], np.float32) - 127.5)
        x = torch.from_numpy(np.stack(xs)).permute(0, 3, 1, 2)
        t = torch.from_numpy(np.stack(ts))[:, None].expand(-1, 3, -1, -1)
        y = model(x)
        loss = F.l1_loss(y, t) / 127.5
        opt.zero_grad()
        loss.backward()
        opt.step()
        hist.append(float(loss))
        step += 1
        if step % 50 == 0:
            base = float(F.l1_loss(x, t) / 127.5)
            print(f"step {step} lr {lr:.2e} l1 {np.mean(hist[-50:]):.4f} (input l1 {base:.4f})", flush=True)
    model.eval()
    torch.save(model.state_dict(), out / "superres.pt")
    S.export_tflite(model, out / "superres.tflite")
    (out / "train.json").write_text(json.dumps({"steps": step, "minutes": (time.time() - start) / 60,
                                                "final_l1": float(np.mean(hist[-50:])) if hist else None,
                                                "seed": args.seed, "data": args.data,
                                                "channels": args.channels, "layers": args.layers}))
    print(f"done: {step} steps", flush=True)


if __name__ == "__main__":
    main()
