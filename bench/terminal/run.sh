#!/usr/bin/env bash
# Keystroke-to-echo latency and output throughput of a terminal through bridge::HandleWebSocket,
# against OpenSSH's `ssh -tt`, on one sshd on loopback. Needs root (the sshd fixture makes an
# account). Usage: run.sh BUILD_DIR
set -euo pipefail
# A bench never hangs a run: nothing in it should take more than a few minutes.
exec timeout 900 "$1/bench/terminal/bench_terminal"
