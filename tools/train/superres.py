"""The super-resolution model for far QR crops: 1x512x512x3 float in (byte - 127.5, RGB), same shape out.

Most work runs at quarter resolution, which gives a receptive field of a few QR modules at the
chain's scale: a 4x4 stride-4 stem (24 channels), three 3x3 convolutions (full ones: the runtime's
depthwise kernel is slow), a 1x1 projection to 48 channels and DEPTH_TO_SPACE back to full size, added to
the input. The runner stretches the output's min..max to 0..255, so only the shape of the output matters,
not its level."""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

SIDE = 512


class SuperRes(nn.Module):
    def __init__(self, c=24, layers=3, factor=4):
        super().__init__()
        self.c, self.factor = c, factor
        self.stem = nn.Conv2d(3, c, factor, factor, 0)
        self.body = nn.ModuleList([nn.Conv2d(c, c, 3, 1, 1) for _ in range(layers)])
        self.proj = nn.Conv2d(c, 3 * factor * factor, 1)
        nn.init.zeros_(self.proj.weight)
        nn.init.zeros_(self.proj.bias)

    def forward(self, x):
        """x: [B, 3, H, W] as byte - 127.5 (H, W multiples of the factor). Returns the same scale."""
        y = F.relu(self.stem(x / 127.5))
        for conv in self.body:
            y = F.relu(conv(y))
        r = F.pixel_shuffle(self.proj(y), self.factor)  # reordered for DEPTH_TO_SPACE on export
        return x + 127.5 * r


def _writer():
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    import tflite_writer  # noqa: E402

    return tflite_writer


def export_tflite(model: SuperRes, path: Path | None = None) -> bytes:
    tw = _writer()
    model = model.eval()
    mb = tw.ModelBuilder("tirnavel super-resolution")
    x = mb.add_input("image", (1, SIDE, SIDE, 3))
    w = model.stem.weight.detach().numpy() / 127.5  # the input's 1 / 127.5 scale folded into the stem
    f = model.factor
    y = mb.conv2d(x, np.transpose(w, (0, 2, 3, 1)), model.stem.bias.detach().numpy(), stride=f, padding="VALID",
                  activation="RELU")
    for conv in model.body:
        w = conv.weight.detach().numpy()
        y = mb.conv2d(y, np.transpose(w, (0, 2, 3, 1)), conv.bias.detach().numpy(), padding="SAME",
                      activation="RELU")
    # pixel_shuffle reads channel c * f * f + (i * f + j); DEPTH_TO_SPACE reads (i * f + j) * 3 + c: reorder
    # the projection's output channels, and scale by 127.5 back to the input's units.
    pw = model.proj.weight.detach().numpy()[:, :, 0, 0] * 127.5
    pb = model.proj.bias.detach().numpy() * 127.5
    order = [c * f * f + k for k in range(f * f) for c in range(3)]
    pw, pb = pw[order], pb[order]
    r = mb.conv2d(y, pw[:, None, None, :], pb)
    r = mb.depth_to_space(r, f)
    out = mb.add(x, r)
    data = mb.finish([x], [out])
    if path is not None:
        Path(path).write_bytes(data)
    return data
