#!/usr/bin/env bash
# A 1 MiB page through the fetch proxy's routes against `ssh host curl -s URL` over a master
# connection, in the same run. Needs root (the sshd fixture makes an account). Usage: run.sh BUILD_DIR
set -euo pipefail
exec "$1/bench/browser/bench_browser"
