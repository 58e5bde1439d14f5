// What the candidate sums of the SPH walks share: the distance of a target
// from the bounding box of a run of candidates, and comparisons turned into
// bit masks, so that a target skips whole runs and steps from one listed
// candidate to the next without a branch per candidate.
#ifndef VORTAN_SPH_CANDIDATE_RUNS_H
#define VORTAN_SPH_CANDIDATE_RUNS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace sph_kernels
{
// Squared distance of the point t from the box [lo, hi]; (g + |g|) / 2 clamps
// a gap at zero exactly and without a branch, so that loops over many boxes
// run on the vector units.
inline double box_gap2(double tx, double ty, double tz, double lox, double loy, double loz, double hix, double hiy, double hiz)
{
  const double gx = std::max(lox - tx, tx - hix), gy = std::max(loy - ty, ty - hiy), gz = std::max(loz - tz, tz - hiz);
  const double cx = 0.5 * (gx + std::fabs(gx)), cy = 0.5 * (gy + std::fabs(gy)), cz = 0.5 * (gz + std::fabs(gz));
  return cx * cx + cy * cy + cz * cz;
}

// Bit k set for every k < len (at most 64) with v[k] < lim.
inline std::uint64_t mask_below(const double *v, int len, double lim)
{
  std::uint64_t mask = 0;
  int k              = 0;
#ifdef __AVX__
  const __m256d l4 = _mm256_set1_pd(lim);
  for(; k + 3 < len; k += 4)
    mask |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + k), l4, _CMP_LT_OQ))) << k;
#endif
#ifdef __SSE2__
  const __m128d l = _mm_set1_pd(lim);
  for(; k + 1 < len; k += 2)
    mask |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmplt_pd(_mm_loadu_pd(v + k), l))) << k;
#endif
  for(; k < len; k++)
    mask |= static_cast<std::uint64_t>(v[k] < lim) << k;
  return mask;
}
}  // namespace sph_kernels

#endif
