#!/usr/bin/env bash
# A sphere of a Lambda-CDM universe with gas from z = 49 to z = 0: initial
# conditions from vortan-ics cosmo, the comoving run on 2 MPI tasks, then the
# checks of analyse.py (linear growth, density images, halo mass function,
# temperature-density diagram and star-formation history; PNG files). Uses
# the build in build/; everything it writes goes to run/cosmo_sphere/.
#   bash examples/cosmo_sphere/run.sh [n]   about n^3 collisionless particles
#                                          and as many gas particles (default 24)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
n=${1:-24}
# the sphere fills the box's inscribed ball: pi/6 of the grid's points
ngrid=$(/usr/bin/python3 -c "import sys; n=int(sys.argv[1]); print(2 * round(0.5 * n * (6 / 3.141592653589793) ** (1 / 3)))" "$n")
run=run/cosmo_sphere
rm -rf "$run"
mkdir -p "$run"
cd "$run"
cosmo=(--omega-m 0.3 --omega-l 0.7 --omega-b 0.045 --hubble-param 0.7 --sigma8 0.8 --ns 0.96)
"$top/build/vortan-ics" cosmo ics --format 3 --ngrid "$ngrid" --box 20000 "${cosmo[@]}" --seed 4 \
  --lpt 2 --z-start 49 --z-end 0 --outputs 20,10,5,3,2,1,0.5,0 --field-out field.hdf5 > ics.log
grep "vortan-ics cosmo:" ics.log
start=$(date +%s)
mpiexec -n 2 "$top/build/Vortan" ics-param.txt > vortan.log 2>&1 || { tail -20 vortan.log; exit 1; }
echo "run: $(( $(date +%s) - start )) s on 2 tasks"
/usr/bin/python3 "$top/examples/cosmo_sphere/analyse.py" output --param ics-param.txt --sigma8 0.8 --ns 0.96 --max-growth-error 0.05
echo "plots: $run/output/growth.png density.png mass_function.png gas.png"
