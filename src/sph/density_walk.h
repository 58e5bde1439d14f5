// The neighbour search of the density loop on the trees' cycle loop: every
// gas particle within the target's smoothing length, then the kernel sums
// over them added to the target's record.
#ifndef VORTAN_SPH_DENSITY_WALK_H
#define VORTAN_SPH_DENSITY_WALK_H

#include "ngbtree/ngbtree.h"
#include "sph/density_kernels.h"
#include "sph/sph_walk.h"

// A neighbour of the density sum, in the memory it was found in.
struct ngbdata_density
{
  const MyIntPosType *IntPos;
  const MyFloat *VelPred;
  double Mass;
};

struct density_walk_params
{
  integertime Ti_Current; // neighbours and nodes are drifted to it
  double FacIntToCoord;
};

// Adds the raw kernel sums (Density, DhsmlDensityFactor, DivVel, Rot) of
// every target it is run for to the target's gas record; they must be zero
// before the first work item of a target.
template <typename T>
class density_walk
{
 public:
  struct target_state
  {
    int target;
    const MyIntPosType *pos;
    MyIntPosType search_min[3];
    MyIntPosType search_range; // 2 x the smoothing length in integer units
    double hsml2;
    int numngb;
  };

  // list: room for maxngbs neighbours
  density_walk(T &tree, const density_walk_params &par, ngbdata_density *list, int maxngbs = MAX_NGBS)
      : Tree(tree), Par(par), Ngbdat(list), MaxNgbs(maxngbs)
  {
  }

  target_state begin_target(int target)
  {
    target_state s;
    s.target             = target;
    s.pos                = Tree.Tp->P[target].IntPos;
    const double hsml    = Tree.Tp->SphP[target].Hsml;
    const MyIntPosType r = sph_walk::search_radius(hsml, Tree.Tp->FacCoordToInt);
    for(int j = 0; j < 3; j++)
      s.search_min[j] = s.pos[j] - r;
    s.search_range = 2 * r;
    s.hsml2        = hsml * hsml;
    s.numngb       = 0;
    return s;
  }

  void end_target(target_state &s)
  {
    sph_particle_data &sph         = Tree.Tp->SphP[s.target];
    sph_kernels::density_target dt = sph_kernels::make_density_target(sph.Hsml, sph.VelPred);
    sph_kernels::density_sums sums  = {};
    for(int n = 0; n < s.numngb; n++)
      {
        const ngbdata_density &ngb = Ngbdat[n];
        double d[3];
        sph_walk::difference(s.pos, ngb.IntPos, Par.FacIntToCoord, d);
        sph_kernels::density_add_neighbour(dt, ngb.Mass, ngb.VelPred, d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2], sums);
      }
    sph.Density += sums.Density;
    sph.DhsmlDensityFactor += sums.DhsmlDensityFactor;
    sph.DivVel += sums.DivVel;
    for(int j = 0; j < 3; j++)
      sph.Rot[j] += sums.Rot[j];
  }

  bool open_node(target_state &s, ngbnode *nop, int no, int shmrank)
  {
    if(nop->level == 0)
      return true;
    nop->drift_node(Par.Ti_Current, Tree.Tp);
    return sph_walk::box_overlaps(nop, s.search_min, s.search_range);
  }

  void particle(target_state &s, particle_data *p, int no, int shmrank)
  {
    if(p->getType() != 0)
      return;
    sph_particle_data *sph = Tree.get_SphPp(no, shmrank);
    if(p->get_Ti_Current() != Par.Ti_Current)
      Tree.Tp->drift_particle(p, sph, Par.Ti_Current);
    add(s, p->IntPos, sph->VelPred, p->getMass());
  }

  void tree_point(target_state &, ngbpoint_data *) { FATAL_ERROR("unexpected"); }

  void foreign_point(target_state &s, foreign_sphpoint_data *fp)
  {
    if(fp->Type != 0)
      return;
    add(s, fp->IntPos, fp->SphCore.VelPred, fp->Mass);
  }

 private:
  T &Tree;
  const density_walk_params Par;
  ngbdata_density *Ngbdat;
  const int MaxNgbs;

  void add(target_state &s, const MyIntPosType *x, const MyFloat *vel, double mass)
  {
    if(!sph_walk::in_search_box(x, s.search_min, s.search_range))
      return;
    double d[3];
    sph_walk::difference(s.pos, x, Par.FacIntToCoord, d);
    if(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > s.hsml2)
      return;
    if(s.numngb >= MaxNgbs)
      sph_walk::neighbour_list_full(Tree.Tp->P[s.target], MaxNgbs);
    Ngbdat[s.numngb++] = ngbdata_density{x, vel, mass};
  }
};

#endif
