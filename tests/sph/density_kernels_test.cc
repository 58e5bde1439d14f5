// The density sums of one target and the smoothing-length step, checked
// against analytic fields on lattices, numerical derivatives and model media.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sph/density_kernels.h"

namespace
{
using namespace sph_kernels;

struct neighbour
{
  double x[3], v[3], m;
};

// Cubic lattice of spacing a around the origin (the target is the point at
// the origin), wide enough to cover a kernel of radius hmax.
std::vector<neighbour> lattice(double a, double hmax, double m)
{
  std::vector<neighbour> out;
  int n = static_cast<int>(hmax / a) + 2;
  for(int i = -n; i <= n; i++)
    for(int j = -n; j <= n; j++)
      for(int k = -n; k <= n; k++)
        out.push_back({{i * a, j * a, k * a}, {0, 0, 0}, m});
  return out;
}

// Sums of a target at x0 with velocity v0 over all the given points: those
// beyond h must add nothing.
density_sums sums_at(const std::vector<neighbour> &ngb, const double *x0, const double *v0, double h)
{
  density_target t = make_density_target(h, v0);
  density_sums s   = {};
  for(const neighbour &n : ngb)
    {
      double d[3] = {x0[0] - n.x[0], x0[1] - n.x[1], x0[2] - n.x[2]};
      density_add_neighbour(t, n.m, n.v, d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2], s);
    }
  return s;
}

// Smoothing length that holds `ngb` lattice cells of spacing a.
double h_for(double ngb, double a) { return a * std::cbrt(ngb / FOUR_PI_THIRDS); }

TEST(SphDensitySums, LatticeGivesTheLatticeDensity)
{
  const double a = 0.37, m = 2.5, rho0 = m / (a * a * a);
  const double x0[3] = {0, 0, 0}, v0[3] = {0, 0, 0};
  for(double ngb : {32.0, 48.0, 64.0, 100.0, 128.0})
    {
      double h                  = h_for(ngb, a);
      std::vector<neighbour> lat = lattice(a, h, m);
      density_sums s            = sums_at(lat, x0, v0, h);
      density_result res        = density_finish(s, h, m, 1.0);
      // The discrete sum of the spline over a lattice of >= 32 neighbours
      // is within half a percent of the integral.
      EXPECT_NEAR(res.Density, rho0, 0.005 * rho0) << "ngb=" << ngb;
      EXPECT_NEAR(res.NumNgb, ngb, 0.005 * ngb) << "ngb=" << ngb;
      EXPECT_NEAR(s.NgbWeight, res.NumNgb, 1e-12 * ngb) << "equal masses: both counts agree";
      EXPECT_NEAR(res.DhsmlDensityFactor, 1, 0.05) << "uniform density hardly changes with h";
      EXPECT_NEAR(res.Pressure, std::pow(res.Density, 5.0 / 3), 1e-12 * res.Pressure);
      EXPECT_NEAR(res.Csnd, std::sqrt(5.0 / 3 * res.Pressure / res.Density), 1e-12 * res.Csnd);
    }
}

TEST(SphDensitySums, DerivativeTermIsTheSlopeOfTheDensityInH)
{
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1), um(0.5, 2);
  std::vector<neighbour> cloud(400);
  for(neighbour &n : cloud)
    {
      for(int k = 0; k < 3; k++)
        n.x[k] = u(rng) * (1 + 0.5 * k);  // anisotropic, so the slope is not zero
      n.m = um(rng);
    }
  std::vector<neighbour> lat = lattice(0.4, 1.5, 1.0);
  struct scene
  {
    const char *name;
    const std::vector<neighbour> *ngb;
    double x0[3], h;
  } scenes[] = {
      {"cloud centre", &cloud, {0, 0, 0}, 0.8},
      {"cloud edge", &cloud, {0.9, 0.1, -0.4}, 0.6},
      {"lattice off a site", &lat, {0.13, 0.05, -0.11}, 1.1},
  };
  const double v0[3] = {0, 0, 0};
  for(const scene &sc : scenes)
    {
      double dh       = 1e-6 * sc.h;
      double slope    = (sums_at(*sc.ngb, sc.x0, v0, sc.h + dh).Density - sums_at(*sc.ngb, sc.x0, v0, sc.h - dh).Density) / (2 * dh);
      density_sums s  = sums_at(*sc.ngb, sc.x0, v0, sc.h);
      double scale    = s.Density / sc.h;
      EXPECT_NEAR(s.DhsmlDensityFactor, slope, 1e-6 * scale) << sc.name;
    }
}

