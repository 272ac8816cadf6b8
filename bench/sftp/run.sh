#!/usr/bin/env bash
# SFTP upload and download of one random file, and the listing of a large folder, through our side
# and through OpenSSH's sftp, on loopback and through a delay proxy, on one sshd. Needs root (the
# sshd fixture makes an account).
# Usage: run.sh BUILD_DIR   (knobs: BENCH_SFTP_MB, BENCH_SFTP_PATHS, ... in bench_sftp.cpp)
set -euo pipefail
exec "$1/bench/sftp/bench_sftp"
