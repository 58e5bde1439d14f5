// The SPH sums by brute force: a serial cell-list neighbour search feeding
// the same pair functions as the tree walks. Tests compare the walks with it
// and the benchmarks time the walks next to it.
#ifndef VORTAN_TESTS_SUPPORT_CELL_LIST_REFERENCE_H
#define VORTAN_TESTS_SUPPORT_CELL_LIST_REFERENCE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/dtypes.h"
#include "data/sph_particle_data.h"
#include "sph/density_kernels.h"
#include "sph/hydra_kernels.h"

namespace sph_reference
{
using namespace sph_kernels;

// One gas particle: integer position (coordinate = IntPos * fac, taken as
// signed differences as in the trees), mass and gas record. The density
// reads Hsml, VelPred and EntropyPred and writes Density,
// DhsmlDensityFactor, DivVel, CurlVel, Rot, DtHsml, DtDensity, Pressure,
// Csnd and NumNgb; the hydro force reads the hydro core and writes
// HydroAccel, DtEntropy and MaxSignalVel.
struct gas_particle
{
  MyIntPosType IntPos[3];
  double Mass;
  sph_particle_data SphP;
};

// Integer position of coordinate x in a frame of side len with corner
// `corner`, 2^64 units across the frame; pairs are taken as signed
// differences, so a set must span less than half of the frame.
inline void coord_to_intpos(const double *x, const double *corner, double len, MyIntPosType *ip)
{
  for(int k = 0; k < 3; k++)
    ip[k] = static_cast<MyIntPosType>(std::ldexp((x[k] - corner[k]) / len, 64));
}

// How a density iteration ended.
struct density_report
{
  int passes         = 0;
  int converged      = 0;
  int bracket_closed = 0;
  int at_limit       = 0;
};

class cell_list_reference
{
 public:
  // Bins the particles into cells of at least `cellsize` (0: the median
  // smoothing length). The positions must not change afterwards; velocities
  // and gas records may.
  cell_list_reference(std::vector<gas_particle> &parts, double fac_int_to_coord, double cellsize = 0)
      : P(parts), fac(fac_int_to_coord)
  {
    build(cellsize);
  }

  // One kernel sum per target at its present Hsml, finished.
  void density_pass(const std::vector<int> &targets)
  {
    refresh_velocities();
    for(int i : targets)
      density_one(i);
  }

  // Kernel sums and smoothing-length steps until every target is done.
  density_report density(const std::vector<int> &targets, const hsml_params &par, int maxpasses = 10000)
  {
    std::vector<int> list = targets;
    std::vector<hsml_state> st(P.size());
    for(int i : list)
      st[i] = {P[i].SphP.Hsml, 0, 0};
    density_report rep;
    refresh_velocities();
    while(!list.empty())
      {
        if(rep.passes >= maxpasses)
          throw std::runtime_error("density iteration did not converge in " + std::to_string(maxpasses) + " passes");
        std::vector<int> next;
        for(int i : list)
          {
            density_one(i);
            hsml_step s = hsml_update(par, st[i], P[i].SphP.NumNgb, P[i].SphP.DhsmlDensityFactor, rep.passes);
            switch(s.verdict)
              {
                case HSML_CONVERGED:
                  rep.converged++;
                  break;
                case HSML_BRACKET_CLOSED:
                  rep.bracket_closed++;
                  break;
                case HSML_AT_LIMIT:
                  rep.at_limit++;
                  break;
                case HSML_REPEAT:
                  st[i]          = s.state;
                  P[i].SphP.Hsml = s.state.Hsml;
                  next.push_back(i);
                  break;
                case HSML_NO_BRACKET:
                  throw std::runtime_error("no bracket for particle " + std::to_string(i));
              }
          }
        rep.passes++;
        list.swap(next);
      }
    return rep;
  }

