// The neighbour search of the hydro-force loop: a group of nearby targets
// shares one descent, which collects every gas particle that may be closer to
// one of them than the larger of the two smoothing lengths; each target then
// sums the pair forces over those that are (sph_walk::group_walk).
#ifndef VORTAN_SPH_HYDRA_WALK_H
#define VORTAN_SPH_HYDRA_WALK_H

#include "ngbtree/ngbtree.h"
#include "sph/hydra_kernels.h"
#include "sph/sph_walk.h"

// What the hydro store keeps of a partner.
struct hydro_candidate
{
  double Mass;
  sph_kernels::hydro_partner Partner;
};

// What the hydro walk reads of a gas particle of its own task, packed (the
// partner fields taken once per pass instead of once per pair) so that the
// members of a leaf share cache lines; filled before each pass.
struct hydro_source
{
  MyIntPosType IntPos[3];
  MyIntPosType Reach; // the smoothing length in integer units
  hydro_candidate Cand;
  integertime Ti_Current; // when it was packed; a stale one is drifted on first use
  unsigned char Type;
};

class hydro_loop : public sph_walk::loop_without_group_state
{
 public:
  using source    = hydro_source;
  using candidate = hydro_candidate;
  using store     = sph_kernels::hydro_candidates;
  using sums      = sph_kernels::hydro_sums;

  hydro_loop(const sph_kernels::hydro_params &par, double fac_coord_to_int) : Par(par), FacCoordToInt(fac_coord_to_int) {}

  template <typename partset>
  void fill(source &s, const partset &Tp, int i) const
  {
    const particle_data &p = Tp.P[i];
    s.Type                 = p.getType();
    s.Ti_Current           = p.get_Ti_Current();
    for(int j = 0; j < 3; j++)
      s.IntPos[j] = p.IntPos[j];
    // stars keep their place in the tree but are never partners
    if(s.Type != 0)
      return;
    s.Reach = sph_walk::search_radius(Tp.SphP[i].Hsml, FacCoordToInt);
    s.Cand  = candidate_of(p.getMass(), Tp.SphP[i]);
  }

  // A node can hold a partner when its box, widened by the larger of the
  // group's and the node's largest smoothing length, meets the targets' box.
  bool node_may_hold(const sph_walk::group_frame &f, group &, const ngbnode *nop) const
  {
    const MyIntPosType r = sph_walk::search_radius(nop->MaxHsml, FacCoordToInt);
    if(r <= f.radius)
      return sph_walk::box_overlaps(nop, f.search_min, f.search_range);
    MyIntPosType search_min[3], search_range[3];
    widened(f, r, search_min, search_range);
    return sph_walk::box_overlaps(nop, search_min, search_range);
  }
  const sph_kernels::hydro_params &params() const { return Par; }

  bool accepts(const sph_walk::group_frame &f, const source &q) const { return reaches(f, q.IntPos, q.Reach); }
  bool accepts(const sph_walk::group_frame &f, const MyIntPosType *x, const sph_particle_data_hydrocore &c) const
  {
    return reaches(f, x, sph_walk::search_radius(c.Hsml, FacCoordToInt));
  }
  candidate candidate_of(double mass, const sph_particle_data_hydrocore &c) const
  {
    return {mass, sph_kernels::make_hydro_partner(sph_kernels::make_hydro_particle(c, Par))};
  }
  static void add(store &st, const double *pos, const candidate &c) { st.add(pos, c.Mass, c.Partner); }
  static void prepare(store &) {}

  template <typename partset>
  sums sum(const partset &Tp, int i, const double *tpos, const store &st, const sums &) const
  {
    sums s;
    sph_kernels::hydro_add_candidates(Par, sph_kernels::make_hydro_particle(Tp.SphP[i], Par), tpos, st, s);
    return s;
  }

 private:
  const sph_kernels::hydro_params Par;
  const double FacCoordToInt;

  // the targets' box widened by r
  static void widened(const sph_walk::group_frame &f, MyIntPosType r, MyIntPosType *search_min, MyIntPosType *search_range)
  {
    for(int j = 0; j < 3; j++)
      {
        search_min[j]   = f.lo[j] - r;
        search_range[j] = f.range[j] + 2 * r;
      }
  }

  // Whether a particle at x with smoothing length reach (integer units) may
  // be a partner of one of the targets: within the group's largest smoothing
  // length of their box, or within its own.
  static bool reaches(const sph_walk::group_frame &f, const MyIntPosType *x, MyIntPosType reach)
  {
    if(sph_walk::in_search_box(x, f.search_min, f.search_range))
      return true;
    if(reach <= f.radius)
      return false;
    MyIntPosType search_min[3], search_range[3];
    widened(f, reach, search_min, search_range);
    return sph_walk::in_search_box(x, search_min, search_range);
  }
};

template <typename T>
using hydra_walk = sph_walk::group_walk<T, hydro_loop>;

#endif
