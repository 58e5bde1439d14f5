#!/usr/bin/env bash
# Peak memory of a gravity-only run on one task: a Plummer sphere of N
# particles (default 1000000) run for two steps with the example parameters
# (relative criterion, ErrTolForceAcc 0.01). Prints the peak resident set of
# the process in bytes per particle and the allocator's block table at its
# high-water mark (from memory.txt) with each block's bytes per particle.
# Blocks are address ranges: resident memory counts only the pages a run has
# written, so the table shows where the peak allocation lies, not what of it
# was touched.
#   bash bench/gravity/gravity_memory.sh [N] [workdir]
# Needs build/Vortan and build/vortan-ics (cmake --build build).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
n=${1:-1000000}
work=${2:-$top/run/gravity_memory_$n}
for exe in Vortan vortan-ics; do
  [ -x "$top/build/$exe" ] || { echo "build/$exe is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the peak resident set" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/ics"
cd "$work"
mpiexec -n 1 "$top/build/vortan-ics" plummer ics/plummer --format 3 --n "$n" --seed 42 \
  --unit-length-cm 1 --unit-mass-g 1 --unit-velocity-cms 1 --G 1 > ics.log
# room for everything the run allocates, of which it touches far less
maxmem=$(( 200 + n * 1200 / 1000000 ))
sed -e "s#^TimeMax .*#TimeMax 0.04#" -e "s#^TimeBetSnapshot .*#TimeBetSnapshot 100#" \
  -e "s#^TimeOfFirstSnapshot .*#TimeOfFirstSnapshot 100#" -e "s#^MaxMemSize .*#MaxMemSize $maxmem#" \
  -e "s#^ErrTolForceAcc .*#ErrTolForceAcc 0.01#" \
  -e "s#^TreecoolFile .*#TreecoolFile $top/data/uv_background.txt#" "$top/examples/plummer/param.txt" > param.txt
/usr/bin/time -v -o time.txt mpiexec -n 1 "$top/build/Vortan" param.txt > vortan.log 2>&1 || { tail -20 vortan.log; exit 1; }

rss_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' time.txt)
awk -v n="$n" -v kb="$rss_kb" 'BEGIN {
  printf "gravity-only Plummer run, N=%d, one task\n", n
  printf "peak resident set: %.1f MB = %.1f bytes per particle\n\n", kb / 1024, kb * 1024 / n }'

# the last table of memory.txt is the one of the largest high-water mark
awk -v n="$n" '
  /^MEMORY:/ { delete line; nl = 0; head = $0; next }
  /^ *[0-9]+ +[0-9]+ [01] / { line[nl++] = $0 }
  END {
    print head
    printf "%-32s %10s %12s\n", "block", "MB", "bytes/part"
    for(i = 0; i < nl; i++) {
      split(line[i], f, " ")
      if(f[5] * 1048576 / n >= 0.05)
        printf "%-32s %10.3f %12.2f\n", f[4], f[5], f[5] * 1048576 / n
    }
    split(line[nl - 1], f, " ")
    printf "%-32s %10.3f %12.2f\n", "(all blocks)", f[6], f[6] * 1048576 / n
  }' output/memory.txt