  // Hydrodynamical forces of the targets; every particle's hydro core must be
  // complete. atime2_hubble_a is cf_atime2_hubble_a (1 in Newtonian runs).
  void hydro_forces(const std::vector<int> &targets, const hydro_params &par, double atime2_hubble_a)
  {
    double hmax = 0;
    std::fill(cellhmax.begin(), cellhmax.end(), 0.0);
    for(size_t cell = 0; cell + 1 < start.size(); cell++)
      for(int c = start[cell]; c < start[cell + 1]; c++)
        {
          const gas_particle &g = P[order[c]];
          hyd[c]                = make_hydro_particle(g.SphP, par);
          cellhmax[cell]        = std::max(cellhmax[cell], g.SphP.Hsml);
          hmax                  = std::max(hmax, g.SphP.Hsml);
        }
    for(int i : targets)
      {
        gas_particle &g     = P[i];
        hydro_particle self = make_hydro_particle(g.SphP, par);
        hydro_sums s        = make_hydro_sums(self);
        for_each_pair_partner(g.IntPos, g.SphP.Hsml, hmax, [&](int c) {
          double d[3];
          diff(g.IntPos, pos[c].data(), d);
          hydro_add_neighbour(par, self, hyd[c], mass[c], d, s);
        });
        for(int k = 0; k < 3; k++)
          g.SphP.HydroAccel[k] = s.acc[k];
        g.SphP.DtEntropy    = hydro_entropy_rate(s.dtentropy, g.SphP.Density, atime2_hubble_a);
        g.SphP.MaxSignalVel = s.maxsignalvel;
      }
  }

  // Candidates for the neighbours within `radius` of particle position x of
  // the set: every particle of the cells that the cube of half-side `radius`
  // touches, by cell order index.
  template <typename F>
  void for_each_near(const MyIntPosType *x, double radius, F &&f) const
  {
    int lo[3], hi[3];
    for(int k = 0; k < 3; k++)
      {
        double c = static_cast<double>(x[k] - origin[k]) * fac * cellinv;
        double a = std::floor(c - radius * cellinv), b = std::floor(c + radius * cellinv);
        lo[k]    = a < 0 ? 0 : (a > dims[k] - 1 ? dims[k] : static_cast<int>(a));
        hi[k]    = b > dims[k] - 1 ? dims[k] - 1 : (b < 0 ? -1 : static_cast<int>(b));
        if(lo[k] > hi[k])
          return;
      }
    for(int iz = lo[2]; iz <= hi[2]; iz++)
      for(int iy = lo[1]; iy <= hi[1]; iy++)
        {
          int row = (iz * dims[1] + iy) * dims[0];
          for(int c = start[row + lo[0]], e = start[row + hi[0] + 1]; c < e; c++)
            f(c);
        }
  }

  // Candidates for the hydro partners of particle position x of the set with
  // smoothing length h: the cells that lie within max(h, the largest
  // smoothing length in the cell) of x, up to hmax, the largest of all.
  template <typename F>
  void for_each_pair_partner(const MyIntPosType *x, double h, double hmax, F &&f) const
  {
    double radius = std::max(h, hmax) * (1 + 1e-9);
    double c[3];
    int lo[3], hi[3];
    for(int k = 0; k < 3; k++)
      {
        c[k]     = static_cast<double>(x[k] - origin[k]) * fac * cellinv;
        double a = std::floor(c[k] - radius * cellinv), b = std::floor(c[k] + radius * cellinv);
        lo[k]    = a < 0 ? 0 : (a > dims[k] - 1 ? dims[k] : static_cast<int>(a));
        hi[k]    = b > dims[k] - 1 ? dims[k] - 1 : (b < 0 ? -1 : static_cast<int>(b));
        if(lo[k] > hi[k])
          return;
      }
    // distances in cell units from x to the cell's box along one axis
    auto gap = [](double x, int i) { return x < i ? i - x : (x > i + 1 ? x - (i + 1) : 0.0); };
    const double slack = 1 + 1e-9;
    for(int iz = lo[2]; iz <= hi[2]; iz++)
      for(int iy = lo[1]; iy <= hi[1]; iy++)
        {
          double gz = gap(c[2], iz), gy = gap(c[1], iy);
          int row   = (iz * dims[1] + iy) * dims[0];
          for(int ix = lo[0]; ix <= hi[0]; ix++)
            {
              double gx    = gap(c[0], ix);
              double reach = std::max(h, cellhmax[row + ix]) * cellinv * slack;
              if(gx * gx + gy * gy + gz * gz > reach * reach)
                continue;
              for(int p = start[row + ix], e = start[row + ix + 1]; p < e; p++)
                f(p);
            }
        }
  }

  int particle_of_cell_index(int c) const { return order[c]; }

