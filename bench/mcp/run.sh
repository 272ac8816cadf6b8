#!/usr/bin/env bash
# An agent's `ssh_exec` of `true` through the MCP endpoint against POST /api/v1/ssh/execute on the
# same session, both from one Node.js client, in the same run. Needs root (the sshd fixture makes
# an account) and the MCP client that scripts/deps.sh installs. Usage: run.sh BUILD_DIR
set -euo pipefail
exec "$1/bench/mcp/bench_mcp"
