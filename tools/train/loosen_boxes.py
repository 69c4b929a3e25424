#!/usr/bin/python3
"""Writes a detector whose boxes are FACTOR times taller and wider about the same centres, as weights and
as a .tflite file. Applied after training, like the score calibration: the boxes the loss is happy with
often stop a few pixels inside a 1D code's bars, and the crop then leaves the reader no quiet zone.

  /usr/bin/python3 tools/train/loosen_boxes.py --weights detector.pt --factor 1.2 --out loose.pt
Writes OUT and OUT with the suffix .tflite."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import detector as D  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True)
    ap.add_argument("--factor", type=float, required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    model = D.load_checkpoint(args.weights)
    model.eval()
    D.loosen_boxes(model, args.factor)
    out = Path(args.out)
    torch.save(model.state_dict(), out)
    D.export_tflite(model, out.with_suffix(".tflite"))
    print(f"boxes x{args.factor}: {out} and {out.with_suffix('.tflite')}")


if __name__ == "__main__":
    main()
