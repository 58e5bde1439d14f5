// What the candidate sums of the SPH walks share: the distance of a target
// from the bounding box of a run of candidates, and comparisons turned into
// bit masks, so that a target skips whole runs and steps from one listed
// candidate to the next without a branch per candidate.
#ifndef VORTAN_SPH_CANDIDATE_RUNS_H
#define VORTAN_SPH_CANDIDATE_RUNS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "data/lanes.h"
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

// Field f of the records (REC doubles each, a multiple of four) of the
// lanes::WIDTH candidates k[0..WIDTH) as vectors v[f]: with AVX the four
// records' groups of four read as vectors and transposed, otherwise field by
// field. A pair sum reads its few partners record by record this way instead
// of gathering every field from its own array.
template <int REC>
inline void load_records(const double *__restrict rec, const int *__restrict k, lanes::vd *v)
{
  static_assert(REC % 4 == 0, "records of whole groups of four");
#ifdef __AVX__
  static_assert(lanes::WIDTH == 4, "four records per transpose");
  const double *r0 = rec + static_cast<std::size_t>(REC) * k[0], *r1 = rec + static_cast<std::size_t>(REC) * k[1];
  const double *r2 = rec + static_cast<std::size_t>(REC) * k[2], *r3 = rec + static_cast<std::size_t>(REC) * k[3];
  for(int g = 0; g < REC; g += 4)
    {
      const __m256d a0 = _mm256_loadu_pd(r0 + g), a1 = _mm256_loadu_pd(r1 + g);
      const __m256d a2 = _mm256_loadu_pd(r2 + g), a3 = _mm256_loadu_pd(r3 + g);
      const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
      const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
      v[g]     = _mm256_permute2f128_pd(t0, t2, 0x20);
      v[g + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
      v[g + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
      v[g + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
#else
  for(int f = 0; f < REC; f++)
    for(int l = 0; l < lanes::WIDTH; l++)
      v[f][l] = rec[static_cast<std::size_t>(REC) * k[l] + f];
#endif
}
}  // namespace sph_kernels

#endif
