#!/usr/bin/env bash
# Smoke run of the model pipeline on a tiny budget: scenes and far crops from the generator, a few
# training steps of each model, export to .tflite, the parity check, the evaluation and
# the comparison at equal false detections.
#   smoke.sh SCENEGEN PYTHON WORKDIR
set -euo pipefail
gen="$1"; py="$2"; work="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# One thread and passive waiting: on a busy machine, spinning PyTorch threads stall each other.
export OMP_WAIT_POLICY=PASSIVE
rm -rf "$work"
mkdir -p "$work"
"$gen" detect --out "$work/scenes" --seed 11 --count 24 --raw 448 --threads 2
"$gen" detect --out "$work/eval" --seed 12 --count 6 --raw 448 --threads 2
"$gen" detect --out "$work/calib" --seed 14 --count 4 --raw 448 --threads 2 --negatives 0.5
"$gen" detect --out "$work/scenes_2d" --seed 15 --count 4 --raw 448 --threads 2 --formats QRCode,Aztec,DataMatrix
"$gen" farcrop --out "$work/far" --seed 13 --count 8 --threads 2 --crops
"$py" "$here/train_detector.py" --data "$work/scenes" --data "$work/scenes_2d" --out "$work/det" --max-steps 6 --batch 8 \
  --threads 1 --workers 1 --repeat Aztec:2 --hard-negatives 1.0 --ema 0.9
"$py" "$here/calibrate.py" --weights "$work/det/detector.pt" --data "$work/calib" --out "$work/det/calibrated.pt" --max-false 0.8
"$py" "$here/loosen_boxes.py" --weights "$work/det/calibrated.pt" --factor 1.2 --out "$work/det/loose.pt"
"$py" "$here/parity.py" --weights "$work/det/loose.pt" --data "$work/eval" --count 2
"$py" "$here/eval_detector.py" --model "$work/det/loose.tflite" --data "$work/eval" --json "$work/eval.json"
"$py" "$here/sweep_detector.py" --weights "$work/det/detector.pt" --weights "$work/det/detector_ema.pt" \
  --data "$work/eval" --data "$work/calib" --json "$work/sweep.json"
"$py" "$here/train_sr.py" --data "$work/far" --out "$work/sr" --max-steps 4 --batch 2 --patch 96 --threads 1
test -s "$work/det/loose.tflite"
test -s "$work/det/detector_ema.pt"
test -s "$work/sweep.json"
test -s "$work/sr/superres.tflite"
echo "smoke: ok"
