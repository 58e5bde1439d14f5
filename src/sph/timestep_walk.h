// The search of the tree-based time-step limiter on the trees' cycle loop:
// every gas particle whose signal could reach the target's kernel within the
// target's present step lowers that step; nodes are tested with their
// velocity and sound-speed bounds, so distant gas is reached only when fast
// enough.
#ifndef VORTAN_SPH_TIMESTEP_WALK_H
#define VORTAN_SPH_TIMESTEP_WALK_H

#include <algorithm>
#include <cmath>

#include "ngbtree/ngbtree.h"
#include "sph/sph_walk.h"
#include "sph/timestep_kernels.h"

struct timestep_walk_params
{
  integertime Ti_Current;
  double FacIntToCoord;
  double FacCoordToInt;
  double MaxBoxDist; // no node test looks further than this
};

// Lowers CurrentMaxTiStep of every target it is run for (in units of the
// Courant factor); the start value must be set before the first work item.
template <typename T>
class timestep_walk
{
 public:
  struct target_state
  {
    int target;
    const MyIntPosType *pos;
    double hsml, csnd;
    const MyFloat *vel;
    double dt;
  };

  timestep_walk(T &tree, const timestep_walk_params &par) : Tree(tree), Par(par) {}

  target_state begin_target(int target)
  {
    const sph_particle_data &sph = Tree.Tp->SphP[target];
    return target_state{target, Tree.Tp->P[target].IntPos, sph.Hsml, sph.Csnd, sph.VelPred, sph.CurrentMaxTiStep};
  }

  void end_target(target_state &s)
  {
    sph_particle_data &sph = Tree.Tp->SphP[s.target];
    if(s.dt < sph.CurrentMaxTiStep)
      sph.CurrentMaxTiStep = s.dt;
  }

  // A node is opened only when one of its particles can limit the target's
  // step (treetimestep_node_reach), which may shorten the step first.
  bool open_node(target_state &s, ngbnode *nop, int no, int shmrank)
  {
    if(nop->level == 0)
      return true;
    nop->drift_node(Par.Ti_Current, Tree.Tp);
    double vel[3], vmin[3], vmax[3];
    for(int j = 0; j < 3; j++)
      vel[j] = s.vel[j], vmin[j] = nop->vmin[j], vmax[j] = nop->vmax[j];
    const double reach = sph_kernels::treetimestep_node_reach(&s.dt, s.hsml, s.csnd, vel, vmin, vmax, nop->MaxCsnd, Par.MaxBoxDist);
    if(!(reach >= 0))
      return false;
    const MySignedIntPosType r = static_cast<MySignedIntPosType>(sph_walk::int_offset(Par.FacCoordToInt * reach)) + 1;
    for(int j = 0; j < 3; j++)
      {
        MySignedIntPosType lo = static_cast<MySignedIntPosType>(nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_min[j]) - s.pos[j]);
        MySignedIntPosType hi = static_cast<MySignedIntPosType>(nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_max[j]) - s.pos[j]);
        if(lo > r || hi < -r)
          return false;
      }
    return true;
  }

  void particle(target_state &s, particle_data *p, int no, int shmrank)
  {
    if(p->getType() != 0)
      return;
    const sph_particle_data *sph = sph_walk::gas_record_at(Tree, p, no, shmrank, Par.Ti_Current);
    add(s, p->IntPos, sph->Csnd, sph->VelPred);
  }

  void tree_point(target_state &, ngbpoint_data *) { FATAL_ERROR("unexpected"); }

  void foreign_point(target_state &s, foreign_sphpoint_data *fp)
  {
    if(fp->Type != 0)
      return;
    add(s, fp->IntPos, fp->SphCore.Csnd, fp->SphCore.VelPred);
  }

 private:
  T &Tree;
  const timestep_walk_params Par;

  void add(target_state &s, const MyIntPosType *x, double csnd, const MyFloat *vel)
  {
    double d[3];
    sph_walk::difference(x, s.pos, Par.FacIntToCoord, d);
    s.dt = sph_kernels::treetimestep_add_particle(s.dt, s.hsml, s.csnd, s.vel, csnd, vel, d);
  }
};

#endif
