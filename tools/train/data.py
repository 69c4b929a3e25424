"""Reads what tirnavel-scenegen writes: labels.json and the raw 448x448 RGB scenes next to it."""
from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import torch

from detector import kind_of


class SceneSet:
    def __init__(self, folder: str | Path, size: int = 448, limit: int | None = None):
        folder = Path(folder)
        doc = json.loads((folder / "labels.json").read_text())
        self.records = doc["records"]
        self.size = size
        raw = folder / f"images_{size}.u8"
        n = raw.stat().st_size // (size * size * 3)
        if n < len(self.records):
            raise ValueError(f"{raw}: {n} images for {len(self.records)} records")
        self.images = np.memmap(raw, np.uint8, "r", shape=(len(self.records), size, size, 3))
        if limit is not None:
            self.records = self.records[:limit]

    def __len__(self):
        return len(self.records)

    def boxes(self, i):
        """(boxes [M,4] ymin,xmin,ymax,xmax normalised, classes [M])."""
        syms = self.records[i]["symbols"]
        b = np.asarray([s["box"] for s in syms], np.float32).reshape(-1, 4)
        c = np.asarray([s["class"] for s in syms], np.int64)
        return b, c

    def kinds(self, i):
        """[M] head kinds of the symbols, in the order of boxes()."""
        return np.asarray([kind_of(s["format"], s["class"]) for s in self.records[i]["symbols"]], np.int64)

    def image(self, i):
        return np.asarray(self.images[i])


def stacked(scenes: SceneSet, indices) -> torch.Tensor:
    """The scenes at `indices` as one normalised [B, 3, S, S] batch."""
    return torch.from_numpy(np.stack([normalise(scenes.image(int(i))) for i in indices])).permute(0, 3, 1, 2)


def normalise(rgb_u8: np.ndarray) -> np.ndarray:
    """The engine's float input: (byte - 127.5) / 127.5."""
    return (rgb_u8.astype(np.float32) - 127.5) / 127.5
