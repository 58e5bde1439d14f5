// Several doubles processed as one: the vector type of the loops over
// neighbours and interaction partners, with the few operations their
// kernels need. A kernel is written once as a template on its number type R
// and runs on double for one pair or on lanes::vd for WIDTH pairs at a time;
// arithmetic, comparisons and (mask ? a : b) read the same for both.
#ifndef VORTAN_DATA_LANES_H
#define VORTAN_DATA_LANES_H

#include <algorithm>
#include <cmath>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace lanes
{
#ifdef __AVX__
constexpr int WIDTH = 4;
#else
constexpr int WIDTH = 2;
#endif

typedef double vd __attribute__((vector_size(WIDTH * sizeof(double))));

// x in every lane (or x itself)
template <class R>
inline R broadcast(double x)
{
  return R{} + x;
}

inline double sqrt(double x) { return std::sqrt(x); }
inline vd sqrt(vd x)
{
#if defined(__AVX__)
  return _mm256_sqrt_pd(x);
#elif defined(__SSE2__)
  return _mm_sqrt_pd(x);
#else
  for(int l = 0; l < WIDTH; l++)
    x[l] = std::sqrt(x[l]);
  return x;
#endif
}

inline double max(double a, double b) { return std::max(a, b); }
inline vd max(vd a, vd b) { return a < b ? b : a; }
inline vd max(vd a, double b) { return max(a, broadcast<vd>(b)); }

// The sum and the largest value over the lanes (a double is its own).
inline double total(double x) { return x; }
inline double total(vd x)
{
  double s = x[0];
  for(int l = 1; l < WIDTH; l++)
    s += x[l];
  return s;
}
inline double top(double x) { return x; }
inline double top(vd x)
{
  double m = x[0];
  for(int l = 1; l < WIDTH; l++)
    m = std::max(m, x[l]);
  return m;
}

inline double bottom(double x) { return x; }
inline double bottom(vd x)
{
  double m = x[0];
  for(int l = 1; l < WIDTH; l++)
    m = std::min(m, x[l]);
  return m;
}

// p[0], ..., p[WIDTH - 1] in one load (p need not be aligned)
inline vd load(const double *p)
{
  vd r;
  __builtin_memcpy(&r, p, sizeof(r));
  return r;
}

// p[idx[0]], ..., p[idx[WIDTH - 1]]
inline vd gather(const double *__restrict p, const int *__restrict idx)
{
  vd r;
  for(int l = 0; l < WIDTH; l++)
    r[l] = p[idx[l]];
  return r;
}
}  // namespace lanes

#endif
