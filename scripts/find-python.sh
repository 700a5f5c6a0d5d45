#!/usr/bin/env bash
# Prints the path of a working CPython 3.13 interpreter: python3.13 on PATH,
# else one installed by pyenv. A pyenv shim that cannot run is skipped.
set -u
works() { "$1" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }
candidates=()
command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for dir in "$pyenv_root"/versions/3.13*; do
  [ -x "$dir/bin/python3.13" ] && candidates+=("$dir/bin/python3.13")
done
for dir in /usr/local/bin /usr/bin; do
  [ -x "$dir/python3.13" ] && candidates+=("$dir/python3.13")
done
for candidate in "${candidates[@]}"; do
  if works "$candidate"; then
    echo "$candidate"
    exit 0
  fi
done
echo "find-python: no working Python 3.13 found (install it, e.g. 'pyenv install 3.13')" >&2
exit 1
