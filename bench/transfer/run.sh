#!/usr/bin/env bash
# Upload and download of one random file through the HTTP routes (curl as the client) against
# OpenSSH's sftp put and get with the same cipher, on loopback and through the sftp bench's delay
# proxy. Needs root (the sshd fixture makes an account).
# Usage: run.sh BUILD_DIR   (knobs: BENCH_TRANSFER_MB, BENCH_TRANSFER_PATHS, BENCH_TRANSFER_DELAY_MS)
set -euo pipefail
exec "$1/bench/transfer/bench_transfer"
