// The neighbour search of the hydro-force loop on the trees' cycle loop:
// every gas particle closer than the larger of the two smoothing lengths,
// then the pair forces over them added to the target's record.
#ifndef VORTAN_SPH_HYDRA_WALK_H
#define VORTAN_SPH_HYDRA_WALK_H

#include <algorithm>

#include "ngbtree/ngbtree.h"
#include "sph/hydra_kernels.h"
#include "sph/sph_walk.h"

// A partner of the pair forces, in the memory it was found in.
struct ngbdata_hydro
{
  const MyIntPosType *IntPos;
  const sph_particle_data_hydrocore *SphCore;
  double Mass;
  signed char TimeBinHydro;
};

struct hydro_walk_params
{
  integertime Ti_Current;
  double FacIntToCoord;
  double FacCoordToInt;
  sph_kernels::hydro_params Hydro;
};

// Adds HydroAccel, the raw DtEntropy sum and the largest signal speed of
// every target it is run for to the target's gas record; the first two must
// be zero and MaxSignalVel at most the target's sound speed before the first
// work item of a target.
template <typename T>
class hydra_walk
{
 public:
  struct target_state
  {
    int target;
    const MyIntPosType *pos;
    double hsml;
    MyIntPosType search_min[3];
    MyIntPosType search_range;
    int numngb;
  };

  // list: room for maxngbs partners
  hydra_walk(T &tree, const hydro_walk_params &par, ngbdata_hydro *list, int maxngbs = MAX_NGBS)
      : Tree(tree), Par(par), Ngbdat(list), MaxNgbs(maxngbs)
  {
  }

  target_state begin_target(int target)
  {
    target_state s;
    s.target             = target;
    s.pos                = Tree.Tp->P[target].IntPos;
    s.hsml               = Tree.Tp->SphP[target].Hsml;
    const MyIntPosType r = sph_walk::search_radius(s.hsml, Par.FacCoordToInt);
    for(int j = 0; j < 3; j++)
      s.search_min[j] = s.pos[j] - r;
    s.search_range = 2 * r;
    s.numngb       = 0;
    return s;
  }

  void end_target(target_state &s)
  {
    sph_particle_data &sph           = Tree.Tp->SphP[s.target];
    const sph_kernels::hydro_particle self = sph_kernels::make_hydro_particle(sph, Par.Hydro);
    sph_kernels::hydro_sums sums     = sph_kernels::make_hydro_sums(self);
    for(int n = 0; n < s.numngb; n++)
      {
        const ngbdata_hydro &ngb = Ngbdat[n];
        double d[3];
        sph_walk::difference(s.pos, ngb.IntPos, Par.FacIntToCoord, d);
        sph_kernels::hydro_add_neighbour(Par.Hydro, self, sph_kernels::make_hydro_particle(*ngb.SphCore, Par.Hydro), ngb.Mass, d, sums);
      }
    for(int j = 0; j < 3; j++)
      sph.HydroAccel[j] += sums.acc[j];
    sph.DtEntropy += sums.dtentropy;
    sph.MaxSignalVel = std::max<double>(sph.MaxSignalVel, sums.maxsignalvel);
  }

  // A node can hold a partner when its box, widened by the larger of the
  // target's and the node's largest smoothing length, meets the target.
  bool open_node(target_state &s, ngbnode *nop, int no, int shmrank)
  {
    if(nop->level == 0)
      return true;
    nop->drift_node(Par.Ti_Current, Tree.Tp);
    const MyIntPosType r = sph_walk::search_radius(std::max<double>(s.hsml, nop->MaxHsml), Par.FacCoordToInt);
    MyIntPosType search_min[3];
    for(int j = 0; j < 3; j++)
      search_min[j] = s.pos[j] - r;
    return sph_walk::box_overlaps(nop, search_min, 2 * r);
  }

  void particle(target_state &s, particle_data *p, int no, int shmrank)
  {
    if(p->getType() != 0)
      return;
    sph_particle_data *sph = Tree.get_SphPp(no, shmrank);
    if(p->get_Ti_Current() != Par.Ti_Current)
      Tree.Tp->drift_particle(p, sph, Par.Ti_Current);
    add(s, p->IntPos, sph, p->getMass(), p->getTimeBinHydro());
  }

  void tree_point(target_state &, ngbpoint_data *) { FATAL_ERROR("unexpected"); }

  void foreign_point(target_state &s, foreign_sphpoint_data *fp)
  {
    if(fp->Type != 0)
      return;
    add(s, fp->IntPos, &fp->SphCore, fp->Mass, fp->TimeBinHydro);
  }

 private:
  T &Tree;
  const hydro_walk_params Par;
  ngbdata_hydro *Ngbdat;
  const int MaxNgbs;

  void add(target_state &s, const MyIntPosType *x, const sph_particle_data_hydrocore *core, double mass, signed char bin)
  {
    // outside the target's own box only a larger partner can reach
    if(core->Hsml <= s.hsml && !sph_walk::in_search_box(x, s.search_min, s.search_range))
      return;
    double d[3];
    sph_walk::difference(s.pos, x, Par.FacIntToCoord, d);
    double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    double h  = std::max<double>(s.hsml, core->Hsml);
    if(r2 > h * h || r2 == 0)
      return;
    if(s.numngb >= MaxNgbs)
      sph_walk::neighbour_list_full(Tree.Tp->P[s.target], MaxNgbs);
    Ngbdat[s.numngb++] = ngbdata_hydro{x, core, mass, bin};
  }
};

#endif
