#!/usr/bin/env bash
# The whole model pipeline, seeded: generate scenes and far crops, train the detector and the
# super-resolution model, check parity, evaluate, and package both into resources/.
#
#   tools/train/train_all.sh [WORK_DIR]        (default /work/train-runs/full)
#
# The two trainings take DET_MINUTES + SR_MINUTES (70 minutes by default), after the data is generated.
#
# Environment: BUILD_DIR (default build), DET_MINUTES (40), DET_THREADS (4), DET_WORKERS (3), SR_MINUTES (30), TRAIN_SCENES (12000),
# BOX_FACTOR (1.2: the shipped boxes are loosened by it after training), HARD_NEGATIVES (2.0), MAX_FALSE (0.5),
# SHIP=0 to leave resources/ alone. Needs python3-torch and the wallpaper packages gnome-backgrounds,
# mate-backgrounds and plasma-workspace-wallpapers for photographic backgrounds (without them the generator
# falls back to procedural backgrounds, which gives a different and weaker model), and font packages for the
# printed look-alikes (fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf
# fonts-wqy-microhei fonts-wqy-zenhei; without any, those scenes carry no print in real typefaces).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-/work/train-runs/full}"
build="${BUILD_DIR:-$root/build}"
py=/usr/bin/python3
mkdir -p "$work"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target tirnavel-scenegen tirnavel-pack-model tirnavel-sr-eval
gen="$build/tools/scenegen/tirnavel-scenegen"

# Seeds: training scenes 1000, evaluation scenes 2000, far crops for training 3000, for evaluation 4000,
# calibration scenes 6000 (half code-free), square 2D look-alikes 9000 (QR, Aztec and Data Matrix only),
# print in real typefaces 11000.
[ -f "$work/train/labels.json" ] || "$gen" detect --out "$work/train" --seed 1000 --count "${TRAIN_SCENES:-12000}" --raw 448 --threads 4
[ -f "$work/train_2d/labels.json" ] || "$gen" detect --out "$work/train_2d" --seed 9000 --count "$(( ${TRAIN_SCENES:-12000} * 5 / 6 ))" \
  --raw 448 --threads 4 --formats QRCode,Aztec,DataMatrix
[ -f "$work/train_print/labels.json" ] || "$gen" detect --out "$work/train_print" --seed 11000 --count "${TRAIN_SCENES:-12000}" \
  --raw 448 --threads 4 --printed-text 0.7 --negatives 0.25
[ -f "$work/calib/labels.json" ] || "$gen" detect --out "$work/calib" --seed 6000 --count 400 --raw 448 --negatives 0.5 --threads 4
[ -f "$work/eval/labels.json" ] || "$gen" detect --out "$work/eval" --seed 2000 --count 400 --raw 448 --frames --threads 4
[ -f "$work/far_train/farcrops.json" ] || "$gen" farcrop --out "$work/far_train" --seed 3000 --count 1200 --threads 4
[ -f "$work/far_eval/farcrops.json" ] || "$gen" farcrop --out "$work/far_eval" --seed 4000 --count 400 --crops --threads 4

# Anchor targets are built in the data-loading workers; the network runs on the remaining cores.
export OMP_WAIT_POLICY=PASSIVE
"$py" "$root/tools/train/train_detector.py" --data "$work/train" --data "$work/train_2d" --data "$work/train_print" --out "$work/det" \
  --minutes "${DET_MINUTES:-40}" --batch 32 --threads "${DET_THREADS:-4}" --workers "${DET_WORKERS:-3}" --seed 2 \
  --hard-negatives "${HARD_NEGATIVES:-2.0}"
# The loss on hard background anchors lowers every score; place the engine's 0.25 where code-free frames
# of the calibration set get MAX_FALSE false detections each.
"$py" "$root/tools/train/calibrate.py" --weights "$work/det/detector.pt" --data "$work/calib" \
  --out "$work/det/calibrated.pt" --max-false "${MAX_FALSE:-0.5}"
"$py" "$root/tools/train/loosen_boxes.py" --weights "$work/det/calibrated.pt" --factor "${BOX_FACTOR:-1.2}" \
  --out "$work/det/loose.pt"
"$py" "$root/tools/train/train_sr.py" --data "$work/far_train" --out "$work/sr" --minutes "${SR_MINUTES:-30}" --threads 2
"$py" "$root/tools/train/parity.py" --weights "$work/det/loose.pt" --data "$work/eval" --count 8
"$py" "$root/tools/train/eval_detector.py" --model "$work/det/loose.tflite" --data "$work/eval" --json "$work/det_eval.json"
"$build/tools/eval/tirnavel-sr-eval" --model "$work/sr/superres.tflite" --crops "$work/far_eval/farcrops.json" | tee "$work/sr_eval.json"

if [ "${SHIP:-1}" = "1" ]; then
  "$build/tools/tirnavel-pack-model" "$work/det/loose.tflite" "$root/resources"
  cp "$work/sr/superres.tflite" "$root/resources/Sensifai_SuperResolution_TFLite.tflite"
fi
