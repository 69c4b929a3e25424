#!/usr/bin/python3
"""Places the engine's fixed score threshold (0.25, strict) where the detector makes a chosen number of
false detections.

The engine keeps every candidate scoring above 0.25. This picks, on a calibration set (seeds disjoint from
training and evaluation), the lowest score t (--floor or more, 0.05 by default) at which code-free frames
get at most --max-false false detections each on average, then shifts the class logits by logit(0.25) - logit(t) (a constant added to the
bias of the code classes in every head), so that the exported model's 0.25 is the chosen t. The ranking of
detections does not change.

  /usr/bin/python3 tools/train/calibrate.py --weights detector.pt --data CALIB_DIR --out calibrated.pt \
      [--max-false 0.04] [--floor 0.05]"""
from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import detector as D  # noqa: E402
from data import SceneSet, normalise  # noqa: E402
from tflite_writer.runtime import Runtime  # noqa: E402


FLOOR = 0.05  # the lowest candidate score collected; weights trained hard against look-alikes may need less


def logit(p):
    return math.log(p / (1 - p))


def threshold_for(false_scores, allowed: int, floor: float = FLOOR) -> float:
    """The lowest threshold (strict) that lets at most `allowed` of the false candidates' scores through:
    just above the (allowed + 1)-th highest. It may fall below the engine's 0.25: a detector trained hard
    against background scores codes lower too, and then the shift raises them."""
    ranked = np.sort(np.asarray(false_scores, np.float64))[::-1]
    t = floor if len(ranked) <= allowed else float(ranked[allowed]) + 1e-4
    return min(max(t, floor), 0.95)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--max-false", type=float, default=0.04)
    ap.add_argument("--floor", type=float, default=FLOOR, help="the lowest threshold tried")
    args = ap.parse_args()
    model = D.load_checkpoint(args.weights)
    model.eval()
    # Collect every candidate down to a low score once, then sweep the threshold.
    interp = Runtime().interpreter(D.export_tflite(model, score_threshold=args.floor, max_detections=25), threads=1)
    ds = SceneSet(args.data)
    neg_scores, neg_frames = [], 0
    for i in range(len(ds)):
        if ds.records[i]["symbols"]:
            continue
        neg_frames += 1
        scores, _, count, classes = interp.run(normalise(ds.image(i))[None])
        n = int(count.reshape(-1)[0])
        neg_scores += [float(s) for s in scores.reshape(-1)[:n]]
    if neg_frames == 0:
        raise SystemExit("the calibration set has no code-free frames")
    allowed = int(math.floor(args.max_false * neg_frames))
    t = threshold_for(neg_scores, allowed, args.floor)
    delta = logit(0.25) - logit(t)
    D.shift_bias(model, delta)
    torch.save(model.state_dict(), args.out)
    print(f"code-free frames {neg_frames}, false candidates {len(neg_scores)}, allowed {allowed}: "
          f"threshold {t:.3f} becomes 0.25 (logit shift {delta:+.3f})")


if __name__ == "__main__":
    main()