  // All particles, cell by cell: the target order that keeps neighbouring
  // cells in the cache.
  const std::vector<int> &cell_order() const { return order; }

 private:
  std::vector<gas_particle> &P;
  double fac;
  MyIntPosType origin[3];
  double cellinv;
  int dims[3];
  std::vector<int> start, order;  // cell c holds order[start[c]] .. order[start[c + 1] - 1]
  std::vector<std::array<MyIntPosType, 3>> pos;
  std::vector<std::array<double, 3>> vel;
  std::vector<double> mass;
  std::vector<hydro_particle> hyd;
  std::vector<double> cellhmax;

  void diff(const MyIntPosType *a, const MyIntPosType *b, double *d) const
  {
    for(int k = 0; k < 3; k++)
      d[k] = static_cast<double>(static_cast<MySignedIntPosType>(a[k] - b[k])) * fac;
  }

  void density_one(int i)
  {
    gas_particle &g  = P[i];
    density_target t = make_density_target(g.SphP.Hsml, g.SphP.VelPred);
    density_sums s   = {};
    for_each_near(g.IntPos, t.k.h, [&](int c) {
      double d[3];
      diff(g.IntPos, pos[c].data(), d);
      double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if(r2 <= t.k.h2)
        density_add_neighbour(t, mass[c], vel[c].data(), d, r2, s);
    });
    density_finish(s, g.SphP.Hsml, g.Mass, g.SphP.EntropyPred, g.SphP);
  }

  void refresh_velocities()
  {
    for(size_t c = 0; c < P.size(); c++)
      for(int k = 0; k < 3; k++)
        vel[c][k] = P[order[c]].SphP.VelPred[k];
  }

  void build(double cellsize)
  {
    int n = static_cast<int>(P.size());
    if(n == 0)
      throw std::runtime_error("no particles");
    if(!(cellsize > 0))
      {
        std::vector<double> h(n);
        for(int i = 0; i < n; i++)
          h[i] = P[i].SphP.Hsml;
        std::nth_element(h.begin(), h.begin() + n / 2, h.end());
        cellsize = h[n / 2];
      }
    if(!(cellsize > 0))
      throw std::runtime_error("cell size not positive");

    double extent[3];
    for(int k = 0; k < 3; k++)
      {
        MyIntPosType lo = P[0].IntPos[k], hi = P[0].IntPos[k];
        for(int i = 1; i < n; i++)
          {
            lo = std::min(lo, P[i].IntPos[k]);
            hi = std::max(hi, P[i].IntPos[k]);
          }
        origin[k] = lo;
        extent[k] = static_cast<double>(hi - lo) * fac;
      }
    // Few enough cells that empty ones do not dominate a clustered set.
    long long maxcells = std::max<long long>(8, 2LL * n);
    while(true)
      {
        long long total = 1;
        for(int k = 0; k < 3; k++)
          {
            dims[k] = static_cast<int>(std::min(extent[k] / cellsize, 1e6)) + 1;
            total *= dims[k];
          }
        if(total <= maxcells)
          break;
        cellsize *= 1.26;
      }
    cellinv = 1 / cellsize;

    std::vector<int> cell(n);
    start.assign(static_cast<size_t>(dims[0]) * dims[1] * dims[2] + 1, 0);
    for(int i = 0; i < n; i++)
      {
        int ix[3];
        for(int k = 0; k < 3; k++)
          {
            double c = static_cast<double>(P[i].IntPos[k] - origin[k]) * fac * cellinv;
            ix[k]    = std::min(dims[k] - 1, std::max(0, static_cast<int>(c)));
          }
        cell[i] = (ix[2] * dims[1] + ix[1]) * dims[0] + ix[0];
        start[cell[i] + 1]++;
      }
    for(size_t c = 1; c < start.size(); c++)
      start[c] += start[c - 1];
    order.resize(n);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for(int i = 0; i < n; i++)
      order[fill[cell[i]]++] = i;

    pos.resize(n);
    vel.resize(n);
    mass.resize(n);
    hyd.resize(n);
    cellhmax.resize(start.size() - 1);
    for(int c = 0; c < n; c++)
      {
        const gas_particle &g = P[order[c]];
        for(int k = 0; k < 3; k++)
          pos[c][k] = g.IntPos[k];
        mass[c] = g.Mass;
      }
  }
};
}  // namespace sph_reference

#endif
