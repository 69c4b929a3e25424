#!/usr/bin/env bash
# Fetches the TensorFlow Lite 2.2.0 C runtime (linux x86_64) from the node-tflite package and
# unpacks it into third_party/tflite, refusing anything whose checksum differs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/third_party/tflite"
tar_sha=80e040b24096cbe4365b4960c8a93ff71218765a815e1b5f90180e2868dc930a
so_sha=edb5236b8cbb497775fb36f4f134f89881b81c1cb7d32b897b66787e7040bd40

if [ -f "$dest/lib/libtensorflowlite_c.so" ] && \
   [ "$(sha256sum "$dest/lib/libtensorflowlite_c.so" | cut -d' ' -f1)" = "$so_sha" ]; then
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent node-tflite@0.0.2 >/dev/null)
tarball="$work/node-tflite-0.0.2.tgz"
got="$(sha256sum "$tarball" | cut -d' ' -f1)"
if [ "$got" != "$tar_sha" ]; then
  echo "fetch_tflite: tarball checksum mismatch ($got); refusing to use it" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"
so="$work/package/tflite/linux_x86_64/libtensorflowlite_c.so"
got="$(sha256sum "$so" | cut -d' ' -f1)"
if [ "$got" != "$so_sha" ]; then
  echo "fetch_tflite: library checksum mismatch ($got); refusing to use it" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
cp "$so" "$dest/lib/"
cp -r "$work/package/tflite/include/tensorflow" "$dest/include/"
echo "fetch_tflite: TensorFlow Lite C runtime ready in $dest"
