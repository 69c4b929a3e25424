"""The fixture generator's recipe checking and command line."""

import io
import json
import math
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

import numpy as np

TOOLS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOOLS))

import make_fixtures as mf  # noqa: E402
from tflite_writer.runtime import Runtime  # noqa: E402

GOOD = {"detections": [{"box": [0.1, 0.2, 0.3, 0.4], "class": 0, "score": 0.9}]}


def with_changes(**changes):
    recipe = json.loads(json.dumps(GOOD))
    recipe.update(changes)
    return recipe


def detection(**changes):
    d = dict(GOOD["detections"][0])
    d.update(changes)
    return d


class RecipeCheckTest(unittest.TestCase):
    def test_defaults(self):
        recipe = mf.parse_recipe(GOOD)
        self.assertEqual(recipe["size"], [448, 448])
        self.assertEqual(recipe["type"], "float32")
        self.assertEqual(recipe["outputs"], ["scores", "boxes", "count", "classes"])
        self.assertEqual(recipe["max_detections"], 1)

    def test_rejects_malformed_recipes(self):
        bad = {
            "not an object": [],
            "unknown key": with_changes(colour="red"),
            "detections missing": {"description": "x"},
            "detections not a list": with_changes(detections={}),
            "box of three": with_changes(detections=[detection(box=[0, 0, 1])]),
            "box with text": with_changes(detections=[detection(box=[0, 0, "1", 1])]),
            "box with infinity": with_changes(detections=[detection(box=[0, 0, math.inf, 1])]),
            "negative class": with_changes(detections=[detection(**{"class": -1})]),
            "class as text": with_changes(detections=[detection(**{"class": "0"})]),
            "class as bool": with_changes(detections=[detection(**{"class": True})]),
            "score above 1": with_changes(detections=[detection(score=1.5)]),
            "score NaN": with_changes(detections=[detection(score=math.nan)]),
            "missing score": with_changes(detections=[{"box": [0, 0, 1, 1], "class": 0}]),
            "equal scores": with_changes(detections=[detection(), detection(box=[0.5, 0.5, 0.6, 0.6])]),
            "scores equal as float32": with_changes(detections=[detection(score=0.5),
                                                                detection(score=0.50000000001)]),
            "unknown output": with_changes(outputs=["scores", "labels"]),
            "repeated output": with_changes(outputs=["scores", "scores"]),
            "no outputs": with_changes(outputs=[]),
            "zero input size": with_changes(input={"size": [0, 448]}),
            "huge input size": with_changes(input={"size": [448, 100000]}),
            "input type int8": with_changes(input={"type": "int8"}),
            "unknown input key": with_changes(input={"channels": 4}),
            "max_detections below count": with_changes(max_detections=0),
            "description not text": with_changes(description=3),
            "negative extra score rows": with_changes(extra_score_rows=-1),
            "unresolved_op not a bool": with_changes(unresolved_op=1),
        }
        for name, recipe in bad.items():
            with self.subTest(name):
                with self.assertRaises(mf.RecipeError):
                    mf.parse_recipe(recipe)

    def test_uint8_input_carries_its_quantisation(self):
        data = mf.detector_model(mf.parse_recipe(with_changes(input={"type": "uint8", "size": [32, 48]})), "q")
        with Runtime().interpreter(data) as it:
            info = it.inputs()[0]
            self.assertEqual(info.shape, (1, 32, 48, 3))
            self.assertEqual(np.dtype(info.dtype), np.uint8)
            self.assertAlmostEqual(info.scale, 1 / 128)
            self.assertEqual(info.zero_point, 128)


class ContractBreakTest(unittest.TestCase):
    def test_extra_score_rows_lengthen_only_the_scores(self):
        data = mf.detector_model(mf.parse_recipe(with_changes(extra_score_rows=3)), "long")
        scores, boxes, count, classes = Runtime().run(data, [np.zeros((1, 448, 448, 3), np.float32)])
        np.testing.assert_array_equal(scores, np.float32([[0.9, 0, 0, 0]]))
        self.assertEqual(boxes.shape, (1, 1, 4))
        self.assertEqual(classes.shape, (1, 1))
        self.assertEqual(count.tolist(), [1.0])

    def test_unresolved_op_loads_but_fails_allocation(self):
        from tflite_writer.runtime import RuntimeError_
        data = mf.detector_model(mf.parse_recipe(with_changes(unresolved_op=True)), "unresolved")
        with self.assertRaises(RuntimeError_) as ctx:
            Runtime().interpreter(data)
        self.assertIn("Failed to allocate tensors", str(ctx.exception))
        self.assertIn("TirnavelUnresolvedOp", str(ctx.exception))


class CommandLineTest(unittest.TestCase):
    def run_main(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            code = mf.main(list(args))
        return code, out.getvalue(), err.getvalue()

    def test_one_recipe_file_makes_one_fixture(self):
        with tempfile.TemporaryDirectory() as tmp:
            recipe = Path(tmp) / "custom_box.json"
            recipe.write_text(json.dumps(GOOD))
            code, out, _ = self.run_main("--recipe", str(recipe), "--out", str(Path(tmp) / "out"))
            self.assertEqual(code, 0)
            self.assertEqual([p.name for p in (Path(tmp) / "out").iterdir()], ["custom_box.tflite"])
            self.assertIn("custom_box.tflite", out)

    def test_bad_recipe_fails_with_one_line_and_writes_nothing(self):
        for name, text in [("not_json", "{"), ("bad_score", json.dumps(with_changes(detections=[detection(score=2)])))]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                recipe = Path(tmp) / f"{name}.json"
                recipe.write_text(text)
                code, _, err = self.run_main("--recipe", str(recipe), "--out", str(Path(tmp) / "out"))
                self.assertEqual(code, 1)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertTrue(err.startswith(f"make_fixtures: {name}.tflite: "), err)
                self.assertFalse((Path(tmp) / "out" / f"{name}.tflite").exists())

    def test_unknown_fixture_name_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            code, _, err = self.run_main("--out", tmp, "no_such_fixture")
            self.assertEqual(code, 2)
            self.assertIn("no_such_fixture.tflite", err)
            self.assertEqual(list(Path(tmp).iterdir()), [])

    def test_list_names_recipes_and_built_in_fixtures(self):
        code, out, _ = self.run_main("--list")
        names = out.split()
        self.assertEqual(code, 0)
        for name in ["detector_qr_bar.tflite", "detector_uint8.tflite", "sr_tiny.tflite", "detector_bench.tflite",
                     "garbage.tflite", "truncated.tflite"]:
            self.assertIn(name, names)


if __name__ == "__main__":
    unittest.main()
