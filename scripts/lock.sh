#!/usr/bin/env bash
# Writes requirements/constraints.txt: the exact version of every package that
# the Makefile installs into .venv (the dependency groups of pyproject.toml and
# pip itself), resolved together in a fresh virtual environment from today's
# package index. The Makefile passes the file to every pip install, so a new
# release on the index changes nothing until this is run again and committed.
# The benchmark peers are resolved one by one against the others' pins; one
# that cannot be installed is left out, as `make bench` leaves it out. The group
# bench-nemtropy has an environment of its own (its numba needs an older numpy):
# it is resolved alone into requirements/nemtropy-constraints.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(scripts/find-python.sh)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv "$scratch/venv"
pip=("$scratch/venv/bin/python" -m pip)
"${pip[@]}" install -q --upgrade pip
groups=$("$scratch/venv/bin/python" -c 'import tomllib; print(*(g for g in tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"] if g not in ("bench-peers", "bench-nemtropy")))')
group_args=()
for group in $groups; do group_args+=(--group "$group"); done
"${pip[@]}" install -q "${group_args[@]}"
"${pip[@]}" freeze --all >"$scratch/groups.txt"
for peer in $("$scratch/venv/bin/python" -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"]["bench-peers"])'); do
  "${pip[@]}" install -q -c "$scratch/groups.txt" "$peer" || echo "lock: $peer cannot be installed beside the groups; left out" >&2
done
{
  echo "# Exact versions of the tools, test and benchmark dependencies that the"
  echo "# Makefile installs (pip install -c). Written by 'make lock' on $(date -u +%Y-%m-%d)"
  echo "# with $("$scratch/venv/bin/python" -V) on $(uname -m); edit pyproject.toml's groups, then run it."
  "${pip[@]}" freeze --all | LC_ALL=C sort -f
} >requirements/constraints.txt
echo "lock: $(grep -c '==' requirements/constraints.txt) pins in requirements/constraints.txt"
"$python" -m venv "$scratch/nemtropy"
nemtropy_pip=("$scratch/nemtropy/bin/python" -m pip)
"${nemtropy_pip[@]}" install -q --upgrade pip
"${nemtropy_pip[@]}" install -q --group bench-nemtropy
{
  echo "# Exact versions of NEMtropy's environment for make bench-fit (build/nemtropy-venv)."
  echo "# Written by 'make lock' on $(date -u +%Y-%m-%d) with $("$scratch/nemtropy/bin/python" -V) on $(uname -m)."
  "${nemtropy_pip[@]}" freeze --all | LC_ALL=C sort -f
} >requirements/nemtropy-constraints.txt
echo "lock: $(grep -c '==' requirements/nemtropy-constraints.txt) pins in requirements/nemtropy-constraints.txt"
