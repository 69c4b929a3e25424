#!/usr/bin/python3
"""Compares detector weights at equal false detections, whatever their calibration: one threshold swept
over the scores, recall at each level of false detections.

  /usr/bin/python3 tools/train/sweep_detector.py --weights A.pt [--weights B.pt ...] --data DIR [--data DIR ...]
      [--photos DIR ...] [--factor 1.2] [--levels 0.02,0.05,0.1,0.2] [--json OUT.json]

Each checkpoint is exported with its boxes loosened by --factor (as shipped) and a low score floor. Recall
is pooled over the --data sets: codes of 5% or more found with their class, and all codes found with their
class. The false detections are counted per code-free frame of those sets and, with --photos, per view of
the code-free photographs (as eval_detector.py --photos takes them). At each level the best recall of a
threshold that stays within it is reported."""
from __future__ import annotations

import argparse
import json
import math
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import detector as D  # noqa: E402
import eval_detector as E  # noqa: E402
from data import SceneSet  # noqa: E402

FLOOR = 0.01  # the lowest score collected
THRESHOLDS = [1 / (1 + math.exp(-x)) for x in np.linspace(-4.5, 3.0, 300)]  # 0.011 to 0.95, even in logit


def collect(model_path, data_dirs, photo_dirs):
    """([(codes, detections)] of every generated frame, [scores] of every photo view)."""
    interp, uint8_input = E.interpreter(model_path)
    frames = []
    for d in data_dirs:
        ds = SceneSet(d)
        frames += [(ds.records[i]["symbols"], E.run_model(interp, ds.image(i), uint8_input, FLOOR))
                   for i in range(len(ds))]
    views = [[s for s, _, _ in E.run_model(interp, rgb, uint8_input, FLOOR)]
             for _, inputs in (E.photo_inputs(photo_dirs) if photo_dirs else []) for rgb in inputs]
    return frames, views


def at_threshold(frames, views, t):
    """Recall of codes >= 5% and of all codes (class right), false per code-free frame and per photo view."""
    big, big_n, found, n, false, code_free = 0, 0, 0, 0, 0, 0
    for gts, dets in frames:
        matched, f = E.match_frame(gts, [d for d in dets if d[0] > t])
        for g, (class_right, _) in zip(gts, matched):
            n += 1
            found += class_right
            if g["short_side_fraction"] >= 0.05:
                big_n += 1
                big += class_right
        if not gts:
            code_free += 1
            false += f
    return {"threshold": t, "recall_ge_5pct": big / big_n if big_n else None, "recall_all": found / n if n else None,
            "false_per_code_free_frame": false / code_free if code_free else None,
            "false_per_view": sum(s > t for v in views for s in v) / len(views) if views else None}


def best_within(rows, key, level):
    """The row of the highest recall (codes >= 5%) whose `key` stays within `level`, or None."""
    ok = [r for r in rows if r[key] is not None and r[key] <= level and r["recall_ge_5pct"] is not None]
    return max(ok, key=lambda r: (r["recall_ge_5pct"], r["recall_all"]), default=None)


def sweep(weights, data_dirs, photo_dirs, factor, levels):
    model = D.load_checkpoint(weights)
    model.eval()
    D.loosen_boxes(model, factor)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "sweep.tflite"
        D.export_tflite(model, path, score_threshold=FLOOR)
        frames, views = collect(path, data_dirs, photo_dirs)
    rows = [at_threshold(frames, views, t) for t in THRESHOLDS]
    report = {"weights": str(weights), "generated": {}, "photos": {}}
    for level in levels:
        report["generated"][str(level)] = best_within(rows, "false_per_code_free_frame", level)
        if views:
            report["photos"][str(level)] = best_within(rows, "false_per_view", level)
    return report


def cell(row):
    return "-" if row is None else f"{row['recall_ge_5pct']:.3f} / {row['recall_all']:.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", action="append", required=True)
    ap.add_argument("--data", action="append", required=True)
    ap.add_argument("--photos", action="append", default=[])
    ap.add_argument("--factor", type=float, default=1.2, help="box loosening, as shipped")
    ap.add_argument("--levels", default="0.02,0.03,0.05,0.1,0.2,0.3")
    ap.add_argument("--json", default="")
    args = ap.parse_args()
    levels = [float(x) for x in args.levels.split(",")]
    reports = [sweep(w, args.data, args.photos, args.factor, levels) for w in args.weights]
    print("false detections, up to | " + " | ".join(args.weights))
    for kind, unit in (("photos", "per photo view"), ("generated", "per generated code-free frame")):
        for level in levels:
            if all(str(level) in r[kind] for r in reports):
                print(f"{level} {unit} | " + " | ".join(cell(r[kind][str(level)]) for r in reports))
    if args.json:
        Path(args.json).write_text(json.dumps(reports, indent=1))


if __name__ == "__main__":
    main()
