"""The exported super-resolution graph gives the PyTorch model's output, for the shipped shape and others."""

import sys
import unittest
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

import superres as S  # noqa: E402
from tflite_writer.runtime import Runtime, default_library  # noqa: E402


@unittest.skipUnless(default_library().exists(), "no TFLite runtime library")
class ExportParity(unittest.TestCase):
    def test_graph_matches_the_model(self):
        rng = np.random.default_rng(5)
        # A byte image with edges, as the runner feeds it (byte - 127.5).
        x = (rng.integers(0, 2, (S.SIDE // 8, S.SIDE // 8, 3)) * 255).repeat(8, 0).repeat(8, 1)
        x = x.astype(np.float32) - 127.5
        for c, layers in ((32, 4), (24, 3), (8, 1)):
            torch.manual_seed(c + layers)
            model = S.SuperRes(c=c, layers=layers)
            with torch.no_grad():  # the projection starts at zero: give every output channel its own weights
                model.proj.weight.normal_(0, 0.05)
                model.proj.bias.normal_(0, 0.05)
            model.eval()
            with torch.no_grad():
                want = model(torch.from_numpy(x).permute(2, 0, 1)[None])[0].permute(1, 2, 0).numpy()
            (got,) = Runtime().interpreter(S.export_tflite(model), threads=1).run(x[None])
            residual = np.abs(want - x).max()
            self.assertGreater(residual, 1.0, (c, layers))  # the check sees the learned part
            np.testing.assert_allclose(got[0], want, atol=1e-3 * residual, err_msg=f"c={c} layers={layers}")


if __name__ == "__main__":
    unittest.main()
