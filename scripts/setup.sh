#!/usr/bin/env bash
# Creates .venv (once) with everything the demo, the tests and the benchmarks
# need, and installs quillo into it from this checkout as an editable install:
# the Python files (quillo_agent) are used from the checkout, the compiled
# extension lives in the venv and is rebuilt by running this script again,
# incrementally, in a build directory kept per interpreter and kind of build
# (build/editable/<wheel tag>-werror or -plain). Safe to re-run: when nothing
# the install depends on has changed since the last successful run for this
# venv (see install_inputs and the stamp), the pip steps are skipped.
#
#   scripts/setup.sh                    .venv from python3, warnings not errors (as a user's pip)
#   scripts/setup.sh --werror           the same with warnings as errors (the test scripts)
#   scripts/setup.sh --python PY --venv DIR
#                                       another interpreter's environment (the Python matrix)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# The Debian packages the demo, the tests and the benchmarks need, each with the command whose
# absence makes setup install it (python3-venv: the venv and ensurepip modules). README.md names
# the same packages; tests/test_readme.py holds the two lists equal.
DEBIAN_PACKAGES=(
  gdb:gdb
  gcc:cc
  g++:c++
  cmake:cmake
  make:make
  # The terminal emulator under the agent layer's screen, linked statically.
  libvterm-dev:/usr/include/vterm.h
  # Programs the readiness tests drive beside gdb and the shells.
  bc:bc
  sqlite3:sqlite3
  nodejs:node
  # Full-screen programs and a line editor the screen tests drive (top and
  # watch are procps's, tput ncurses-bin's; man renders with groff-base).
  vim:vim
  less:less
  man-db:man
  groff-base:nroff
  procps:top
  ncurses-bin:tput
  # Relays of the terminal the readiness tests follow or call unknown.
  sudo:sudo
  netcat-openbsd:nc
  socat:socat
  # The watch page's browser tests: headless Chromium and its WebDriver.
  chromium:chromium
  chromium-driver:chromedriver
  python3-venv:
)

python=python3
venv=.venv
werror=""
while [ $# -gt 0 ]; do
  case "$1" in
    --werror) werror=1 ;;
    --python) python="$2"; shift ;;
    --venv) venv="$2"; shift ;;
    *) echo "setup: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

need_apt=()
for entry in "${DEBIAN_PACKAGES[@]}"; do
  package="${entry%%:*}" command="${entry#*:}"
  if [[ "$command" == /* ]]; then
    [ -e "$command" ] || need_apt+=("$package")  # a file the package installs
  elif [ -n "$command" ]; then
    command -v "$command" >/dev/null || need_apt+=("$package")
  elif ! "$python" -c 'import venv, ensurepip' 2>/dev/null; then
    need_apt+=("$package")
  fi
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]}" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# A venv whose interpreter no longer runs (its Python was removed or upgraded) is made anew.
if ! "$venv/bin/python" -c '' 2>/dev/null; then
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi

# install_inputs: every file the pip steps read from this checkout (the requirements, the
# project's metadata, the build, every C/C++ source, header and linker script under src/ and
# pty/, and the setup scripts), then the venv's interpreter. The Python files need no entry: the
# editable install uses them where they are.
install_inputs() {
  local file
  for file in requirements-dev.txt pyproject.toml CMakeLists.txt scripts/setup.sh scripts/lib.sh \
    $(find src pty -type f | LC_ALL=C sort); do
    sha256sum "$file"
  done
  echo "interpreter: $("$venv/bin/python" -c 'import sys; print(sys.version)')"
}
# The stamp: the inputs' hash and how the extension was built ("werror" or "plain"). A build
# with warnings as errors serves a plain request too (same code, and it compiled cleanly), so
# scripts/demo.sh after scripts/test.sh changes nothing; a plain one does not serve --werror.
stamp="$venv/quillo-setup.stamp"
inputs="$(install_inputs | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ]; then
  read -r built_inputs built_flags <"$stamp" || true
  if [ "$built_inputs" = "$inputs" ] && { [ -z "$werror" ] || [ "$built_flags" = werror ]; }; then
    exit 0
  fi
fi
# A run that fails half-way leaves no stamp: the next run does every step again.
rm -f "$stamp"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r requirements-dev.txt
# With the MCP SDK, for quillo-mcp and its tests. The build tools come from requirements-dev.txt
# (no isolated build environment), and the build directory stays, so a rebuild after a change
# compiles only what changed. Set here, not in pyproject.toml: a user's `pip install .` and the
# wheels build as before, in a fresh directory each time. Each kind of build has a directory of
# its own, so switching between them recompiles nothing that did not change.
if [ -n "$werror" ]; then
  flags=("${DEV_PIP_FLAGS[@]}") kind=werror
else
  flags=() kind=plain
fi
"$venv/bin/python" -m pip install -q --no-build-isolation \
  --config-settings=build-dir="build/editable/{wheel_tag}-$kind" "${flags[@]}" -e ".[mcp]"
echo "$inputs $kind" >"$stamp"
