#!/usr/bin/env bash
# Runs the benchmark suite: sets up .venv (scripts/setup.sh, which installs
# pexpect from PyPI), builds quillo and the private hooks module (the sanitizer
# workload calls the sanitizer directly) in build/bench, then runs bench/run.py
# against that build. Every argument goes to bench/run.py:
#
#   scripts/bench.sh                      the full run (about 5 minutes)
#   scripts/bench.sh --quick              a short run (about 1.5 minutes)
#   scripts/bench.sh --only spawn,idle    some workloads only
#   scripts/bench.sh --markdown out.md --json out.json
#   scripts/bench.sh --agent [--quick]    what an agent sees (bench/agent.py)
#   scripts/bench.sh --readiness [--quick]
#                                         knowing when the program waits, old way beside
#                                         new (bench/readiness.py)
#   scripts/bench.sh --probe [--quick]    one probe's cost, the Python probe beside the
#                                         native one (bench/probe_cost.py)
#   scripts/bench.sh --peers [--quick]    quillo-mcp beside other MCP terminal servers
#                                         (bench/peers.py; installs them under build/peers)
#   scripts/bench.sh --engine [--quick]   quillo_agent on its own engine beside the old one on
#                                         the quillo module: Session.send and MCP send on gdb
#                                         (bench/engine.py)
#   scripts/bench.sh --emulator [--quick] the agent layer's Screen and LineText beside pyte
#                                         (bench/emulator.py; installs pyte under build/peers)
#   scripts/bench.sh --screen [--quick]   a flood through a session with the emulator beside
#                                         the old path, one MCP screen call, a session's memory
#                                         beside pexpect's (bench/screen.py; installs pexpect
#                                         under build/peers)
#   scripts/bench.sh --recording [--quick]
#                                         a 5 MB flood through a session without and with a
#                                         recording (bench/recording.py)
#   scripts/bench.sh --watch [--quick]    from a program's write to the watch page showing it,
#                                         in headless Chromium (bench/watch.py)
#
# Take figures that matter on a quiet machine: the round trip and the bulk
# transfer are sensitive to anything else running.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

setup_once
py=.venv/bin/python

if [ "${1:-}" = "--peers" ]; then
  shift
  # The programs the tasks drive, and tmux for libtmux-mcp. quillo-mcp is the
  # one setup.sh just installed into .venv from this checkout: no build here.
  need_apt=()
  for tool in gdb bc tmux; do command -v "$tool" >/dev/null || need_apt+=("$tool"); done
  if [ ${#need_apt[@]} -gt 0 ]; then
    echo "bench: installing ${need_apt[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
  fi
  exec "$py" bench/peers.py "$@"
fi

if [ "${1:-}" = "--screen" ]; then
  shift
  # The core and the agent engine both from the Release build setup.sh just
  # installed into .venv: the engine is no module of build/bench.
  exec "$py" bench/screen.py "$@"
fi

if [ "${1:-}" = "--watch" ]; then
  shift
  # The browser (setup.sh installs it too, for the tests); quillo-mcp is the one
  # setup.sh just installed into .venv from this checkout.
  if ! command -v chromium >/dev/null || ! command -v chromedriver >/dev/null; then
    echo "bench: installing chromium chromium-driver" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium chromium-driver >/dev/null
  fi
  exec "$py" bench/watch.py "$@"
fi

if [ "${1:-}" = "--engine" ]; then
  shift
  # This checkout's quillo_agent on its engine, from the Release build setup.sh
  # just installed into .venv, beside the old one on the quillo module.
  exec "$py" bench/engine.py "$@"
fi

if [ "${1:-}" = "--probe" ]; then
  shift
  # The native probe is the one setup.sh just installed into .venv from this checkout.
  exec "$py" bench/probe_cost.py "$@"
fi

if [ "${1:-}" = "--recording" ]; then
  shift
  # The engine that records is the one setup.sh just installed into .venv from this checkout.
  exec "$py" bench/recording.py "$@"
fi

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLO_TEST_HOOKS=ON "${DEV_CMAKE_FLAGS[@]}" \
  -DPython_EXECUTABLE="$PWD/$py" >/dev/null
cmake --build "$build" --target quillo _quillo_testhooks _engine -j2 >/dev/null
# The build's quillo comes before the installed one, so the figures are those
# of this checkout, built the same way as the hooks module beside it; and
# bench/readiness.py's older quillo_agent before the checkout's.
editable_redirect_off
script=bench/run.py
case "${1:-}" in
  --agent) shift; script=bench/agent.py ;;
  --readiness) shift; script=bench/readiness.py ;;
  --emulator) shift; script=bench/emulator.py ;;
esac
PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}" exec "$py" "$script" "$@"
