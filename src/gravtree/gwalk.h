#ifndef VORTAN_GRAVTREE_GWALK_H
#define VORTAN_GRAVTREE_GWALK_H

// The gravity walk: for each active target, the softened attraction of the
// whole distributed tree, without the gravitational constant. Nodes that
// pass the opening test act through their monopole and quadrupole, single
// particles and points through the pair kernel (gwalk_kernels.h). The
// traversal itself, deferral and fetches included, is the trees' cycle loop;
// what is here is what happens at a node and at a particle.
//
// A target walked in several work items accumulates into its own record:
// a local particle into its GravAccel and GravCost, an imported point into
// its slot of ResultsActiveImported, which gravity_exchange_forces() hands
// back to the particle's home task.

#include <climits>

#include "data/simparticles.h"
#include "gravtree/gravtree.h"
#include "gravtree/gwalk_kernels.h"

// Tag of the results of imported points on their way home (the domain's
// communicator).
#define GRAVITY_TAG_RESULTS 45

// GravCost is an int of the cost model; a target with more interactions
// than it holds keeps the largest value instead of wrapping to a negative one.
inline int gwalk_add_cost(int cost, long long n)
{
  const long long s = static_cast<long long>(cost) + n;
  return s > INT_MAX ? INT_MAX : s < 0 ? 0 : static_cast<int>(s);
}

class gwalk : public gravtree<simparticles>
{
 public:
  // of the last walk on this task
  long long interactioncountPP = 0, interactioncountPN = 0;
  int Cycles = 0; // largest cycle count of all tasks

  // ErrTolTheta^2, ErrTolThetaMax^2, ErrTolForceAcc of the last walk
  double theta2 = 0, thetamax2 = 0, errTolForceAcc = 0;

  // The whole walk for the active particles of the gravity list (bins up to
  // timebin) and the active imported points; collective. Adds to their
  // GravAccel, and to GravCost when MeasureCostFlag is set.
  void gravity_tree(int timebin);

  // The results of the imported points to their home tasks, added there.
  void gravity_exchange_forces();

  // Fatal for a particle whose softening class has no softening.
  static void refuse_zero_softening(const particle_data &p);

  // What the walk reads of a local particle as a source, packed so that the
  // members of a leaf share cache lines instead of spreading over their full
  // records; filled before each walk for the particles of this task.
  struct source
  {
    MyIntPosType IntPos[3];
    double Mass;
    double h; // ForceSoftening of its class
  };
  source *Sources = nullptr;

  // The target of a descent and what it has gathered in this work item.
  struct pinfo
  {
    gwalk_target t;
    double acc[3];
    long long pp, pn; // particle and node interactions
    double *acc_out;  // three doubles of the target's record
    int *GravCost;
  };

  // The walk class of the cycle loop (tree.h). par is fixed for the walk.
  struct interaction
  {
    typedef pinfo target_state;

    gwalk &T;
    const gwalk_params par;
    const bool MeasureCost;
    const source *const Src; // this task's particles
    const int ShmRank;       // island rank of this task
    long long PP = 0, PN = 0;

    interaction(gwalk &tree, const gwalk_params &p)
        : T(tree), par(p), MeasureCost(tree.MeasureCostFlag != 0), Src(tree.Sources), ShmRank(tree.TreeSharedMem_ThisTask)
    {
    }

    pinfo begin_target(int target)
    {
      pinfo s;
      if(target < T.MaxPart)
        {
          particle_data &p = T.Tp->P[target];
          s.t              = gwalk_target{p.IntPos, p.OldAcc, par.ForceSoftening[p.getSofteningClass()]};
          s.acc_out        = p.GravAccel.da;
          s.GravCost       = &p.GravCost;
        }
      else
        {
          const int k                           = target - T.ImportedNodeOffset;
          const gravpoint_data &pt              = T.Points[k];
          resultsactiveimported_data &r         = T.ResultsActiveImported[T.ResultIndexList[k]];
          s.t                                   = gwalk_target{pt.IntPos, pt.OldAcc, par.ForceSoftening[pt.SofteningClass]};
          s.acc_out                             = r.GravAccel.da;
          s.GravCost                            = &r.GravCost;
        }
      s.acc[0] = s.acc[1] = s.acc[2] = 0;
      s.pp = s.pn = 0;
      return s;
    }

    void end_target(pinfo &s)
    {
      for(int k = 0; k < 3; k++)
        s.acc_out[k] += s.acc[k];
      if(MeasureCost)
        *s.GravCost = gwalk_add_cost(*s.GravCost, s.pp + s.pn);
      PP += s.pp;
      PN += s.pn;
    }

    // true: open; false: the node's multipoles have been added
    bool open_node(pinfo &s, gravnode *nop, int, int)
    {
      const gwalk_node n{nop->center, nop->s, nop->Q2Tensor.da, nop->mass, nop->level, nop->maxsofttype, nop->minsofttype};
      if(gwalk_node_open_or_interact(par, s.t, n, s.acc))
        return true;
      s.pn++;
      return false;
    }

    void pair(pinfo &s, const MyIntPosType *x, double m, int softclass)
    {
      gwalk_pair_acc(s.t.intpos, s.t.h_i, x, m, par.ForceSoftening[softclass], par.FacIntToCoord, s.acc);
      s.pp++;
    }
    void particle(pinfo &s, particle_data *p, int no, int shmrank)
    {
      // particles of island peers are read in their records
      if(__builtin_expect(shmrank == ShmRank, 1))
        {
          const source &q = Src[no];
          gwalk_pair_acc(s.t.intpos, s.t.h_i, q.IntPos, q.Mass, q.h, par.FacIntToCoord, s.acc);
          s.pp++;
        }
      else
        pair(s, p->IntPos, p->getMass(), p->getSofteningClass());
    }
    void tree_point(pinfo &s, gravpoint_data *p) { pair(s, p->IntPos, p->Mass, p->SofteningClass); }
    void foreign_point(pinfo &s, foreign_gravpoint_data *p) { pair(s, p->IntPos, p->Mass, p->SofteningClass); }
  };

 private:
  void gravity_timing_report(int timebin);
};

#endif
