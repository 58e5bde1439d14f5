#!/usr/bin/env bash
# Blast wave in a uniform medium: initial conditions, the run on 2 MPI tasks,
# and the comparison with the self-similar solution (blast_wave.png). Uses
# the build in build/ (BUILD=build-hydro: the one without self-gravity);
# everything it writes goes to run/blast_wave/.
#   bash examples/blast_wave/run.sh [particles per side, default 24]
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
n=${1:-24}
build=$top/${BUILD:-build}
run=run/blast_wave
rm -rf "$run"
mkdir -p "$run/ics"
sed "s#^TreecoolFile .*#TreecoolFile $top/data/uv_background.txt#" examples/blast_wave/param.txt > "$run/param.txt"
cd "$run"
"$top/build/vortan-ics" blast ics/blast --format 3 --n "$n" --energy 1 --radius 1 --mass 1 \
  --unit-length-cm 3.085678e24 --unit-mass-g 1.989e33 --unit-velocity-cms 1e8 > ics.log
mpiexec -n 2 "$build/Vortan" param.txt > vortan.log 2>&1 || { tail -20 vortan.log; exit 1; }
/usr/bin/python3 "$top/examples/blast_wave/analyse.py" output --plot blast_wave.png --max-radius-error 0.1
echo "plot: $run/blast_wave.png"
