#!/usr/bin/env bash
# Command round trip and parallel commands on one connection, against OpenSSH's ssh client over a
# master connection, on one sshd on loopback. Needs root (the sshd fixture makes an account).
# Usage: run.sh BUILD_DIR
set -euo pipefail
exec "$1/bench/ssh/bench_ssh"
