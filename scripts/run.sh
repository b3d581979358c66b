#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh normal
echo
echo "Tavlo: the chat core, the SIP user agent and the application's services are built. There is no desktop program yet, so there is nothing to start; build/tests/support/tavlo-peerbot --dir DIR runs the stack without windows."
