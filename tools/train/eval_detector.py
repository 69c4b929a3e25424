#!/usr/bin/python3
"""Evaluates a detector .tflite on a generated evaluation set, on the shipped runtime, the way the engine
reads it: a detection counts when its score is strictly above 0.25 and its class id is 0 or 1, and only the
first `count` rows are read.

  /usr/bin/python3 tools/train/eval_detector.py --model M.tflite --data EVAL_DIR [--json OUT.json]
  /usr/bin/python3 tools/train/eval_detector.py --model M.tflite --photos DIR [--photos DIR]...

Reports recall at IoU 0.5 per class and per size bucket (the code's shorter box side over the frame's
shorter side), class-agnostic recall, recall per symbology for codes of 5% or more, false detections per
code-free frame and per frame, and the model's median run time on one thread. With --readable CODES.json
(`tirnavel-e2e-eval --oracle --codes-out`), also recall of codes of 5% or more split by whether a plain
decoder reads them from their true box: misses of unreadable codes cost no decoded payload.

--photos counts false detections on photographs that hold no code (every .jpg and .png under the folders,
read with python3-opencv): each picture squashed whole to the input, as the engine squashes a frame, and
four portrait windows (9:16, half its height) from its corners, as phone frames of part of the scene."""
from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from data import SceneSet, normalise  # noqa: E402
from tflite_writer.runtime import Runtime  # noqa: E402

THRESHOLD = 0.25
INPUT = 448  # the detector input's side
BUCKETS = [(0.0, 0.03), (0.03, 0.05), (0.05, 0.10), (0.10, 0.25), (0.25, 10.0)]


def iou(a, b):
    y0, x0 = max(a[0], b[0]), max(a[1], b[1])
    y1, x1 = min(a[2], b[2]), min(a[3], b[3])
    inter = max(0.0, y1 - y0) * max(0.0, x1 - x0)
    ua = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / ua if ua > 0 else 0.0


def run_model(interp, img_u8, uint8_input, threshold=THRESHOLD):
    x = img_u8[None] if uint8_input else normalise(img_u8)[None]
    scores, boxes, count, classes = interp.run(x)
    n = int(count.reshape(-1)[0]) if count.size else 0
    n = max(0, min(n, scores.shape[-1]))
    dets = []
    for i in range(n):
        s, c = float(scores.reshape(-1)[i]), float(classes.reshape(-1)[i])
        if s > threshold and c in (0.0, 1.0):
            dets.append((s, int(c), boxes.reshape(-1, 4)[i].tolist()))
    return dets


def match_frame(gts, dets):
    """Matches one frame's detections to its codes at IoU 0.5: per code (found with its class, by a
    detection of any class), and the number of false detections. A detection counts for one code only."""
    used, hits = set(), []
    for g in gts:
        best, best_j, any_class = 0.0, -1, False
        for j, (s, c, b) in enumerate(dets):
            v = iou(g["box"], b)
            if v >= 0.5:
                any_class = True
                if c == g["class"] and j not in used and v > best:
                    best, best_j = v, j
        if best_j >= 0:
            used.add(best_j)
        hits.append((best_j >= 0, any_class))
    false = sum(1 for j, (s, c, b) in enumerate(dets)
                if j not in used and all(iou(g["box"], b) < 0.5 for g in gts))
    return hits, false


def load_readable(path):
    """(frame index, place in the frame's list) -> readable from the true box."""
    return {(r["frame"], r["symbol"]): bool(r["readable"]) for r in json.loads(Path(path).read_text())}


def interpreter(model_path):
    """(one-thread interpreter of the model, whether it takes bytes)."""
    interp = Runtime().interpreter(Path(model_path).read_bytes(), threads=1)
    return interp, interp.inputs()[0].dtype == np.uint8


def tally(table, key, class_right, any_class):
    """Counts one code under `key`: [class right, any class, total]."""
    v = table.setdefault(key, [0, 0, 0])
    v[0] += class_right
    v[1] += any_class
    v[2] += 1


def shares(table, name=str):
    return {name(k): {"class_right": v[0] / v[2], "any_class": v[1] / v[2], "n": v[2]} for k, v in sorted(table.items())}


