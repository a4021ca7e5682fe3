#!/usr/bin/env bash
# Sets up .venv (scripts/setup.sh: at once when it is up to date) and prints an
# agent's gdb session through quillo-mcp (examples/mcp_transcript.py), the one
# README.md shows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/mcp_transcript.py "$@"
