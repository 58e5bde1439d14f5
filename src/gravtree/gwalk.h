#ifndef VORTAN_GRAVTREE_GWALK_H
#define VORTAN_GRAVTREE_GWALK_H

// The gravity walk: for each active target, the softened attraction of the
// whole distributed tree, without the gravitational constant. Nodes that
// pass the opening test act through their monopole and quadrupole, single
// particles and points through the pair kernel (gwalk_kernels.h). The
// traversal itself, deferral and fetches included, is the trees' cycle loop;
// what is here is what happens at a node and at a particle.
//
// Nearby targets share one descent: a node is kept when it would be kept for
// every target of the group, and goes onto the group's node list, particles
// onto its particle list; each target then sums the lists in vector loops.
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
    double h;    // ForceSoftening of its class
    double hinv; // 1/h
  };
  source *Sources = nullptr;

  // Groups of targets that share one descent: the targets (particle index,
  // or ImportedNodeOffset + k for imported point k) of group g are
  // GroupTargets[GroupStart[g], GroupStart[g + 1]). A group holds the active
  // targets of one node of at most GroupMaxTargets particles and points; the
  // same scene gives the same groups on every task layout.
  static constexpr int GROUP_MAX_TARGETS     = 128; // room of the scratch
  static constexpr int GROUP_DEFAULT_TARGETS = 128;
  int GroupMaxTargets = GROUP_DEFAULT_TARGETS; // 1: every target walks alone
  int *GroupTargets = nullptr, *GroupStart = nullptr;
  int NumGroups = 0; // also of the last walk

  // The interaction lists of the group being walked and what its targets
  // have gathered in this work item.
  static constexpr int LIST_PARTICLES = 2048, LIST_NODES = 1024;
  // Sources within the softening of some target of the group, and the rest
  // (Newtonian for every target), apart; the rest in single precision when
  // FloatKernels is set.
  struct group_scratch
  {
    gwalk_particle_list plist, pfar;
    gwalk_node_list nlist, nfar;
    gwalk_float_particle_list pfar_f;
    gwalk_float_node_list nfar_f;
    double tpos[GROUP_MAX_TARGETS][3]; // offsets from the reference point, integer units
    float tposf[GROUP_MAX_TARGETS][3]; // the same in physical units
    double acc[GROUP_MAX_TARGETS][3];
    double h_i[GROUP_MAX_TARGETS], hinv_i[GROUP_MAX_TARGETS];
    long long pp[GROUP_MAX_TARGETS], pn[GROUP_MAX_TARGETS];
    double *acc_out[GROUP_MAX_TARGETS]; // three doubles of the target's record
    int *GravCost[GROUP_MAX_TARGETS];
  };
  group_scratch *Scratch = nullptr;

  // Newtonian sources summed in single precision (twice the vector lanes);
  // off: every sum in double, each term then the scalar kernel's exactly.
  // Off by default: a resumed run on several islands does not yet repeat the
  // uninterrupted run's bits with it.
  bool FloatKernels = false;

  // The group of a descent: its targets' box (lo + [0, range] per axis,
  // wrapping), the reference point of the lists, and the smallest previous
  // acceleration and softening among them, which make every opening test
  // at least as strict as that of each target; beyond the largest softening
  // (and the source's) from the box, every target sees a source Newtonian.
  struct group_frame
  {
    MyIntPosType lo[3], range[3], ref[3];
    double aold_min, h_min, h_max;
    int n;
  };

  // The walk class of the cycle loop (tree.h); its targets are groups. par
  // is fixed for the walk. Single: the Newtonian lists in single precision.
  template <bool Single>
  struct interaction
  {
    typedef group_frame target_state;

    gwalk &T;
    const gwalk_params par;
    const bool MeasureCost;
    const source *const Src; // this task's particles
    const int ShmRank;       // island rank of this task
    group_scratch &G;
    double SofteningInv[NSOFTCLASSES + 2];
    long long PP = 0, PN = 0;

    interaction(gwalk &tree, const gwalk_params &p)
        : T(tree), par(p), MeasureCost(tree.MeasureCostFlag != 0), Src(tree.Sources), ShmRank(tree.TreeSharedMem_ThisTask), G(*tree.Scratch)
    {
      for(int k = 0; k < NSOFTCLASSES + 2; k++)
        SofteningInv[k] = 1.0 / par.ForceSoftening[k];
    }

    group_frame begin_target(int group)
    {
      group_frame f;
      const int first = T.GroupStart[group];
      f.n             = T.GroupStart[group + 1] - first;
      for(int t = 0; t < f.n; t++)
        {
          const int target = T.GroupTargets[first + t];
          const MyIntPosType *x;
          double aold;
          if(target < T.MaxPart)
            {
              particle_data &p = T.Tp->P[target];
              x                = p.IntPos;
              aold             = p.OldAcc;
              G.h_i[t]         = par.ForceSoftening[p.getSofteningClass()];
              G.acc_out[t]     = p.GravAccel.da;
              G.GravCost[t]    = &p.GravCost;
            }
          else
            {
              const int k                   = target - T.ImportedNodeOffset;
              const gravpoint_data &pt      = T.Points[k];
              resultsactiveimported_data &r = T.ResultsActiveImported[T.ResultIndexList[k]];
              x                             = pt.IntPos;
              aold                          = pt.OldAcc;
              G.h_i[t]                      = par.ForceSoftening[pt.SofteningClass];
              G.acc_out[t]                  = r.GravAccel.da;
              G.GravCost[t]                 = &r.GravCost;
            }
          G.hinv_i[t] = 1.0 / G.h_i[t];
          if(t == 0)
            {
              f.aold_min = aold;
              f.h_min = f.h_max = G.h_i[t];
              for(int k = 0; k < 3; k++)
                {
                  f.lo[k]    = x[k];
                  f.range[k] = 0;
                }
            }
          f.aold_min = aold < f.aold_min ? aold : f.aold_min;
          f.h_min    = G.h_i[t] < f.h_min ? G.h_i[t] : f.h_min;
          f.h_max    = G.h_i[t] > f.h_max ? G.h_i[t] : f.h_max;
          // members of a node lie well within half the region of each other
          for(int k = 0; k < 3; k++)
            {
              const MyIntPosType o = x[k] - f.lo[k];
              if(static_cast<MySignedIntPosType>(o) < 0)
                {
                  f.lo[k] = x[k];
                  f.range[k] += -o;
                }
              else if(o > f.range[k])
                f.range[k] = o;
            }
        }
      for(int k = 0; k < 3; k++)
        f.ref[k] = f.lo[k] + f.range[k] / 2;
      for(int t = 0; t < f.n; t++)
        {
          const int target        = T.GroupTargets[first + t];
          const MyIntPosType *x   = target < T.MaxPart ? T.Tp->P[target].IntPos : T.Points[target - T.ImportedNodeOffset].IntPos;
          for(int k = 0; k < 3; k++)
            {
              G.tpos[t][k] = static_cast<double>(static_cast<MySignedIntPosType>(x[k] - f.ref[k]));
              G.acc[t][k]  = 0;
              if(Single)
                G.tposf[t][k] = static_cast<float>(par.FacIntToCoord * G.tpos[t][k]);
            }
          G.pp[t] = G.pn[t] = 0;
        }
      G.plist.n = G.pfar.n = G.nlist.n = G.nfar.n = G.pfar_f.n = G.nfar_f.n = 0;
      return f;
    }

    void end_target(group_frame &f)
    {
      sum_lists(f);
      for(int t = 0; t < f.n; t++)
        {
          for(int k = 0; k < 3; k++)
            G.acc_out[t][k] += G.acc[t][k];
          if(MeasureCost)
            *G.GravCost[t] = gwalk_add_cost(*G.GravCost[t], G.pp[t] + G.pn[t]);
          PP += G.pp[t];
          PN += G.pn[t];
        }
    }

    // true: open; false: the node has gone onto the node list
    bool open_node(group_frame &f, gravnode *nop, int, int)
    {
      double r2 = 0;
      if(gwalk_group_opens_node(par, f.lo, f.range, f.aold_min, f.h_min, nop->level, nop->center, nop->s, nop->mass, nop->maxsofttype,
                                nop->minsofttype, r2))
        return true;
      const double h     = par.ForceSoftening[nop->maxsofttype];
      const double hmax  = h > f.h_max ? h : f.h_max;
      const bool far     = r2 > hmax * hmax;
      if(Single && far)
        {
          gwalk_float_node_list &F = G.nfar_f;
          if(F.n == LIST_NODES)
            sum_lists(f);
          const int j = F.n++;
          F.x[j]      = offset_f(nop->s[0], f.ref[0]);
          F.y[j]      = offset_f(nop->s[1], f.ref[1]);
          F.z[j]      = offset_f(nop->s[2], f.ref[2]);
          F.m[j]      = static_cast<float>(nop->mass);
          F.q0[j]     = static_cast<float>(nop->Q2Tensor.da[0]);
          F.q1[j]     = static_cast<float>(nop->Q2Tensor.da[1]);
          F.q2[j]     = static_cast<float>(nop->Q2Tensor.da[2]);
          F.q3[j]     = static_cast<float>(nop->Q2Tensor.da[3]);
          F.q4[j]     = static_cast<float>(nop->Q2Tensor.da[4]);
          F.q5[j]     = static_cast<float>(nop->Q2Tensor.da[5]);
          return false;
        }
      gwalk_node_list &L = far ? G.nfar : G.nlist;
      if(L.n == LIST_NODES)
        sum_lists(f);
      const int j        = L.n++;
      L.x[j]             = offset(nop->s[0], f.ref[0]);
      L.y[j]             = offset(nop->s[1], f.ref[1]);
      L.z[j]             = offset(nop->s[2], f.ref[2]);
      L.m[j]             = nop->mass;
      L.q0[j]            = nop->Q2Tensor.da[0];
      L.q1[j]            = nop->Q2Tensor.da[1];
      L.q2[j]            = nop->Q2Tensor.da[2];
      L.q3[j]            = nop->Q2Tensor.da[3];
      L.q4[j]            = nop->Q2Tensor.da[4];
      L.q5[j]            = nop->Q2Tensor.da[5];
      L.h[j]             = h;
      L.hinv[j]          = SofteningInv[nop->maxsofttype];
      return false;
    }

    void pair(group_frame &f, const MyIntPosType *x, double m, int softclass)
    {
      add_particle(f, x, m, par.ForceSoftening[softclass], SofteningInv[softclass]);
    }
    void particle(group_frame &f, particle_data *p, int no, int shmrank)
    {
      // particles of island peers are read in their records
      if(__builtin_expect(shmrank == ShmRank, 1))
        {
          const source &q = Src[no];
          add_particle(f, q.IntPos, q.Mass, q.h, q.hinv);
        }
      else
        pair(f, p->IntPos, p->getMass(), p->getSofteningClass());
    }
    void tree_point(group_frame &f, gravpoint_data *p) { pair(f, p->IntPos, p->Mass, p->SofteningClass); }
    void foreign_point(group_frame &f, foreign_gravpoint_data *p) { pair(f, p->IntPos, p->Mass, p->SofteningClass); }

   private:
    static double offset(MyIntPosType x, MyIntPosType ref) { return static_cast<double>(static_cast<MySignedIntPosType>(x - ref)); }
    float offset_f(MyIntPosType x, MyIntPosType ref) const { return static_cast<float>(par.FacIntToCoord * offset(x, ref)); }

    void add_particle(group_frame &f, const MyIntPosType *x, double m, double h, double hinv)
    {
      const double hmax      = h > f.h_max ? h : f.h_max;
      const bool far         = gwalk_box_distance2(f.lo, f.range, x, par.FacIntToCoord) > hmax * hmax;
      if(Single && far)
        {
          gwalk_float_particle_list &F = G.pfar_f;
          if(F.n == LIST_PARTICLES)
            sum_lists(f);
          const int j = F.n++;
          F.x[j]      = offset_f(x[0], f.ref[0]);
          F.y[j]      = offset_f(x[1], f.ref[1]);
          F.z[j]      = offset_f(x[2], f.ref[2]);
          F.m[j]      = static_cast<float>(m);
          return;
        }
      gwalk_particle_list &L = far ? G.pfar : G.plist;
      if(L.n == LIST_PARTICLES)
        sum_lists(f);
      const int j            = L.n++;
      L.x[j]                 = offset(x[0], f.ref[0]);
      L.y[j]                 = offset(x[1], f.ref[1]);
      L.z[j]                 = offset(x[2], f.ref[2]);
      L.m[j]                 = m;
      L.h[j]                 = h;
      L.hinv[j]              = hinv;
    }

    // Every target of the group over the lists gathered so far; they start
    // again empty.
    void sum_lists(const group_frame &f)
    {
      const int np = G.plist.n + G.pfar.n + G.pfar_f.n, nn = G.nlist.n + G.nfar.n + G.nfar_f.n;
      if(np == 0 && nn == 0)
        return;
      const double fac = par.FacIntToCoord;
      for(int t = 0; t < f.n; t++)
        {
          gwalk_sum_particles<true>(G.tpos[t], G.h_i[t], G.hinv_i[t], fac, G.plist, G.acc[t]);
          gwalk_sum_particles<false>(G.tpos[t], G.h_i[t], G.hinv_i[t], fac, G.pfar, G.acc[t]);
          gwalk_sum_nodes<true>(G.tpos[t], G.h_i[t], G.hinv_i[t], fac, G.nlist, G.acc[t]);
          gwalk_sum_nodes<false>(G.tpos[t], G.h_i[t], G.hinv_i[t], fac, G.nfar, G.acc[t]);
          if(Single)
            {
              gwalk_sum_particles_float(G.tposf[t], G.pfar_f, G.acc[t]);
              gwalk_sum_nodes_float(G.tposf[t], G.nfar_f, G.acc[t]);
            }
          G.pp[t] += np;
          G.pn[t] += nn;
        }
      G.plist.n = G.pfar.n = G.nlist.n = G.nfar.n = G.pfar_f.n = G.nfar_f.n = 0;
    }
  };

  // The groups of the given targets (particle indices and ImportedNodeOffset
  // + k), into GroupTargets and GroupStart (n + 1 entries each).
  void make_groups(const int *targets, int n);
  void free_groups();

 private:
  void gravity_timing_report(int timebin);
};

#endif
