#!/usr/bin/env bash
# Resident memory of the API server while several clients read a large file through the
# file-content route, and what stays resident afterwards. Needs root (the sshd fixture makes an
# account). Usage: run.sh BUILD_DIR   (knobs: BENCH_MEM_MB, ... in bench_memory.cpp)
set -euo pipefail
exec "$1/bench/memory/bench_memory"
