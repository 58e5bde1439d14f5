#!/usr/bin/env bash
# Configures and builds the kit in ./build (Release by default), and the
# build without self-gravity in ./build-hydro: the program and the programs
# of its gas tests (target gas_checks).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build build -j"${JOBS:-2}"
cmake -S . -B build-hydro -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVORTAN_SELFGRAVITY=OFF -DVORTAN_BUILD_BENCH=OFF \
  -DVORTAN_GRAVITY_PROGRAM="$(pwd)/build/Vortan" >/dev/null
cmake --build build-hydro -j"${JOBS:-2}" --target gas_checks
