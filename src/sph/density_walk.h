// The neighbour search of the density loop on the trees' cycle loop: a
// group of nearby targets shares one descent, which collects every gas
// particle in the box around their kernels; each target then adds the kernel
// sums over those within its own smoothing length to its record.
#ifndef VORTAN_SPH_DENSITY_WALK_H
#define VORTAN_SPH_DENSITY_WALK_H

#include "ngbtree/ngbtree.h"
#include "sph/density_kernels.h"
#include "sph/sph_walk.h"

// What the density walk reads of a gas particle of its own task, packed so
// that the members of a leaf share cache lines instead of spreading over two
// full records; filled before each pass.
struct density_source
{
  MyIntPosType IntPos[3];
  MyFloat VelPred[3];
  double Mass;
  integertime Ti_Current; // when it was packed; a stale one is drifted on first use
  unsigned char Type;
};

template <typename partset>
inline void density_source_fill(density_source &s, const partset &Tp, int i)
{
  const particle_data &p = Tp.P[i];
  for(int j = 0; j < 3; j++)
    {
      s.IntPos[j]  = p.IntPos[j];
      s.VelPred[j] = Tp.SphP[i].VelPred[j];
    }
  s.Mass       = p.getMass();
  s.Ti_Current = p.get_Ti_Current();
  s.Type       = p.getType();
}

struct density_walk_params
{
  integertime Ti_Current; // neighbours and nodes are drifted to it
  double FacIntToCoord;
  double FacCoordToInt;
};

// The work items are groups: group g is targets[groupstart[g],
// groupstart[g + 1]) (sph_walk::make_target_groups). Adds the raw kernel
// sums (Density, DhsmlDensityFactor, DivVel, Rot) of every target to the
// target's gas record; they must be zero before the first work item of its
// group. When the candidate store fills up, the sums over what it holds are
// added and it starts again, so no search is limited by its size.
template <typename T>
class density_walk
{
 public:
  struct target_state
  {
    int group;
    sph_walk::group_frame f;
  };


  // sources: this task's gas packed (density_source_fill)
  density_walk(T &tree, const density_walk_params &par, const int *targets, const int *groupstart, density_source *sources,
               sph_kernels::density_candidates &store)
      : Tree(tree),
        Par(par),
        Targets(targets),
        GroupStart(groupstart),
        Src(sources),
        ShmRank(tree.TreeSharedMem_ThisTask),
        Cand(store)
  {
  }

  target_state begin_target(int group)
  {
    target_state s{group, sph_walk::frame_of_group(*Tree.Tp, Targets, GroupStart[group], GroupStart[group + 1])};
    Cand.n = 0;
    return s;
  }

  void end_target(target_state &s) { add_sums(s); }

  bool open_node(target_state &s, ngbnode *nop, int no, int shmrank)
  {
    if(nop->level == 0)
      return true;
    nop->drift_node(Par.Ti_Current, Tree.Tp);
    return sph_walk::box_overlaps(nop, s.f.search_min, s.f.search_range);
  }

  void particle(target_state &s, particle_data *p, int no, int shmrank)
  {
    if(__builtin_expect(shmrank == ShmRank, 1))
      {
        density_source &q = Src[no];
        if(q.Type != 0)
          return;
        sph_walk::bring_source_to(Tree, q, p, no, shmrank, Par.Ti_Current,
                                  [&](density_source &e) { density_source_fill(e, *Tree.Tp, no); });
        if(sph_walk::in_search_box(q.IntPos, s.f.search_min, s.f.search_range))
          add(s, q.IntPos, q.VelPred, q.Mass);
        return;
      }
    // gas of island peers is read in its records
    if(p->getType() != 0)
      return;
    const sph_particle_data *sph = sph_walk::gas_record_at(Tree, p, no, shmrank, Par.Ti_Current);
    if(!sph_walk::in_search_box(p->IntPos, s.f.search_min, s.f.search_range))
      return;
    add(s, p->IntPos, sph->VelPred, p->getMass());
  }

  void tree_point(target_state &, ngbpoint_data *) { FATAL_ERROR("unexpected"); }

  void foreign_point(target_state &s, foreign_sphpoint_data *fp)
  {
    if(fp->Type != 0)
      return;
    if(!sph_walk::in_search_box(fp->IntPos, s.f.search_min, s.f.search_range))
      return;
    add(s, fp->IntPos, fp->SphCore.VelPred, fp->Mass);
  }

 private:
  T &Tree;
  const density_walk_params Par;
  const int *Targets;
  const int *GroupStart;
  density_source *Src;
  const int ShmRank;
  sph_kernels::density_candidates &Cand;

  void add(target_state &s, const MyIntPosType *x, const MyFloat *vel, double mass)
  {
    if(Cand.full())
      {
        add_sums(s);
        Cand.n = 0;
      }
    double r[3];
    sph_walk::difference(x, s.f.ref, Par.FacIntToCoord, r);
    Cand.add(r, vel, mass);
  }

  void add_sums(const target_state &s)
  {
    if(Cand.n == 0)
      return;
    Cand.make_boxes();
    for(int k = GroupStart[s.group]; k < GroupStart[s.group + 1]; k++)
      {
        const int i                    = Targets[k];
        sph_particle_data &sph         = Tree.Tp->SphP[i];
        sph_kernels::density_target dt = sph_kernels::make_density_target(sph.Hsml, sph.VelPred);
        sph_kernels::density_sums sums = {};
        double tpos[3];
        sph_walk::difference(Tree.Tp->P[i].IntPos, s.f.ref, Par.FacIntToCoord, tpos);
        sph_kernels::density_add_candidates(dt, tpos, Cand, sums);
        sph.Density += sums.Density;
        sph.DhsmlDensityFactor += sums.DhsmlDensityFactor;
        sph.DivVel += sums.DivVel;
        for(int j = 0; j < 3; j++)
          sph.Rot[j] += sums.Rot[j];
      }
  }
};

#endif
