// The neighbour search of the hydro-force loop on the trees' cycle loop: a
// group of nearby targets shares one descent, which collects every gas
// particle that may be closer to one of them than the larger of the two
// smoothing lengths; each target then adds the pair forces over those that
// are to its record.
#ifndef VORTAN_SPH_HYDRA_WALK_H
#define VORTAN_SPH_HYDRA_WALK_H

#include <algorithm>

#include "ngbtree/ngbtree.h"
#include "sph/hydra_kernels.h"
#include "sph/sph_walk.h"

// What the hydro walk reads of a gas particle of its own task, packed (the
// partner fields taken once per pass instead of once per pair) so that the
// members of a leaf share cache lines; filled before each pass.
struct hydro_source
{
  MyIntPosType IntPos[3];
  MyIntPosType Reach; // the smoothing length in integer units
  double Mass;
  sph_kernels::hydro_partner Partner;
  integertime Ti_Current; // when it was packed; a stale one is drifted on first use
  unsigned char Type;
};

template <typename partset>
inline void hydro_source_fill(hydro_source &s, const partset &Tp, int i, const sph_kernels::hydro_params &par)
{
  const particle_data &p = Tp.P[i];
  s.Type                 = p.getType();
  s.Ti_Current           = p.get_Ti_Current();
  for(int j = 0; j < 3; j++)
    s.IntPos[j] = p.IntPos[j];
  s.Mass = p.getMass();
  // stars keep their place in the tree but are never partners
  if(s.Type != 0)
    return;
  const sph_particle_data &sph = Tp.SphP[i];
  s.Reach                      = sph_walk::search_radius(sph.Hsml, Tp.FacCoordToInt);
  s.Partner                    = sph_kernels::make_hydro_partner(sph_kernels::make_hydro_particle(sph, par));
}

struct hydro_walk_params
{
  integertime Ti_Current;
  double FacIntToCoord;
  double FacCoordToInt;
  sph_kernels::hydro_params Hydro;
};

// The work items are groups: group g is targets[groupstart[g],
// groupstart[g + 1]) (sph_walk::make_target_groups). Adds HydroAccel, the
// raw DtEntropy sum and the largest signal speed of every target to the
// target's gas record; the first two must be zero and MaxSignalVel at most
// the target's sound speed before the first work item of its group. When
// the candidate store fills up, the sums over what it holds are added and it
// starts again, so no search is limited by its size.
template <typename T>
class hydra_walk
{
 public:
  struct target_state
  {
    int group;
    sph_walk::group_frame f;
  };


  // sources: this task's gas packed (hydro_source_fill)
  hydra_walk(T &tree, const hydro_walk_params &par, const int *targets, const int *groupstart, hydro_source *sources,
             sph_kernels::hydro_candidates &store)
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

  // A node can hold a partner when its box, widened by the larger of the
  // group's and the node's largest smoothing length, meets the targets' box.
  bool open_node(target_state &s, ngbnode *nop, int no, int shmrank)
  {
    if(nop->level == 0)
      return true;
    nop->drift_node(Par.Ti_Current, Tree.Tp);
    const MyIntPosType r = sph_walk::search_radius(nop->MaxHsml, Par.FacCoordToInt);
    if(r <= s.f.radius)
      return sph_walk::box_overlaps(nop, s.f.search_min, s.f.search_range);
    MyIntPosType search_min[3], search_range[3];
    widened(s, r, search_min, search_range);
    return sph_walk::box_overlaps(nop, search_min, search_range);
  }

  void particle(target_state &s, particle_data *p, int no, int shmrank)
  {
    if(__builtin_expect(shmrank == ShmRank, 1))
      {
        hydro_source &q = Src[no];
        if(q.Type != 0)
          return;
        sph_walk::bring_source_to(Tree, q, p, no, shmrank, Par.Ti_Current,
                                  [&](hydro_source &e) { hydro_source_fill(e, *Tree.Tp, no, Par.Hydro); });
        if(reaches(s, q.IntPos, q.Reach))
          add(s, q.IntPos, q.Mass, q.Partner);
        return;
      }
    // gas of island peers is read in its records
    if(p->getType() != 0)
      return;
    const sph_particle_data *sph = sph_walk::gas_record_at(Tree, p, no, shmrank, Par.Ti_Current);
    if(reaches(s, p->IntPos, sph_walk::search_radius(sph->Hsml, Par.FacCoordToInt)))
      add(s, p->IntPos, p->getMass(), sph_kernels::make_hydro_partner(sph_kernels::make_hydro_particle(*sph, Par.Hydro)));
  }

  void tree_point(target_state &, ngbpoint_data *) { FATAL_ERROR("unexpected"); }

  void foreign_point(target_state &s, foreign_sphpoint_data *fp)
  {
    if(fp->Type != 0)
      return;
    if(reaches(s, fp->IntPos, sph_walk::search_radius(fp->SphCore.Hsml, Par.FacCoordToInt)))
      add(s, fp->IntPos, fp->Mass, sph_kernels::make_hydro_partner(sph_kernels::make_hydro_particle(fp->SphCore, Par.Hydro)));
  }

 private:
  T &Tree;
  const hydro_walk_params Par;
  const int *Targets;
  const int *GroupStart;
  hydro_source *Src;
  const int ShmRank;
  sph_kernels::hydro_candidates &Cand;

  // the targets' box widened by r
  static void widened(const target_state &s, MyIntPosType r, MyIntPosType *search_min, MyIntPosType *search_range)
  {
    for(int j = 0; j < 3; j++)
      {
        search_min[j]   = s.f.lo[j] - r;
        search_range[j] = s.f.range[j] + 2 * r;
      }
  }

  // Whether a particle at x with smoothing length reach (integer units) may
  // be a partner of one of the targets: within the group's largest smoothing
  // length of their box, or within its own.
  static bool reaches(const target_state &s, const MyIntPosType *x, MyIntPosType reach)
  {
    if(sph_walk::in_search_box(x, s.f.search_min, s.f.search_range))
      return true;
    if(reach <= s.f.radius)
      return false;
    MyIntPosType search_min[3], search_range[3];
    widened(s, reach, search_min, search_range);
    return sph_walk::in_search_box(x, search_min, search_range);
  }

  void add(target_state &s, const MyIntPosType *x, double mass, const sph_kernels::hydro_partner &partner)
  {
    if(Cand.full())
      {
        add_sums(s);
        Cand.n = 0;
      }
    double r[3];
    sph_walk::difference(x, s.f.ref, Par.FacIntToCoord, r);
    Cand.add(r, mass, partner);
  }

  void add_sums(const target_state &s)
  {
    if(Cand.n == 0)
      return;
    for(int k = GroupStart[s.group]; k < GroupStart[s.group + 1]; k++)
      {
        const int i                            = Targets[k];
        sph_particle_data &sph                 = Tree.Tp->SphP[i];
        const sph_kernels::hydro_particle self = sph_kernels::make_hydro_particle(sph, Par.Hydro);
        sph_kernels::hydro_sums sums           = sph_kernels::make_hydro_sums(self);
        double tpos[3];
        sph_walk::difference(Tree.Tp->P[i].IntPos, s.f.ref, Par.FacIntToCoord, tpos);
        sph_kernels::hydro_add_candidates(Par.Hydro, self, tpos, Cand, sums);
        for(int j = 0; j < 3; j++)
          sph.HydroAccel[j] += sums.acc[j];
        sph.DtEntropy += sums.dtentropy;
        sph.MaxSignalVel = std::max<double>(sph.MaxSignalVel, sums.maxsignalvel);
      }
  }
};

#endif
