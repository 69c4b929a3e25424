#!/usr/bin/python3
"""Generates the model fixtures of tests/fixtures.

Detector fixtures come from one JSON file each in tools/fixture_recipes (the file's name, with .tflite,
is the fixture's name); the others (super-resolution models, the benchmark detector, broken files)
are built in here. Everything is seeded, so a run reproduces the committed files byte for byte.

    /usr/bin/python3 tools/make_fixtures.py                  # all fixtures into tests/fixtures
    /usr/bin/python3 tools/make_fixtures.py --out DIR NAME   # only NAME(.tflite) into DIR
    /usr/bin/python3 tools/make_fixtures.py --recipe my.json --out DIR   # one detector from any recipe
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path

import numpy as np

TOOLS = Path(__file__).resolve().parent
ROOT = TOOLS.parent
sys.path.insert(0, str(TOOLS))

from tflite_writer import ModelBuilder, Quantization, TensorType  # noqa: E402

SPEC_DIR = TOOLS / "fixture_recipes"
DEFAULT_OUT = ROOT / "tests" / "fixtures"
OUTPUT_NAMES = ("scores", "boxes", "count", "classes")
# The quantised input maps bytes 0..255 to about -1..1, as the float path's (x - 127.5) / 127.5 does.
UINT8_INPUT_QUANT = Quantization.of(1 / 128, 128)


class RecipeError(ValueError):
    pass


def _number(value, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise RecipeError(f"{what} must be a finite number, not {value!r}")
    return float(value)


def parse_recipe(recipe: dict) -> dict:
    """Checks a detector recipe and fills in the defaults."""
    if not isinstance(recipe, dict):
        raise RecipeError("the recipe must be a JSON object")
    known = {"description", "input", "outputs", "detections", "max_detections", "extra_score_rows",
             "unresolved_op", "reported_count"}
    unknown = set(recipe) - known
    if unknown:
        raise RecipeError(f"unknown keys {sorted(unknown)}")
    inp = recipe.get("input", {})
    if not isinstance(inp, dict) or set(inp) - {"size", "type"}:
        raise RecipeError('"input" takes "size" [height, width] and "type" ("float32" or "uint8")')
    size = inp.get("size", [448, 448])
    if (not isinstance(size, list) or len(size) != 2
            or not all(isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 4096 for v in size)):
        raise RecipeError('"input.size" must be [height, width] with whole numbers from 1 to 4096')
    in_type = inp.get("type", "float32")
    if in_type not in ("float32", "uint8"):
        raise RecipeError('"input.type" must be "float32" or "uint8"')
    outputs = recipe.get("outputs", list(OUTPUT_NAMES))
    if (not isinstance(outputs, list) or not outputs or len(set(outputs)) != len(outputs)
            or not set(outputs) <= set(OUTPUT_NAMES)):
        raise RecipeError(f'"outputs" must list distinct names out of {list(OUTPUT_NAMES)}')
    dets = recipe.get("detections")
    if not isinstance(dets, list):
        raise RecipeError('"detections" must be a list (it may be empty)')
    parsed = []
    for i, d in enumerate(dets):
        if not isinstance(d, dict) or set(d) != {"box", "class", "score"}:
            raise RecipeError(f'detection {i} must have exactly "box", "class" and "score"')
        box = d["box"]
        if not isinstance(box, list) or len(box) != 4:
            raise RecipeError(f"detection {i}: box must be [ymin, xmin, ymax, xmax]")
        box = [_number(v, f"detection {i}: box value") for v in box]
        cls = d["class"]
        if isinstance(cls, bool) or not isinstance(cls, int) or not 0 <= cls <= 99:
            raise RecipeError(f"detection {i}: class must be a whole number from 0 to 99")
        score = _number(d["score"], f"detection {i}: score")
        if not 0.0 <= score <= 1.0:
            raise RecipeError(f"detection {i}: score must lie in 0..1")
        parsed.append({"box": box, "class": cls, "score": score})
    scores32 = [np.float32(d["score"]) for d in parsed]
    if len(set(scores32)) != len(scores32):
        # The op's sort is not stable: equal scores would come out in no fixed order.
        raise RecipeError("scores must differ as 32-bit floats")
    max_det = recipe.get("max_detections", len(parsed))
    if isinstance(max_det, bool) or not isinstance(max_det, int) or not len(parsed) <= max_det <= 1000:
        raise RecipeError('"max_detections" must be a whole number from the number of detections to 1000')
    extra = recipe.get("extra_score_rows", 0)
    if isinstance(extra, bool) or not isinstance(extra, int) or not 0 <= extra <= 1000:
        raise RecipeError('"extra_score_rows" must be a whole number from 0 to 1000')
    unresolved = recipe.get("unresolved_op", False)
    if not isinstance(unresolved, bool):
        raise RecipeError('"unresolved_op" must be true or false')
    reported = recipe.get("reported_count")
    if reported is not None and (isinstance(reported, bool) or not isinstance(reported, int)
                                 or not 0 <= reported <= len(parsed)):
        raise RecipeError('"reported_count" must be a whole number from 0 to the number of detections')
    description = recipe.get("description", "")
    if not isinstance(description, str):
        raise RecipeError('"description" must be text')
    return {"description": description, "size": size, "type": in_type, "outputs": outputs,
            "detections": parsed, "max_detections": max_det, "extra_score_rows": extra,
            "unresolved_op": unresolved, "reported_count": reported}


def detector_model(recipe: dict, name: str) -> bytes:
    """TFLite_Detection_PostProcess over constant encodings and class scores; the input only feeds a
    one-pixel probe (a zero 1x1 convolution) that is added to the encodings, so the graph is whole.
    Two contract breaks can be asked for: extra zero rows after the scores (a score list longer than
    the boxes), and a custom op the runtime does not know on the input path (allocation fails)."""
    h, w = recipe["size"]
    dets = recipe["detections"]
    mb = ModelBuilder(f"tirnavel test detector {name}: {recipe['description']}")
    if recipe["type"] == "uint8":
        x = mb.add_input("normalized_input_image_tensor", (1, h, w, 3), TensorType.UINT8, UINT8_INPUT_QUANT)
        features = mb.dequantize(x, name="dequantized_input")
    else:
        x = mb.add_input("normalized_input_image_tensor", (1, h, w, 3))
        features = x
    if recipe["unresolved_op"]:
        unresolved = mb.add_tensor("unresolved_output", features.shape)
        mb.operator("TirnavelUnresolvedOp", [features], [unresolved], custom_options=b"")
        features = unresolved
    probe = mb.conv2d(features, np.zeros((4, 1, 1, 3), np.float32), stride=(h, w), padding="VALID", name="probe")
    probe = mb.reshape(probe, (1, 1, 4), name="probe_reshaped")

    # With zero encodings each box decodes to its anchor: (ycenter, xcenter, height, width).
    anchors_n = max(len(dets), 1)
    anchors = np.tile(np.float32([0.5, 0.5, 0.1, 0.1]), (anchors_n, 1))
    num_classes = max(2, max((d["class"] for d in dets), default=0) + 1)
    floor = min((d["score"] for d in dets), default=0.0)
    # Every other column lies below the threshold, so each anchor counts only for its own class.
    preds = np.full((1, anchors_n, num_classes + 1), floor - 1.0, np.float32)
    for i, d in enumerate(dets):
        ymin, xmin, ymax, xmax = d["box"]
        anchors[i] = [(ymin + ymax) / 2, (xmin + xmax) / 2, ymax - ymin, xmax - xmin]
        preds[0, i, d["class"] + 1] = d["score"]
    encodings = mb.add(np.zeros((1, anchors_n, 4), np.float32), probe, name="box_encodings")
    boxes, classes, scores, count = mb.detection_postprocess(
        encodings, mb.constant(preds, "class_predictions"), mb.constant(anchors, "anchors"),
        num_classes=num_classes, max_detections=recipe["max_detections"], use_regular_nms=True,
        nms_score_threshold=floor, nms_iou_threshold=1.0, name="TFLite_Detection_PostProcess")
    if recipe.get("reported_count") is not None:
        # A count below the rows the op filled: the rows past it stand for what a runtime leaves behind.
        offset = np.float32([recipe["reported_count"] - len(dets)])
        count = mb.add(offset, count, name="reported_count")
    if recipe["extra_score_rows"]:
        scores = mb.concatenation([scores, np.zeros((1, recipe["extra_score_rows"]), np.float32)], 1,
                                  name="scores_with_extra_rows")
    by_name = {"scores": scores, "boxes": boxes, "count": count, "classes": classes}
    return mb.finish([x], [by_name[n] for n in recipe["outputs"]])


# ---- super-resolution fixtures -----------------------------------------------------------------------

def _near_identity(mb: ModelBuilder, x, bias):
    """3x3 convolution: 0.9 of each pixel plus 0.0125 of each of its 8 neighbours, per channel."""
    wts = np.zeros((3, 3, 3, 3), np.float32)
    for c in range(3):
        wts[c, :, :, c] = 0.0125
        wts[c, 1, 1, c] = 0.9
    return mb.conv2d(x, wts, np.float32(bias), padding="SAME", name="near_identity")


def sr_model(size: int, *, short: bool = False, constant: bool = False, long: bool = False) -> bytes:
    mb = ModelBuilder("tirnavel test super-resolution model")
    x = mb.add_input("input", (1, size, size, 3))
    if constant:
        y = mb.conv2d(x, np.zeros((3, 1, 1, 3), np.float32), np.float32([7, 7, 7]), name="constant")
    else:
        y = _near_identity(mb, x, [1.5, -0.5, 0.25])
    if short:
        y = mb.max_pool2d(y, 2, name="halved")
    if long:
        # One extra row whose -1000 / 1000 set the output's minimum and maximum.
        row = np.tile(np.float32([-1000, 0, 1000]), (1, 1, size, 1))
        y = mb.concatenation([y, row], 1, name="with_extra_row")
    return mb.finish([x], [y])


# ---- benchmark detector ------------------------------------------------------------------------------

def bench_detector() -> bytes:
    """A detector of realistic cost: five stride-2 3x3 convolutions (16/32/64/128/128, ReLU) over a
    448x448x3 float input, 1x1 box and class heads on the 14x14 grid with 3 anchors per cell, logistic
    class scores and the post-process op. Random weights, stored as float16 behind DEQUANTIZE."""
    rng = np.random.default_rng(448)
    mb = ModelBuilder("tirnavel benchmark detector (random weights)")
    x = mb.add_input("normalized_input_image_tensor", (1, 448, 448, 3))

    def weights(shape, name):
        fan_in = shape[1] * shape[2] * shape[3]
        w = rng.normal(0, math.sqrt(2 / fan_in), shape).astype(np.float16)
        return mb.dequantize(mb.constant(w, f"{name}_weights_f16"), name=f"{name}_weights")

    y, channels = x, 3
    for i, out in enumerate((16, 32, 64, 128, 128)):
        y = mb.conv2d(y, weights((out, 3, 3, channels), f"conv{i}"), np.zeros(out, np.float32), stride=2,
                      padding="SAME", activation="RELU", name=f"conv{i}")
        channels = out
    grid, per_cell, num_classes = y.shape[1], 3, 2
    anchors_n = grid * grid * per_cell
    box = mb.conv2d(y, weights((per_cell * 4, 1, 1, channels), "box_head"), np.zeros(per_cell * 4, np.float32),
                    name="box_head")
    box = mb.reshape(box, (1, anchors_n, 4), name="box_encodings")
    cls = mb.conv2d(y, weights((per_cell * (num_classes + 1), 1, 1, channels), "class_head"),
                    np.zeros(per_cell * (num_classes + 1), np.float32), name="class_head")
    cls = mb.logistic(mb.reshape(cls, (1, anchors_n, num_classes + 1)), name="class_predictions")
    shapes = [(0.15, 0.15), (0.3, 0.3), (0.1, 0.35)]  # small QR, large QR, a barcode's strip
    anchors = np.array([[(r + 0.5) / grid, (c + 0.5) / grid, ah, aw]
                        for r in range(grid) for c in range(grid) for ah, aw in shapes], np.float32)
    boxes, classes, scores, count = mb.detection_postprocess(
        box, cls, mb.constant(anchors, "anchors"), num_classes=num_classes, max_detections=10,
        use_regular_nms=True, nms_score_threshold=0.3, nms_iou_threshold=0.5, name="TFLite_Detection_PostProcess")
    return mb.finish([x], [scores, boxes, count, classes])


# ---- driver ------------------------------------------------------------------------------------------

def load_recipe(path: Path) -> dict:
    try:
        raw = json.loads(path.read_text())
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise RecipeError(f"cannot read: {e}") from e
    return parse_recipe(raw)


def builders(recipe_dir: Path) -> dict:
    """Fixture name -> function returning its bytes, in a fixed order."""
    table = {}
    for path in sorted(recipe_dir.glob("*.json")):
        table[path.stem + ".tflite"] = (lambda p=path: detector_model(load_recipe(p), p.stem))
    table.update({
        "sr_tiny.tflite": lambda: sr_model(512),
        "sr_wrong_input.tflite": lambda: sr_model(256),
        "sr_short_output.tflite": lambda: sr_model(512, short=True),
        "sr_constant.tflite": lambda: sr_model(512, constant=True),
        "sr_long_output.tflite": lambda: sr_model(512, long=True),
        "detector_bench.tflite": bench_detector,
        "garbage.tflite": garbage,
    })
    if "detector_fixed.tflite" in table:
        fixed = table["detector_fixed.tflite"]
        table["truncated.tflite"] = lambda: fixed()[: len(fixed()) // 2]
    return table


def garbage() -> bytes:
    data = bytearray(np.random.default_rng(1234).integers(0, 256, 4096, dtype=np.uint8).tobytes())
    data[4:8] = b"JUNK"  # never the model identifier by chance
    return bytes(data)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Generate the model fixtures of tests/fixtures.")
    ap.add_argument("names", nargs="*", help="fixtures to make (default: all); with or without .tflite")
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT, help="output folder (default: tests/fixtures)")
    ap.add_argument("--recipes", type=Path, default=SPEC_DIR, help="folder of detector recipes")
    ap.add_argument("--recipe", type=Path, help="make one detector from this recipe file only")
    ap.add_argument("--list", action="store_true", help="list the fixtures and exit")
    args = ap.parse_args(argv)

    try:
        if args.recipe is not None:
            table = {args.recipe.stem + ".tflite": lambda: detector_model(load_recipe(args.recipe), args.recipe.stem)}
        else:
            table = builders(args.recipes)
        if args.list:
            print("\n".join(table))
            return 0
        wanted = [n if n.endswith(".tflite") else n + ".tflite" for n in args.names] or list(table)
        missing = [n for n in wanted if n not in table]
        if missing:
            print(f"make_fixtures: unknown fixture(s): {', '.join(missing)}", file=sys.stderr)
            return 2
        args.out.mkdir(parents=True, exist_ok=True)
        for name in wanted:
            try:
                data = table[name]()
            except RecipeError as e:
                print(f"make_fixtures: {name}: {e}", file=sys.stderr)
                return 1
            (args.out / name).write_bytes(data)
            print(f"{name}: {len(data)} bytes")
    except OSError as e:
        print(f"make_fixtures: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
