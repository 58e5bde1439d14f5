// The pair force of the hydrodynamics, checked by the conservation laws it
// must keep, by analytic pressure fields on a lattice and by single pairs
// whose outcome is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "data/sph_particle_data.h"
#include "sph/hydra_kernels.h"

namespace
{
using namespace sph_kernels;

struct gas
{
  double x[3], m;
  sph_particle_data_hydrocore c;
};

const hydro_params NEWTONIAN = {0.8, 1, 0};

hydro_sums gather(const hydro_params &par, const std::vector<gas> &set, int i)
{
  hydro_particle pi = make_hydro_particle(set[i].c, par);
  hydro_sums s      = make_hydro_sums(pi);
  for(const gas &g : set)
    {
      double d[3] = {set[i].x[0] - g.x[0], set[i].x[1] - g.x[1], set[i].x[2] - g.x[2]};
      hydro_add_neighbour(par, pi, make_hydro_particle(g.c, par), g.m, d, s);
    }
  return s;
}

// Gas with every property drawn at random, in a box of side 1 with
// smoothing lengths of a fifth of it, so that most pairs interact and some
// interact through one kernel only.
std::vector<gas> random_gas(int n, unsigned seed, bool pressure = true)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<gas> set(n);
  for(gas &g : set)
    {
      for(int k = 0; k < 3; k++)
        {
          g.x[k]         = u(rng);
          g.c.VelPred[k] = 2 * u(rng) - 1;
        }
      g.m                    = 0.5 + u(rng);
      g.c.Hsml               = 0.1 + 0.2 * u(rng);
      g.c.Density            = 0.5 + 2 * u(rng);
      g.c.Pressure           = pressure ? 0.1 + u(rng) : 0;
      g.c.Csnd               = 0.2 + u(rng);
      g.c.DhsmlDensityFactor = 0.7 + 0.6 * u(rng);
      g.c.DivVel             = 4 * u(rng) - 2;
      g.c.CurlVel            = 2 * u(rng);
    }
  return set;
}

TEST(SphHydroPairs, TotalMomentumIsConserved)
{
  struct cse
  {
    const char *name;
    hydro_params par;
  } cases[] = {
      {"Newtonian", NEWTONIAN},
      {"strong viscosity", {3.0, 1, 0}},
      {"comoving", {0.8, 1, 0.7}},
  };
  std::vector<gas> set = random_gas(300, 11);
  for(const cse &c : cases)
    {
      double p[3] = {0, 0, 0}, scale = 0;
      for(size_t i = 0; i < set.size(); i++)
        {
          hydro_sums s = gather(c.par, set, i);
          for(int k = 0; k < 3; k++)
            {
              p[k] += set[i].m * s.acc[k];
              scale += std::fabs(set[i].m * s.acc[k]);
            }
        }
      ASSERT_GT(scale, 0) << c.name;
      for(int k = 0; k < 3; k++)
        EXPECT_LT(std::fabs(p[k]), 1e-13 * scale) << c.name << " component " << k;
    }
}

// The heat the viscosity makes is the kinetic energy its forces take:
// sum m du/dt = -sum m v.a for the viscous part alone.
TEST(SphHydroPairs, ViscousHeatingEqualsTheKineticEnergyLost)
{
  std::vector<gas> set = random_gas(300, 12, false);
  double heat = 0, work = 0, scale = 0;
  for(size_t i = 0; i < set.size(); i++)
    {
      hydro_sums s = gather(NEWTONIAN, set, i);
      heat += set[i].m * s.dtentropy;
      double vw = 0;
      for(int k = 0; k < 3; k++)
        vw += set[i].c.VelPred[k] * s.acc[k];
      work += set[i].m * vw;
      scale += std::fabs(set[i].m * s.dtentropy);
    }
  ASSERT_GT(heat, 0);
  EXPECT_NEAR(heat, -work, 1e-12 * scale);
}

