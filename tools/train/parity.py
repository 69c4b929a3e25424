#!/usr/bin/python3
"""Checks that an exported detector .tflite and its PyTorch weights agree: the raw heads (box encodings and
class probabilities) within float tolerance, the final detections of the post-process op against the
same decoding and non-maximum suppression done in numpy, and no positive score in the rows past `count`,
on generated scenes or random inputs.

  /usr/bin/python3 tools/train/parity.py --weights detector.pt [--data EVAL_DIR] [--count 8]
Exit status 0 when every sample agrees."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import detector as D  # noqa: E402
from data import SceneSet, normalise  # noqa: E402
from tflite_writer.runtime import Runtime  # noqa: E402


def nms_reference(box_enc, probs, anchors, max_det=25, score_thr=0.2, iou_thr=0.5):
    """Class-agnostic fast NMS as the op does it with max_classes_per_detection 1."""
    boxes = D.decode(torch.from_numpy(box_enc), torch.from_numpy(anchors)).numpy()
    cls_scores = probs[:, 1:]
    best = np.minimum(cls_scores.argmax(1), D.NUM_CLASSES - 1)  # every kind but QR is "other"
    score = cls_scores.max(1)
    idx = np.where(score >= score_thr)[0]
    idx = idx[np.argsort(-score[idx], kind="stable")]
    keep = []
    for i in idx:
        if len(keep) >= max_det:
            break
        ok = True
        for j in keep:
            if D.box_iou(torch.from_numpy(boxes[i:i + 1]), torch.from_numpy(boxes[j:j + 1]))[0, 0] > iou_thr:
                ok = False
                break
        if ok:
            keep.append(i)
    return boxes[keep], best[keep].astype(np.float32), score[keep]


def check(model: D.Detector, inputs, tol_raw=2e-3, tol_box=2e-3) -> bool:
    rt = Runtime()
    raw = rt.interpreter(D.export_tflite(model, raw_heads=True), threads=1)
    full = rt.interpreter(D.export_tflite(model), threads=1)
    anchors = D.make_anchors()
    ok = True
    for k, x in enumerate(inputs):
        with torch.no_grad():
            be, lg = model.forward_kinds(torch.from_numpy(x[None]).permute(0, 3, 1, 2))
        be, pr = be[0].numpy(), torch.sigmoid(lg[0]).numpy()
        t_be, t_pr = raw.run(x[None])
        d_be = float(np.abs(t_be[0] - be).max())
        d_pr = float(np.abs(t_pr[0] - pr[:, 1:]).max())  # the graph leaves out the background column
        scores, boxes, count, classes = full.run(x[None])
        n = int(count.reshape(-1)[0])
        rb, rc, rs = nms_reference(be, pr, anchors)
        same_n = n == len(rs)
        d_box = float(np.abs(boxes[0, :n] - rb[:n]).max()) if n and same_n else 0.0
        d_score = float(np.abs(scores[0, :n] - rs[:n]).max()) if n and same_n else 0.0
        # Rows past the count must not look like detections to a reader that walks every row.
        tail_clear = not bool(np.any(scores[0, n:] > 0))
        same_cls = same_n and bool(np.all(classes[0, :n] == rc[:n]))
        good = d_be < tol_raw * max(1.0, float(np.abs(be).max())) and d_pr < tol_raw and same_n and same_cls \
            and d_box < tol_box and d_score < tol_raw and tail_clear
        print(f"sample {k}: heads |d| box {d_be:.2e} prob {d_pr:.2e}; detections tflite {n} torch {len(rs)}; "
              f"box |d| {d_box:.2e} score |d| {d_score:.2e}; classes {'same' if same_cls else 'DIFFER'}; rows past "
              f"count {'clear' if tail_clear else 'NOT CLEAR'} -> {'ok' if good else 'MISMATCH'}")
        ok = ok and good
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", default="")
    ap.add_argument("--data", default="")
    ap.add_argument("--count", type=int, default=8)
    args = ap.parse_args()
    torch.manual_seed(0)
    model = D.load_checkpoint(args.weights) if args.weights else D.Detector()
    model.eval()
    if args.data:
        ds = SceneSet(args.data)
        inputs = [normalise(ds.image(i)) for i in range(min(args.count, len(ds)))]
    else:
        rng = np.random.default_rng(0)
        inputs = [normalise(rng.integers(0, 256, (448, 448, 3), dtype=np.uint8)) for _ in range(args.count)]
    sys.exit(0 if check(model, inputs) else 1)


if __name__ == "__main__":
    main()
