// The search of the tree-based time-step limiter: a group of nearby targets
// shares one descent, which collects every gas particle whose signal could
// reach one of their kernels within its step; each target then takes the
// smallest limit over them (sph_walk::group_walk). Nodes are tested with
// their velocity and sound-speed bounds against the bounds of the group, so
// distant gas is reached only when fast enough.
#ifndef VORTAN_SPH_TIMESTEP_WALK_H
#define VORTAN_SPH_TIMESTEP_WALK_H

#include <algorithm>
#include <cmath>

#include "ngbtree/ngbtree.h"
#include "sph/sph_walk.h"
#include "sph/timestep_kernels.h"

// What the limiter keeps of a gas particle.
struct timestep_candidate
{
  double VelPred[3];
  double Csnd;
};

// What the limiter reads of a gas particle of its own task, packed before
// each pass.
struct timestep_source
{
  MyIntPosType IntPos[3];
  timestep_candidate Cand;
  integertime Ti_Current; // when it was packed; a stale one is drifted on first use
  unsigned char Type;
};

// The step limits of the targets (sums[], in units of the Courant factor)
// must hold their start values before the walk; they only fall.
class timestep_loop
{
 public:
  using source    = timestep_source;
  using candidate = timestep_candidate;
  using store     = sph_kernels::timestep_candidates;
  using sums      = sph_kernels::timestep_sums;

  struct group
  {
    sph_kernels::timestep_group bounds;
    sums *dt; // the group's entries of sums[]
    const int *targets;
    int n;
    const sph_particle_data *SphP;
  };

  timestep_loop(double fac_coord_to_int, double max_box_dist) : FacCoordToInt(fac_coord_to_int), MaxBoxDist(max_box_dist) {}

  template <typename partset>
  static void fill(source &s, const partset &Tp, int i)
  {
    const particle_data &p = Tp.P[i];
    for(int j = 0; j < 3; j++)
      s.IntPos[j] = p.IntPos[j];
    s.Cand       = candidate_of(p.getMass(), Tp.SphP[i]);
    s.Ti_Current = p.get_Ti_Current();
    s.Type       = p.getType();
  }

  template <typename partset>
  group begin_group(const partset &Tp, const int *targets, int first, int end, sums *targetsums) const
  {
    group g{{}, targetsums + first, targets + first, end - first, Tp.SphP};
    bounds_of(g);
    return g;
  }

  // A node may hold a particle that limits a target when it lies within the
  // group's reach of the targets' box; a node fast enough to cross more than
  // MaxBoxDist within a target's step shortens that step first.
  template <typename node_t>
  bool node_may_hold(const sph_walk::group_frame &f, group &g, const node_t *nop) const
  {
    double vmin[3], vmax[3];
    for(int j = 0; j < 3; j++)
      vmin[j] = nop->vmin[j], vmax[j] = nop->vmax[j];
    if(sph_kernels::treetimestep_group_may_shorten(g.bounds, vmin, vmax, nop->MaxCsnd, MaxBoxDist))
      shorten(g, vmin, vmax, nop->MaxCsnd);
    const double reach = sph_kernels::treetimestep_group_reach(g.bounds, vmin, vmax, nop->MaxCsnd);
    if(!(reach >= 0))
      return false;
    const MyIntPosType r = sph_walk::int_offset(FacCoordToInt * reach) + 1;
    MyIntPosType search_min[3], search_range[3];
    for(int j = 0; j < 3; j++)
      {
        search_min[j]   = f.lo[j] - r;
        search_range[j] = f.range[j] + 2 * r;
      }
    return sph_walk::box_overlaps(nop, search_min, search_range);
  }
  static bool accepts(const sph_walk::group_frame &, const source &) { return true; }
  static bool accepts(const sph_walk::group_frame &, const MyIntPosType *, const sph_particle_data_hydrocore &) { return true; }
  static candidate candidate_of(double, const sph_particle_data_hydrocore &c)
  {
    return {{c.VelPred[0], c.VelPred[1], c.VelPred[2]}, std::max<double>(1e-37, c.Csnd)};
  }
  static void add(store &st, const double *pos, const candidate &c) { st.add(pos, c.VelPred, c.Csnd); }
  static void prepare(store &st) { st.make_boxes(); }

  template <typename partset>
  static sums sum(const partset &Tp, int i, const double *tpos, const store &st, const sums &sofar)
  {
    const sph_particle_data &sph = Tp.SphP[i];
    const double vel[3]          = {sph.VelPred[0], sph.VelPred[1], sph.VelPred[2]};
    return sph_kernels::treetimestep_min_over(sph.Hsml, sph.Csnd, vel, sofar.dt, tpos, st);
  }

 private:
  const double FacCoordToInt;
  const double MaxBoxDist;

  // bounds of the group's targets at their present steps (tmax is the
  // largest step that may still matter)
  static void bounds_of(group &g)
  {
    sph_kernels::timestep_group &b = g.bounds;
    b.cmax = b.tmax = 0;
    b.hmin          = HUGE_VAL;
    for(int j = 0; j < 3; j++)
      b.vlo[j] = HUGE_VAL, b.vhi[j] = -HUGE_VAL;
    for(int k = 0; k < g.n; k++)
      {
        const sph_particle_data &sph = g.SphP[g.targets[k]];
        b.cmax                       = std::max<double>(b.cmax, sph.Csnd);
        b.hmin                       = std::min<double>(b.hmin, sph.Hsml);
        b.tmax                       = std::max(b.tmax, g.dt[k].dt);
        for(int j = 0; j < 3; j++)
          b.vlo[j] = std::min<double>(b.vlo[j], sph.VelPred[j]), b.vhi[j] = std::max<double>(b.vhi[j], sph.VelPred[j]);
      }
  }

  // each target's step shortened as its own node test would
  void shorten(group &g, const double *vmin, const double *vmax, double maxcsnd) const
  {
    for(int k = 0; k < g.n; k++)
      {
        const sph_particle_data &sph = g.SphP[g.targets[k]];
        const double vel[3]          = {sph.VelPred[0], sph.VelPred[1], sph.VelPred[2]};
        sph_kernels::treetimestep_node_reach(&g.dt[k].dt, sph.Hsml, sph.Csnd, vel, vmin, vmax, maxcsnd, MaxBoxDist);
      }
    g.bounds.tmax = 0;
    for(int k = 0; k < g.n; k++)
      g.bounds.tmax = std::max(g.bounds.tmax, g.dt[k].dt);
  }
};

template <typename T>
using timestep_walk = sph_walk::group_walk<T, timestep_loop>;

#endif
