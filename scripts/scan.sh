#!/usr/bin/env bash
# Runs set-up, then scans the bundled samples (or the given arguments) with the shipped models.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
BUILD_DIR=build TIRNAVEL_WITH_TRAINING=0 bash scripts/setup.sh >&2
app="build/apps/tirnavel-scan"
if [ ! -x "$app" ]; then
  echo "scan: the host program is not built yet" >&2
  exit 0
fi
if [ $# -eq 0 ]; then
  out="$root/out/overlays"
  mkdir -p "$out"
  echo "scan: overlay pictures go to $out" >&2
  exec "$app" --overlay "$out" "$root/samples"
fi
exec "$app" "$@"
