#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (in the build without
# self-gravity, build-hydro, the gas tests). The tests get a temp
# folder of their own (TMPDIR), removed at the end; the run fails if they left
# anything in it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh
cd build

tmp=$(mktemp -d "${TMPDIR:-/tmp}/test-tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

status=0
TMPDIR=$tmp ctest --output-on-failure -j"${JOBS:-2}" --timeout 600 || status=$?
# the build without self-gravity: its gas tests
(cd ../build-hydro && TMPDIR=$tmp ctest --output-on-failure -j"${JOBS:-2}" --timeout 600 -L gas) || status=$?

left=$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ -n "$left" ]; then
  echo "The tests left $(echo "$left" | wc -l) entries in the temp folder:"
  echo "$left" | sed 's/^/  /'
  status=1
fi
exit $status