// Each pair on its own: approaching pairs heat, receding ones feel the
// pressure force only.
TEST(SphHydroPairs, OnlyApproachingPairsHeatOrFeelViscosity)
{
  std::vector<gas> set  = random_gas(60, 13);
  hydro_params inviscid = NEWTONIAN;
  inviscid.ArtBulkViscConst = 0;
  int approaching = 0, receding = 0;
  for(size_t i = 0; i < set.size(); i++)
    for(size_t j = 0; j < set.size(); j++)
      {
        const gas &a = set[i], &b = set[j];
        double d[3], w = 0, r2 = 0;
        for(int k = 0; k < 3; k++)
          {
            d[k] = a.x[k] - b.x[k];
            w += d[k] * (a.c.VelPred[k] - b.c.VelPred[k]);
            r2 += d[k] * d[k];
          }
        if(i == j || !(r2 < a.c.Hsml * a.c.Hsml || r2 < b.c.Hsml * b.c.Hsml))
          continue;
        hydro_particle pa = make_hydro_particle(a.c, NEWTONIAN), pb = make_hydro_particle(b.c, NEWTONIAN);
        hydro_sums visc = make_hydro_sums(pa), pres = make_hydro_sums(pa);
        hydro_add_neighbour(NEWTONIAN, pa, pb, b.m, d, visc);
        hydro_add_neighbour(inviscid, pa, pb, b.m, d, pres);
        if(w < 0)
          {
            approaching++;
            EXPECT_GT(visc.dtentropy, 0);
            // the viscous push is repulsive: it adds along d
            double extra = 0;
            for(int k = 0; k < 3; k++)
              extra += (visc.acc[k] - pres.acc[k]) * d[k];
            EXPECT_GT(extra, 0);
          }
        else
          {
            receding++;
            EXPECT_EQ(visc.dtentropy, 0);
            for(int k = 0; k < 3; k++)
              EXPECT_EQ(visc.acc[k], pres.acc[k]);
          }
      }
  EXPECT_GT(approaching, 50);
  EXPECT_GT(receding, 50);
}

// A target on a lattice site amid gas of uniform density: uniform pressure
// pushes it nowhere, a linear pressure field P0 + g.x accelerates it by
// -g / rho to the kernel's accuracy for gradients (1.8% on this lattice).
TEST(SphHydroPairs, PressureFieldsOnALattice)
{
  const double a = 0.3, m = 0.8, rho = m / (a * a * a), h = a * std::cbrt(64 / FOUR_PI_THIRDS);
  struct field
  {
    const char *name;
    double P0, g[3];
  } fields[] = {
      {"uniform", 2.0, {0, 0, 0}},
      {"gradient along x", 2.0, {0.5, 0, 0}},
      {"oblique gradient", 5.0, {-0.3, 0.4, 1.2}},
  };
  int n = static_cast<int>(2 * h / a) + 2;
  for(const field &f : fields)
    {
      std::vector<gas> set;
      int target = -1;
      for(int i = -n; i <= n; i++)
        for(int j = -n; j <= n; j++)
          for(int k = -n; k <= n; k++)
            {
              gas g{};
              g.x[0] = i * a, g.x[1] = j * a, g.x[2] = k * a;
              g.m                    = m;
              g.c.Hsml               = h;
              g.c.Density            = rho;
              g.c.DhsmlDensityFactor = 1;
              g.c.Csnd               = 1;
              g.c.Pressure           = f.P0 + f.g[0] * g.x[0] + f.g[1] * g.x[1] + f.g[2] * g.x[2];
              if(i == 0 && j == 0 && k == 0)
                target = set.size();
              set.push_back(g);
            }
      hydro_sums s = gather(NEWTONIAN, set, target);
      double gnorm = std::sqrt(f.g[0] * f.g[0] + f.g[1] * f.g[1] + f.g[2] * f.g[2]);
      // scale of a single neighbour's push, against which "zero" is judged
      double unit = f.P0 / (rho * h);
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(s.acc[k], -f.g[k] / rho, 0.025 * gnorm / rho + 1e-13 * unit) << f.name << " component " << k;
      EXPECT_EQ(s.dtentropy, 0) << f.name << ": gas at rest";
      EXPECT_EQ(s.maxsignalvel, 2) << f.name;
    }
}

// Converging flows: the shear limiter lets compression through and holds
// rotation back.
TEST(SphHydroPairs, ShearLimiterSuppressesViscosityInRotation)
{
  auto viscous_push = [](double divvel, double curlvel) {
    gas a{}, b{};
    b.x[0] = 0.1;
    for(gas *g : {&a, &b})
      {
        g->m                    = 1;
        g->c.Hsml               = 0.2;
        g->c.Density            = 1;
        g->c.DhsmlDensityFactor = 1;
        g->c.Csnd               = 1;
        g->c.DivVel             = divvel;
        g->c.CurlVel            = curlvel;
      }
    a.c.VelPred[0] = 1;  // closing in on b
    hydro_particle pa = make_hydro_particle(a.c, NEWTONIAN), pb = make_hydro_particle(b.c, NEWTONIAN);
    hydro_sums s      = make_hydro_sums(pa);
    double d[3]       = {-0.1, 0, 0};
    hydro_add_neighbour(NEWTONIAN, pa, pb, 1, d, s);
    return -s.acc[0];  // the push away from b, along -x
  };
  double compression = viscous_push(-10, 0), rotation = viscous_push(-0.01, 10), mixed = viscous_push(-5, 5);
  EXPECT_GT(compression, 0);
  EXPECT_LT(rotation, 2e-3 * compression);
  EXPECT_NEAR(mixed, 0.5 * compression, 0.01 * compression);
}

