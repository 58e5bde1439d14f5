#!/usr/bin/env bash
# Adiabatic collapse of a cold gas sphere: initial conditions, the run on 2
# MPI tasks, and the energies against time (energy.png). Uses the build in
# build/; everything it writes goes to run/gas_collapse/.
#   bash examples/gas_collapse/run.sh [particles, default 2000]
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
n=${1:-2000}
run=run/gas_collapse
rm -rf "$run"
mkdir -p "$run/ics"
sed "s#^TreecoolFile .*#TreecoolFile $top/data/uv_background.txt#" examples/gas_collapse/param.txt > "$run/param.txt"
cd "$run"
"$top/build/vortan-ics" collapse ics/gas_collapse --format 3 --n "$n" --mass 1 --radius 1 --G 1 \
  --unit-length-cm 3.085678e24 --unit-mass-g 1.989e33 --unit-velocity-cms 1e8 > ics.log
mpiexec -n 2 "$top/build/Vortan" param.txt > vortan.log 2>&1 || { tail -20 vortan.log; exit 1; }
/usr/bin/python3 "$top/examples/gas_collapse/analyse.py" output --plot energy.png --max-energy-error 0.02
echo "plot: $run/energy.png"
