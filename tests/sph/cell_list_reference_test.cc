// The cell-list reference: the same sums as a loop over all pairs, the
// smoothing-length iteration on a lattice and on gas too sparse to converge.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/cell_list_reference.h"

namespace
{
using namespace sph_reference;

// Pairs are taken as signed integer differences, which need the set within
// half the frame.
const double CORNER[3] = {-8, -8, -8};
const double LEN       = 16;
const double FAC       = LEN / 18446744073709551616.0;  // coordinate per integer unit

gas_particle make_gas(const double *x, double m, double hsml, const double *v, double entropy)
{
  gas_particle g{};
  coord_to_intpos(x, CORNER, LEN, g.IntPos);
  g.Mass             = m;
  g.SphP.Hsml        = hsml;
  g.SphP.EntropyPred = entropy;
  for(int k = 0; k < 3; k++)
    g.SphP.VelPred[k] = v[k];
  return g;
}

// A dense clump in a sparse halo, smoothing lengths that follow the local
// spacing roughly, random velocities and entropies.
std::vector<gas_particle> clumpy_gas(int n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<gas_particle> set;
  for(int i = 0; i < n; i++)
    {
      bool clump = i < n / 2;
      double x[3], v[3];
      for(int k = 0; k < 3; k++)
        {
          x[k] = clump ? 0.2 * gauss(rng) + 0.5 : 6 * u(rng) - 3;
          v[k] = 2 * u(rng) - 1;
        }
      double r = std::sqrt((x[0] - 0.5) * (x[0] - 0.5) + (x[1] - 0.5) * (x[1] - 0.5) + (x[2] - 0.5) * (x[2] - 0.5));
      set.push_back(make_gas(x, 0.5 + u(rng), (0.15 + 0.2 * r) * (0.8 + 0.4 * u(rng)), v, 0.5 + u(rng)));
    }
  return set;
}

double diff(const gas_particle &a, const gas_particle &b, int k)
{
  return static_cast<double>(static_cast<MySignedIntPosType>(a.IntPos[k] - b.IntPos[k])) * FAC;
}

// Every pair, no cells.
void all_pairs_density(std::vector<gas_particle> &set)
{
  for(gas_particle &a : set)
    {
      density_target t = make_density_target(a.SphP.Hsml, a.SphP.VelPred);
      density_sums s   = {};
      for(const gas_particle &b : set)
        {
          double d[3] = {diff(a, b, 0), diff(a, b, 1), diff(a, b, 2)};
          double r2   = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
          if(r2 <= t.k.h2)
            density_add_neighbour(t, b.Mass, b.SphP.VelPred, d, r2, s);
        }
      density_finish(s, a.SphP.Hsml, a.Mass, a.SphP.EntropyPred, a.SphP);
    }
}

void all_pairs_hydro(std::vector<gas_particle> &set, const hydro_params &par, std::vector<hydro_sums> &out)
{
  out.clear();
  for(const gas_particle &a : set)
    {
      hydro_particle pa = make_hydro_particle(a.SphP, par);
      hydro_sums s      = make_hydro_sums(pa);
      for(const gas_particle &b : set)
        {
          double d[3] = {diff(a, b, 0), diff(a, b, 1), diff(a, b, 2)};
          hydro_add_neighbour(par, pa, make_hydro_particle(b.SphP, par), b.Mass, d, s);
        }
      out.push_back(s);
    }
}

std::vector<int> all_of(const std::vector<gas_particle> &set)
{
  std::vector<int> t(set.size());
  for(size_t i = 0; i < t.size(); i++)
    t[i] = i;
  return t;
}

void expect_close(double a, double b, double scale, const char *what, size_t i)
{
  EXPECT_NEAR(a, b, 1e-12 * scale) << what << " of particle " << i;
}

TEST(SphCellListReference, SameSumsAsAllPairs)
{
  const hydro_params par = {0.8, 1, 0};
  std::vector<gas_particle> ref = clumpy_gas(1500, 3);
  all_pairs_density(ref);
  std::vector<hydro_sums> hs;
  all_pairs_hydro(ref, par, hs);

  for(double cellsize : {0.0, 0.01, 0.3, 50.0})
    {
      std::vector<gas_particle> set = clumpy_gas(1500, 3);
      cell_list_reference cl(set, FAC, cellsize);
      cl.density_pass(all_of(set));
      cl.hydro_forces(all_of(set), par, 1.0);
      double px = 0, pscale = 0;
      for(size_t i = 0; i < set.size(); i++)
        {
          const sph_particle_data &a = set[i].SphP, &b = ref[i].SphP;
          expect_close(a.Density, b.Density, b.Density, "density", i);
          expect_close(a.NumNgb, b.NumNgb, b.NumNgb, "neighbours", i);
          expect_close(a.DivVel, b.DivVel, std::fabs(b.DivVel) + b.CurlVel, "divergence", i);
          expect_close(a.CurlVel, b.CurlVel, std::fabs(b.DivVel) + b.CurlVel, "curl", i);
          double amag = std::fabs(hs[i].acc[0]) + std::fabs(hs[i].acc[1]) + std::fabs(hs[i].acc[2]);
          for(int k = 0; k < 3; k++)
            expect_close(a.HydroAccel[k], hs[i].acc[k], amag, "acceleration", i);
          expect_close(a.MaxSignalVel, hs[i].maxsignalvel, hs[i].maxsignalvel, "signal speed", i);
          px += set[i].Mass * a.HydroAccel[0];
          pscale += std::fabs(set[i].Mass * a.HydroAccel[0]);
        }
      EXPECT_LT(std::fabs(px), 1e-12 * pscale) << "cell size " << cellsize;
    }
}

// A cubic lattice from a poor guess: every particle is done, the interior
// ones with the desired neighbour number and the lattice density.
TEST(SphCellListReference, LatticeIterationConverges)
{
  const int n = 14;
  const double a = 0.25, m = 1.5, rho0 = m / (a * a * a);
  const double v0[3] = {0, 0, 0};
  std::vector<gas_particle> set;
  for(int i = 0; i < n; i++)
    for(int j = 0; j < n; j++)
      for(int k = 0; k < n; k++)
        {
          double x[3] = {(i - 0.5 * n) * a, (j - 0.5 * n) * a, (k - 0.5 * n) * a};
          set.push_back(make_gas(x, m, 3.5 * a, v0, 1.0));
        }
  cell_list_reference cl(set, FAC);
  hsml_params par  = {64, 1};
  density_report r = cl.density(all_of(set), par);
  EXPECT_EQ(r.converged + r.bracket_closed, static_cast<int>(set.size()));
  EXPECT_EQ(r.at_limit, 0);
  EXPECT_LT(r.passes, 15);

  double hideal = a * std::cbrt(64 / FOUR_PI_THIRDS);
  int interior  = 0;
  for(int i = 0; i < n; i++)
    for(int j = 0; j < n; j++)
      for(int k = 0; k < n; k++)
        {
          const sph_particle_data &s = set[(i * n + j) * n + k].SphP;
          double edge = std::min({i, j, k, n - 1 - i, n - 1 - j, n - 1 - k}) * a;
          if(edge < 1.2 * hideal)
            continue;
          interior++;
          EXPECT_NEAR(s.NumNgb, 64, 1) << i << " " << j << " " << k;
          EXPECT_NEAR(s.Density, rho0, 0.01 * rho0) << i << " " << j << " " << k;
          EXPECT_NEAR(s.Hsml, hideal, 0.01 * hideal);
        }
  EXPECT_GT(interior, 100);
}

// Too few particles to reach the desired neighbour number at any smoothing
// length (each adds at most 32/3), and one far from them: smoothing lengths
// stop at the limit, densities stay finite, and the
// loner feels no force and keeps its own sound speed as signal speed.
TEST(SphCellListReference, SparseGasStopsAtTheLimit)
{
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  const double v0[3] = {0, 0, 0};
  std::vector<gas_particle> set;
  for(int i = 0; i < 5; i++)
    {
      double x[3] = {u(rng), u(rng), u(rng)};
      set.push_back(make_gas(x, 1.0, 0.05, v0, 1.0));
    }
  double far[3] = {3.0, 3.0, 3.0};
  set.push_back(make_gas(far, 2.0, 0.05, v0, 1.0));

  const double limit = 2.0;
  cell_list_reference cl(set, FAC);
  density_report r = cl.density(all_of(set), {64, 1, limit});
  EXPECT_EQ(r.at_limit, static_cast<int>(set.size()));
  for(const gas_particle &g : set)
    {
      EXPECT_EQ(g.SphP.Hsml, limit);
      EXPECT_TRUE(std::isfinite(g.SphP.Density) && g.SphP.Density > 0);
    }
  const sph_particle_data &loner = set.back().SphP;
  EXPECT_NEAR(loner.Density, 2.0 * 8 / M_PI / (limit * limit * limit), 1e-12 * loner.Density);
  EXPECT_NEAR(loner.NumNgb, 32.0 / 3, 1e-9);

  cl.hydro_forces(all_of(set), {0.8, 1, 0}, 1.0);
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(loner.HydroAccel[k], 0);
  EXPECT_EQ(loner.MaxSignalVel, loner.Csnd);
  EXPECT_GT(loner.Csnd, 0);
}
}  // namespace