// Gas at zero temperature, without divergence or curl yet, and gas without
// density: finite forces, no NaN.
TEST(SphHydroPairs, ColdAndEmptyGasGiveFiniteForces)
{
  struct cse
  {
    const char *name;
    double csnd, divvel, curlvel, density_b;
    bool viscous;
  } cases[] = {
      {"cold, no divergence or curl yet", 0, 0, 0, 1, false},
      {"cold, converging", 0, -3, 0, 1, true},
      {"cold, converging and turning", 0, -3, 2, 1, true},
      {"neighbour without density", 0.5, -3, 0, 0, true},
  };
  for(const cse &c : cases)
    {
      gas a{}, b{};
      b.x[0] = 0.05;
      for(gas *g : {&a, &b})
        {
          g->m                    = 1;
          g->c.Hsml               = 0.2;
          g->c.Density            = 1;
          g->c.DhsmlDensityFactor = 1;
          g->c.Csnd               = c.csnd;
          g->c.Pressure           = c.csnd * c.csnd * 0.6;
          g->c.DivVel             = c.divvel;
          g->c.CurlVel            = c.curlvel;
        }
      b.c.Density    = c.density_b;
      a.c.VelPred[0] = 2;
      hydro_sums s   = gather(NEWTONIAN, {a, b}, 0);
      for(double v : {s.acc[0], s.acc[1], s.acc[2], s.dtentropy, s.maxsignalvel})
        EXPECT_TRUE(std::isfinite(v)) << c.name;
      if(c.viscous)
        {
          EXPECT_LT(s.acc[0], 0) << c.name << ": pushed back";
          EXPECT_GT(s.dtentropy, 0) << c.name;
        }
      else
        EXPECT_EQ(s.acc[0], 0) << c.name;
    }
  EXPECT_EQ(hydro_entropy_rate(1.0, 0.0, 1.0), 0);
}

// A neighbour farther than the target's smoothing length but within its own
// acts through its own kernel only: the target's pressure does not enter.
TEST(SphHydroPairs, NeighbourBeyondTheTargetsKernelActsThroughItsOwn)
{
  gas a{}, b{};
  b.x[0] = 0.3;
  for(gas *g : {&a, &b})
    {
      g->m                    = 1;
      g->c.Density            = 1;
      g->c.DhsmlDensityFactor = 1;
      g->c.Csnd               = 1;
      g->c.Pressure           = 1;
    }
  a.c.Hsml = 0.2;
  b.c.Hsml = 0.5;
  hydro_sums base = gather(NEWTONIAN, {a, b}, 0);
  EXPECT_LT(base.acc[0], 0);
  EXPECT_EQ(base.maxsignalvel, 2);
  a.c.Pressure      = 7;
  hydro_sums hotter = gather(NEWTONIAN, {a, b}, 0);
  EXPECT_EQ(hotter.acc[0], base.acc[0]);
  b.c.Hsml = 0.25;  // now beyond both kernels
  hydro_sums apart = gather(NEWTONIAN, {a, b}, 0);
  EXPECT_EQ(apart.acc[0], 0);
  EXPECT_EQ(apart.maxsignalvel, 1);
}

// The candidate store of a group walk, filled in the given order; the
// positions are relative to the origin.
struct candidate_store
{
  std::vector<double> mem;
  hydro_candidates c;

  candidate_store(const hydro_params &par, const std::vector<gas> &set)
  {
    int cap = static_cast<int>((set.size() / HYDRO_CANDIDATE_BUCKET + 1) * HYDRO_CANDIDATE_BUCKET);
    mem.assign(hydro_candidates::doubles(cap), 0.0);
    c = hydro_candidates::over(mem.data(), cap);
    for(const gas &g : set)
      c.add(g.x, g.m, make_hydro_partner(make_hydro_particle(g.c, par)));
  }
};