def evaluate(model_path, data_dir, limit=None, readable=None):
    interp, uint8_input = interpreter(model_path)
    ds = SceneSet(data_dir, limit=limit)
    found = {}  # (class, bucket) -> [hits, total]
    agnostic = {}
    by_format = {}  # codes >= 5%: format -> [class right, any class, total]
    by_readable = {}  # codes >= 5%: readable from the true box -> [class right, any class, total]
    fp_negative, negatives, fp_total = 0, 0, 0
    times = []
    for i in range(len(ds)):
        img = ds.image(i)
        t = time.perf_counter()
        dets = run_model(interp, img, uint8_input)
        times.append(time.perf_counter() - t)
        rec = ds.records[i]
        gts = rec["symbols"]
        matched, false = match_frame(gts, dets)
        for place, (g, (class_right, any_class)) in enumerate(zip(gts, matched)):
            frac = g["short_side_fraction"]
            bucket = next(k for k, (lo, hi) in enumerate(BUCKETS) if lo <= frac < hi)
            key = (g["class"], bucket)
            found.setdefault(key, [0, 0])[1] += 1
            agnostic.setdefault(bucket, [0, 0])[1] += 1
            found[key][0] += class_right
            agnostic[bucket][0] += any_class
            if frac >= 0.05:
                tally(by_format, g["format"], class_right, any_class)
                if readable is not None and (rec["index"], place) in readable:
                    tally(by_readable, readable[(rec["index"], place)], class_right, any_class)
        fp_total += false
        if not gts:
            negatives += 1
            fp_negative += false
    def rate(v):
        return None if v[1] == 0 else v[0] / v[1]
    report = {"model": str(model_path), "frames": len(ds), "code_free_frames": negatives,
              "false_per_code_free_frame": fp_negative / negatives if negatives else None,
              "false_per_frame": fp_total / max(1, len(ds)),
              "median_ms_python": 1000 * float(np.median(times[5:] or times)),
              "recall": {}, "recall_any_class": {}}
    names = {0: "QR", 1: "BAR"}
    for (c, bkt), v in sorted(found.items()):
        lo, hi = BUCKETS[bkt]
        report["recall"][f"{names[c]} {lo:.2f}-{hi:.2f}"] = {"recall": rate(v), "n": v[1]}
    for bkt, v in sorted(agnostic.items()):
        lo, hi = BUCKETS[bkt]
        report["recall_any_class"][f"{lo:.2f}-{hi:.2f}"] = {"recall": rate(v), "n": v[1]}
    big = [v for (c, bkt), v in found.items() if BUCKETS[bkt][0] >= 0.05]
    hits, total = sum(v[0] for v in big), sum(v[1] for v in big)
    report["recall_short_side_ge_5pct"] = hits / total if total else None
    report["recall_ge_5pct_by_format"] = shares(by_format)
    if readable is not None:
        report["recall_ge_5pct_by_readability"] = shares(by_readable, lambda k: "readable" if k else "unreadable")
    return report


def photo_views(img):
    """The whole picture and four 9:16 windows of half its height from its corners (BGR arrays)."""
    h, w = img.shape[:2]
    ch = h // 2
    cw = min(w, ch * 9 // 16)
    return [img] + [img[fy * (h - ch):fy * (h - ch) + ch, fx * (w - cw):fx * (w - cw) + cw]
                    for fy in (0, 1) for fx in (0, 1)]


def photo_inputs(folders):
    """(picture file, its views resized to the input as RGB) for every picture of 64 px or more."""
    import cv2  # only the photo checks read image files

    files = sorted({f for d in folders for f in Path(d).rglob("*") if f.suffix.lower() in (".jpg", ".jpeg", ".png")})
    for f in files:
        img = cv2.imread(str(f), cv2.IMREAD_COLOR)
        if img is None or min(img.shape[:2]) < 64:
            continue
        yield f, [cv2.cvtColor(cv2.resize(v, (INPUT, INPUT), interpolation=cv2.INTER_LINEAR), cv2.COLOR_BGR2RGB)
                  for v in photo_views(img)]


def evaluate_photos(model_path, folders):
    interp, uint8_input = interpreter(model_path)
    pictures, views, false, worst = 0, 0, 0, []
    for f, inputs in photo_inputs(folders):
        pictures += 1
        n = sum(len(run_model(interp, rgb, uint8_input)) for rgb in inputs)
        views += len(inputs)
        false += n
        worst.append((n, str(f)))
    worst.sort(reverse=True)
    return {"model": str(model_path), "pictures": pictures, "views": views, "false": false,
            "false_per_view": false / views if views else None,
            "most_false": [{"picture": f, "false": n} for n, f in worst[:5] if n]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--data")
    group.add_argument("--photos", action="append", help="folder of code-free photographs")
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--json", default="")
    ap.add_argument("--readable", default="", help="codes JSON from tirnavel-e2e-eval --oracle --codes-out")
    args = ap.parse_args()
    if args.photos:
        rep = evaluate_photos(args.model, args.photos)
    else:
        rep = evaluate(args.model, args.data, args.limit, load_readable(args.readable) if args.readable else None)
    text = json.dumps(rep, indent=1)
    print(text)
    if args.json:
        Path(args.json).write_text(text)


if __name__ == "__main__":
    main()
