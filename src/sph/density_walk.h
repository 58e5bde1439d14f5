// The neighbour search of the density loop: a group of nearby targets
// shares one descent, which collects every gas particle in the box around
// their kernels; each target then sums over those within its own smoothing
// length (sph_walk::group_walk).
#ifndef VORTAN_SPH_DENSITY_WALK_H
#define VORTAN_SPH_DENSITY_WALK_H

#include "ngbtree/ngbtree.h"
#include "sph/density_kernels.h"
#include "sph/sph_walk.h"

// What the density store keeps of a neighbour.
struct density_candidate
{
  double VelPred[3];
  double Mass;
};

// What the density walk reads of a gas particle of its own task, packed so
// that the members of a leaf share cache lines instead of spreading over two
// full records; filled before each pass.
struct density_source
{
  MyIntPosType IntPos[3];
  density_candidate Cand;
  integertime Ti_Current; // when it was packed; a stale one is drifted on first use
  unsigned char Type;
};

struct density_loop : sph_walk::loop_without_group_state
{
  using source    = density_source;
  using candidate = density_candidate;
  using store     = sph_kernels::density_candidates;
  using sums      = sph_kernels::density_sums;

  template <typename partset>
  static void fill(source &s, const partset &Tp, int i)
  {
    const particle_data &p = Tp.P[i];
    for(int j = 0; j < 3; j++)
      {
        s.IntPos[j]       = p.IntPos[j];
        s.Cand.VelPred[j] = Tp.SphP[i].VelPred[j];
      }
    s.Cand.Mass  = p.getMass();
    s.Ti_Current = p.get_Ti_Current();
    s.Type       = p.getType();
  }

  static bool node_may_hold(const sph_walk::group_frame &f, group &, const ngbnode *nop)
  {
    return sph_walk::box_overlaps(nop, f.search_min, f.search_range);
  }
  static bool accepts(const sph_walk::group_frame &f, const source &q)
  {
    return sph_walk::in_search_box(q.IntPos, f.search_min, f.search_range);
  }
  static bool accepts(const sph_walk::group_frame &f, const MyIntPosType *x, const sph_particle_data_hydrocore &)
  {
    return sph_walk::in_search_box(x, f.search_min, f.search_range);
  }
  static candidate candidate_of(double mass, const sph_particle_data_hydrocore &c)
  {
    return {{c.VelPred[0], c.VelPred[1], c.VelPred[2]}, mass};
  }
  static void add(store &st, const double *pos, const candidate &c) { st.add(pos, c.VelPred, c.Mass); }
  static void prepare(store &st) { st.make_boxes(); }

  template <typename partset>
  static sums sum(const partset &Tp, int i, const double *tpos, const store &st, const sums &)
  {
    const sph_particle_data &sph = Tp.SphP[i];
    sums s;
    sph_kernels::density_add_candidates(sph_kernels::make_density_target(sph.Hsml, sph.VelPred), tpos, st, s);
    return s;
  }
};

template <typename T>
using density_walk = sph_walk::group_walk<T, density_loop>;

#endif