// v = A x + v0 on a lattice: divergence trace(A), curl the axial vector of
// the antisymmetric part of A, to the kernel's accuracy for gradients: the
// lattice sum of the kernel gradient's second moment is within 2% of its
// integral from 32 to 100 neighbours (1.8% at 64).
TEST(SphDensitySums, LinearVelocityFieldsGiveDivergenceAndCurl)
{
  const double a = 0.5, m = 1.0;
  const double h             = h_for(64, a);
  std::vector<neighbour> lat = lattice(a, h, m);
  struct field
  {
    const char *name;
    double A[3][3];
  } fields[] = {
      {"expansion", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"contraction along x", {{-2, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"rigid rotation about z", {{0, -3, 0}, {3, 0, 0}, {0, 0, 0}}},
      {"rigid rotation about (1,2,2)/3", {{0, -2, 2}, {2, 0, -1}, {-2, 1, 0}}},
      {"shear", {{0, 1.5, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"general", {{0.3, -1.1, 0.4}, {0.7, -0.8, 2.0}, {-0.2, 0.9, 1.3}}},
  };
  const double vbulk[3] = {5, -7, 2};
  const double x0[3]    = {0, 0, 0};
  for(const field &f : fields)
    {
      for(neighbour &n : lat)
        for(int i = 0; i < 3; i++)
          n.v[i] = vbulk[i] + f.A[i][0] * n.x[0] + f.A[i][1] * n.x[1] + f.A[i][2] * n.x[2];
      density_sums s     = sums_at(lat, x0, vbulk, h);
      density_result res = density_finish(s, h, m, 1.0);

      double div     = f.A[0][0] + f.A[1][1] + f.A[2][2];
      double curl[3] = {f.A[2][1] - f.A[1][2], f.A[0][2] - f.A[2][0], f.A[1][0] - f.A[0][1]};
      double norm    = 0;
      for(int i = 0; i < 3; i++)
        for(int j = 0; j < 3; j++)
          norm += f.A[i][j] * f.A[i][j];
      norm = std::sqrt(norm);
      // 2.5% of each value, and rounding where symmetry makes it zero
      auto tol = [&](double expected) { return 0.025 * std::fabs(expected) + 1e-12 * norm; };

      EXPECT_NEAR(res.DivVel, div, tol(div)) << f.name;
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(res.Rot[k] / res.Density, curl[k], tol(curl[k])) << f.name << " component " << k;
      double curlnorm = std::sqrt(curl[0] * curl[0] + curl[1] * curl[1] + curl[2] * curl[2]);
      EXPECT_NEAR(res.CurlVel, curlnorm, tol(curlnorm)) << f.name;
      EXPECT_NEAR(res.DtHsml, div * h / 3, tol(div) * h) << f.name;
      EXPECT_NEAR(res.DtDensity, -div * res.Density, tol(div) * res.Density) << f.name;
    }
}

TEST(SphDensitySums, ParticleAloneHasOnlyItsOwnDensity)
{
  const double m = 3, h = 0.2, x0[3] = {0, 0, 0}, v0[3] = {1, 2, 3};
  std::vector<neighbour> self = {{{0, 0, 0}, {1, 2, 3}, m}, {{0.3, 0, 0}, {0, 0, 0}, m}};
  density_sums s              = sums_at(self, x0, v0, h);
  density_result res          = density_finish(s, h, m, 1.0);
  EXPECT_NEAR(res.Density, m * 8 / M_PI / (h * h * h), 1e-12 * res.Density);
  EXPECT_NEAR(res.NumNgb, 32.0 / 3, 1e-9);  // (4 pi/3) (8/pi)
  EXPECT_EQ(res.DivVel, 0);
  EXPECT_EQ(res.CurlVel, 0);
}

TEST(SphDensitySums, NoDensityReachesNoDivision)
{
  density_sums none  = {};
  density_result res = density_finish(none, 1.0, 1.0, 1.0);
  EXPECT_EQ(res.Density, 0);
  EXPECT_EQ(res.DhsmlDensityFactor, 1);
  for(double v : {res.DivVel, res.CurlVel, res.DtHsml, res.DtDensity, res.Pressure, res.Csnd, res.NumNgb})
    EXPECT_EQ(v, 0);
  density_sums massless = {1.0, 0, 0, {0, 0, 0}, 0};
  EXPECT_EQ(density_finish(massless, 1.0, 0.0, 1.0).NumNgb, 0) << "a particle without mass";
}

// The correction 1/(1 + f), f = h/(3 rho) drho/dh, is dropped where the
// density falls so steeply with h that it would exceed 10.
TEST(SphDensitySums, CorrectionFactorOnlyWhereItIsModerate)
{
  struct cse
  {
    double f, factor;
  } cases[] = {{0.5, 1 / 1.5}, {-0.5, 2}, {-0.89, 1 / 0.11}, {-0.9, 1}, {-0.95, 1}, {-10, 1}};
  for(const cse &c : cases)
    {
      density_sums s = {2.0, 3 * c.f * 2.0 / 0.5, 0, {0, 0, 0}, 0};  // rho = 2, h = 0.5
      EXPECT_NEAR(density_finish(s, 0.5, 1.0, 1.0).DhsmlDensityFactor, c.factor, 1e-12) << "f=" << c.f;
    }
}

// A medium in which the neighbour number grows as N0 (h/h0)^(3+s): a density
// rho ~ h^s around the particle, for which the correction factor is
// 1/(1 + s/3).
struct medium
{
  double N0, h0, s;
  double ngb(double h) const { return N0 * std::pow(h / h0, 3 + s); }
  double factor() const { return 1 / (1 + s / 3); }
};

const hsml_params P64 = {64, 1};

// The candidate store of a group walk, filled in the given order.
struct candidate_store
{
  std::vector<double> mem;
  density_candidates c;

  explicit candidate_store(const std::vector<neighbour> &ngb)
  {
    int cap = static_cast<int>((ngb.size() / CANDIDATE_BUCKET + 1) * CANDIDATE_BUCKET);
    mem.assign(density_candidates::doubles(cap), 0.0);
    c = density_candidates::over(mem.data(), cap);
    for(const neighbour &n : ngb)
      c.add(n.x, n.v, n.m);
    c.make_boxes();
  }
};

// The sums over a candidate list (run boxes, the branch-free list, the
// vector loop) equal the one-neighbour-at-a-time sums over the same points:
// candidates beyond h, runs wholly beyond h, the target among its own
// candidates (r = 0), lists longer than one batch, and none at all.
TEST(SphDensitySums, CandidateListSumsEqualThePairSums)
{
  struct sums_case
  {
    const char *name;
    int n;
    double spread;  // candidates uniform in a cube of this half-side
    double h;
    bool sorted;    // in clumps along x, as a tree walk delivers them
    bool with_self;
  };
  const sums_case cases[] = {
      {"none", 0, 1, 0.5, false, false},       {"one_inside", 1, 0.1, 0.5, false, false},
      {"one_run", 31, 0.6, 0.5, false, true},  {"run_and_one", 33, 0.6, 0.5, true, true},
      {"many_sorted", 2000, 2, 0.9, true, true}, {"many_random", 2000, 1.5, 0.7, false, false},
      {"all_outside", 300, 3, 0.05, true, false},
  };
  std::mt19937 rng(11);
  for(const sums_case &c : cases)
    {
      std::uniform_real_distribution<double> ux(-c.spread, c.spread), uv(-1, 1), um(0.5, 2);
      std::vector<neighbour> ngb(c.n);
      for(neighbour &n : ngb)
        {
          for(int k = 0; k < 3; k++)
            {
              n.x[k] = ux(rng);
              n.v[k] = uv(rng);
            }
          n.m = um(rng);
        }
      if(c.sorted)
        std::sort(ngb.begin(), ngb.end(), [](const neighbour &a, const neighbour &b) { return a.x[0] < b.x[0]; });
      const double x0[3] = {0.03, -0.02, 0.01}, v0[3] = {0.3, -0.1, 0.2};
      if(c.with_self)
        ngb.insert(ngb.begin() + ngb.size() / 2, neighbour{{x0[0], x0[1], x0[2]}, {v0[0], v0[1], v0[2]}, 1.3});

      const density_sums want = sums_at(ngb, x0, v0, c.h);
      candidate_store store(ngb);
      density_sums got = {};
      density_add_candidates(make_density_target(c.h, v0), x0, store.c, got);

      const double scale = std::fabs(want.Density) + 1e-300;
      EXPECT_NEAR(got.Density, want.Density, 1e-12 * scale) << c.name;
      EXPECT_NEAR(got.DhsmlDensityFactor, want.DhsmlDensityFactor, 1e-12 * std::fabs(want.DhsmlDensityFactor) + 1e-300) << c.name;
      EXPECT_NEAR(got.NgbWeight, want.NgbWeight, 1e-12 * std::fabs(want.NgbWeight) + 1e-300) << c.name;
      double vscale = std::fabs(want.DivVel) + std::fabs(want.Rot[0]) + std::fabs(want.Rot[1]) + std::fabs(want.Rot[2]) + 1e-300;
      EXPECT_NEAR(got.DivVel, want.DivVel, 1e-12 * vscale) << c.name;
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(got.Rot[k], want.Rot[k], 1e-12 * vscale) << c.name << " axis " << k;
      if(c.n == 0 || std::string(c.name) == "all_outside")
        EXPECT_EQ(got.Density, 0) << c.name;
      else
        EXPECT_GT(got.Density, 0) << c.name;
    }
}

TEST(SphHsmlStep, NewtonStepOnTheNeighbourNumberWhenClose)
{
  struct cse
  {
    const char *name;
    double N0, s;
    int iter;
  } cases[] = {
      {"too few, uniform", 45, 0, 0},
      {"too few, falling density", 50, -1, 7},
      {"too many, uniform, early", 80, 0, 0},
      {"too many, rising density, early", 72, 0.8, 3},
  };
  for(const cse &c : cases)
    {
      medium md{c.N0, 1.0, c.s};
      double dh    = 1e-6;
      double slope = (md.ngb(1 + dh) - md.ngb(1 - dh)) / (2 * dh);
      double newton = 1 - (md.ngb(1) - 64) / slope;
      hsml_step st = hsml_update(P64, {1.0, 0, 0}, md.ngb(1), md.factor(), c.iter);
      ASSERT_EQ(st.verdict, HSML_REPEAT) << c.name;
      EXPECT_NEAR(st.state.Hsml, newton, 1e-8) << c.name;
      EXPECT_LT(std::fabs(md.ngb(st.state.Hsml) - 64), std::fabs(md.ngb(1) - 64)) << c.name;
    }
}

TEST(SphHsmlStep, BranchesOfTheStep)
{
  const double cube = std::cbrt(0.5 * (1 + 1.3 * 1.3 * 1.3));  // the mean of the two kernel volumes
  struct cse
  {
    const char *name;
    hsml_state in;
    double ngb, factor;
    int iter;
    hsml_verdict verdict;
    double hsml, left, right;
  } cases[] = {
      {"at the lower edge of the tolerance", {1, 0, 0}, 63, 1, 0, HSML_CONVERGED, 1, 0, 0},
      {"at the upper edge of the tolerance", {1, 0.5, 2}, 65, 1, 9, HSML_CONVERGED, 1, 0.5, 2},
      {"bracket below 0.1% of Left", {1.0004, 1, 1.0009}, 80, 1, 0, HSML_BRACKET_CLOSED, 1.0004, 1, 1.0009},
      {"alone: volume doubles", {1, 0, 0}, 32.0 / 3, 1, 0, HSML_REPEAT, 1.26, 1, 0},
      {"too few, Newton step beyond 1.26 is cut", {1, 0, 0}, 33, 1, 0, HSML_REPEAT, 1.26, 1, 0},
      {"far too many", {1, 0, 0}, 500, 1, 0, HSML_REPEAT, 1 / 1.26, 0, 1},
      {"too many after four passes: no Newton step", {1, 0, 0}, 70, 1, 4, HSML_REPEAT, 1 / 1.26, 0, 1},
      {"too many, Newton step below 1/1.26 is cut", {1, 0, 0}, 95, 2, 0, HSML_REPEAT, 1 / 1.26, 0, 1},
      {"too many with a lower bound: bisect the volume", {1.3, 1, 0}, 70, 1, 0, HSML_REPEAT, cube, 1, 1.3},
      {"too few with an upper bound: bisect the volume", {1, 0.5, 1.3}, 30, 1, 0, HSML_REPEAT, cube, 1, 1.3},
      {"a tighter upper bound replaces the old", {1.1, 0, 1.3}, 70, 1, 9, HSML_REPEAT, 1.1 / 1.26, 0, 1.1},
  };
  for(const cse &c : cases)
    {
      hsml_step st = hsml_update(P64, c.in, c.ngb, c.factor, c.iter);
      EXPECT_EQ(st.verdict, c.verdict) << c.name;
      EXPECT_NEAR(st.state.Hsml, c.hsml, 1e-14) << c.name;
      EXPECT_EQ(st.state.Left, c.left) << c.name;
      EXPECT_EQ(st.state.Right, c.right) << c.name;
    }
}

TEST(SphHsmlStep, IterationConvergesFromFarOff)
{
  struct cse
  {
    const char *name;
    medium md;
    double start;
  } cases[] = {
      {"uniform, far too small", {64, 1.7, 0}, 0.05},
      {"uniform, far too large", {64, 1.7, 0}, 40},
      {"steep profile", {64, 0.3, -1.5}, 3.0},
      {"rising profile", {64, 0.3, 2.0}, 0.01},
  };
  for(const cse &c : cases)
    {
      hsml_state s = {c.start, 0, 0};
      int pass     = 0;
      hsml_step st;
      do
        {
          st = hsml_update(P64, s, c.md.ngb(s.Hsml), c.md.factor(), pass++);
          s  = st.state;
        }
      while(st.verdict == HSML_REPEAT && pass < 200);
      EXPECT_TRUE(st.verdict == HSML_CONVERGED || st.verdict == HSML_BRACKET_CLOSED) << c.name;
      EXPECT_LT(pass, 40) << c.name;
      EXPECT_NEAR(c.md.ngb(s.Hsml), 64, st.verdict == HSML_CONVERGED ? 1 : 0.01 * 64) << c.name;
    }
}

TEST(SphHsmlStep, GrowthStopsAtTheLimit)
{
  hsml_params p = {64, 1, 3.0};
  hsml_state s  = {1, 0, 0};
  int pass      = 0;
  hsml_step st;
  do
    {
      st = hsml_update(p, s, 32.0 / 3, 1, pass++);  // alone, at any h
      s  = st.state;
      EXPECT_LE(s.Hsml, 3.0);
    }
  while(st.verdict == HSML_REPEAT && pass < 100);
  EXPECT_EQ(st.verdict, HSML_AT_LIMIT);
  EXPECT_EQ(s.Hsml, 3.0);
  EXPECT_EQ(pass, 6);  // 1.26^4 < 3 < 1.26^5: five steps, the last cut to 3, then the pass at the limit

  // too many neighbours at the limit is an ordinary shrinking step
  EXPECT_EQ(hsml_update(p, {3.0, 0, 0}, 500, 1, 0).verdict, HSML_REPEAT);
}

TEST(SphHsmlStep, NoSmoothingLengthIsAFault)
{
  for(double h : {0.0, -1.0})
    EXPECT_EQ(hsml_update(P64, {h, 0, 0}, 10, 1, 0).verdict, HSML_NO_BRACKET) << h;
  EXPECT_EQ(hsml_update(P64, {0.0, 0, 0}, 0, 1, 0).verdict, HSML_NO_BRACKET) << "no neighbours at all";
}
}  // namespace
