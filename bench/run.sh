#!/usr/bin/env bash
# Runs every benchmark; each prints its figures against its anchor. Usage: bench/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for b in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$b")")"
  bash "$b" "$build"
done