// The sums over a candidate list (run boxes with their largest smoothing
// length, the branch-free list, the vector loop) equal the one-pair-at-a-time
// sums over the same gas: none, one, runs cut at and across a run's end, the
// target among its own candidates (r = 0), partners whose runs lie wholly
// beyond the target's kernel but within their own, and lists longer than one
// batch, in clumps as a tree walk delivers them and at random.
TEST(SphHydroPairs, CandidateListSumsEqualThePairSums)
{
  struct sums_case
  {
    const char *name;
    int n;
    double centre;  // candidates uniform in a cube around (centre, 0, 0)
    double spread;  // of this half-side
    double hbig;    // every third candidate's smoothing length, 0: drawn as the others
    bool sorted;    // in clumps along x
    bool with_self;
    int min_pairs, max_pairs;  // interacting pairs the case must have
  };
  const sums_case cases[] = {
      {"none", 0, 0, 1, 0, false, false, 0, 0},
      {"one_inside", 1, 0, 0.1, 0, false, false, 1, 1},
      {"one_run_with_self", 31, 0, 0.4, 0, false, true, 1, 31},
      {"full_run", 32, 0, 0.4, 0, true, false, 1, 32},
      {"run_and_one", 33, 0, 0.4, 0, true, true, 1, 33},
      {"reached_through_their_own_kernels", 100, 0.9, 0.15, 1.2, true, false, 20, 100},
      {"many_sorted", 2000, 0, 0.5, 0.6, true, true, 200, 2000},
      {"many_random", 2000, 0, 0.4, 0, false, false, 150, 2000},
      {"all_apart", 300, 0, 3, 0, true, false, 0, 3},
  };
  const hydro_params params[] = {NEWTONIAN, {0.8, 1, 0.7}};
  std::mt19937 rng(23);
  for(const sums_case &c : cases)
    for(const hydro_params &par : params)
      {
        std::vector<gas> set = random_gas(c.n, rng());
        std::uniform_real_distribution<double> ux(-c.spread, c.spread);
        for(size_t k = 0; k < set.size(); k++)
          {
            for(int j = 0; j < 3; j++)
              set[k].x[j] = ux(rng);
            set[k].x[0] += c.centre;
            if(c.hbig > 0 && k % 3 == 0)
              set[k].c.Hsml = c.hbig;
          }
        if(c.sorted)
          std::sort(set.begin(), set.end(), [](const gas &a, const gas &b) { return a.x[0] < b.x[0]; });
        gas target = random_gas(1, rng())[0];
        target.x[0] = 0.03, target.x[1] = -0.02, target.x[2] = 0.01;
        target.c.Hsml = 0.25;
        if(c.with_self)
          set.insert(set.begin() + set.size() / 2, target);

        const hydro_particle self = make_hydro_particle(target.c, par);
        hydro_sums want = make_hydro_sums(self), got = make_hydro_sums(self);
        double scale[4] = {0, 0, 0, 0};  // sums of the terms' magnitudes
        int pairs       = 0;
        for(const gas &g : set)
          {
            const double d[3] = {target.x[0] - g.x[0], target.x[1] - g.x[1], target.x[2] - g.x[2]};
            const hydro_particle pj = make_hydro_particle(g.c, par);
            hydro_add_neighbour(par, self, pj, g.m, d, want);
            hydro_sums one = make_hydro_sums(self);
            hydro_add_neighbour(par, self, pj, g.m, d, one);
            for(int k = 0; k < 3; k++)
              scale[k] += std::fabs(one.acc[k]);
            scale[3] += std::fabs(one.dtentropy);
            pairs += one.acc[0] != 0;
          }
        candidate_store store(par, set);
        hydro_add_candidates(par, self, target.x, store.c, got);

        const std::string name = std::string(c.name) + (par.hubble_a2 > 0 ? " comoving" : "");
        for(int k = 0; k < 3; k++)
          EXPECT_NEAR(got.acc[k], want.acc[k], 1e-13 * scale[k]) << name << " axis " << k;
        EXPECT_NEAR(got.dtentropy, want.dtentropy, 1e-13 * scale[3]) << name;
        EXPECT_EQ(got.maxsignalvel, want.maxsignalvel) << name;
        // the cases reach what they are named after
        EXPECT_GE(pairs, c.min_pairs) << name;
        EXPECT_LE(pairs, c.max_pairs) << name;
      }
}

// The gathered rate is du/dt at fixed density; the entropic function
// A = (gamma-1) u / rho^(gamma-1) changes at (gamma-1) du/dt / rho^(gamma-1),
// further divided by a^2 H in comoving runs.
TEST(SphHydroPairs, EntropyRateFromTheHeatingRate)
{
  for(double rho : {0.01, 1.0, 300.0})
    for(double fac : {1.0, 0.37})
      EXPECT_NEAR(hydro_entropy_rate(2.5, rho, fac) * fac * std::pow(rho, 2.0 / 3) / (2.0 / 3), 2.5, 1e-12) << rho << " " << fac;
}
}  // namespace
