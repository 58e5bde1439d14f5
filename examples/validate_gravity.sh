#!/usr/bin/env bash
# Validation of Vortan's gravity in one command; everything goes to
# run/gravity_validation/ (plots as PNG):
#  (a) a Plummer sphere of N particles (default 4000; G = M = a = 1) run on two
#      tasks for ten crossing times, t_cross = G M^(5/2) / (2|E|)^(3/2) = 6.26:
#      total energy, virial ratio 2K/|W| and Lagrangian radii against time
#      (plummer_evolution.png, plummer_evolution.txt);
#  (b) the tree's accelerations against direct summation on 2000 sampled
#      particles of a Plummer sphere of 100000, for opening angles 1, 0.7,
#      0.5, 0.3 (geometric criterion) and force tolerances 0.02, 0.005, 0.001
#      (relative criterion): the distributions of the relative error
#      (force_accuracy.png), their median and 99th percentile printed and in
#      force_accuracy.txt.
#   bash examples/validate_gravity.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
n=${1:-4000}
bash scripts/install.sh
bash scripts/build.sh

run=run/gravity_validation
rm -rf "$run"
mkdir -p "$run/ics" "$run/accuracy"
cd "$run"

tmax=62.6 # ten crossing times, a quarter of one between snapshots
echo
echo "== (a) Plummer sphere of $n particles for ten crossing times (t = 0 .. $tmax) on 2 tasks"
mpiexec -n 2 "$top/build/vortan-ics" plummer ics/plummer --format 3 --n "$n" --seed 42 \
  --unit-length-cm 1 --unit-mass-g 1 --unit-velocity-cms 1 --G 1 > ics.log
sed -e "s#^TimeMax .*#TimeMax $tmax#" -e "s#^TimeBetSnapshot .*#TimeBetSnapshot 1.565#" \
  -e "s#^TreecoolFile .*#TreecoolFile $top/data/uv_background.txt#" "$top/examples/plummer/param.txt" > param.txt
start=$(date +%s)
mpiexec -n 2 "$top/build/Vortan" param.txt > vortan.log 2>&1 || { tail -20 vortan.log; exit 1; }
echo "run took $(( $(date +%s) - start )) s; its log is $run/vortan.log"
/usr/bin/python3 "$top/examples/gravity_analysis.py" plummer output --out .

echo
echo "== (b) Force accuracy against direct summation: 2000 sampled particles of a Plummer sphere of 100000"
mpiexec -n 1 "$top/build/bench/gravity/gravity_bench" tables 100000 accuracy > accuracy.log 2>&1 || { tail -20 accuracy.log; exit 1; }
/usr/bin/python3 "$top/examples/gravity_analysis.py" accuracy accuracy/accel_*.txt --out .

echo
echo "Plots: $run/plummer_evolution.png, $run/force_accuracy.png"
