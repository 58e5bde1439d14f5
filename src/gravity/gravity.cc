// The gravity driver: accelerations of the active particles of one time-bin
// level from a fresh gravity tree, the background terms of the cosmology,
// OldAcc for the relative opening criterion; and the walk's own driving part:
// its targets, timers, progress lines, the return of imported points' results
// and the gravity block of the timings log.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "gravtree/gwalk.h"
#include "logs/logs.h"
#include "main/simulation.h"
#include "mpi_utils/mpi_utils.h"

#ifndef SELFGRAVITY
// A build without self-gravity: no tree, no walk; every particle moves
// without gravitational forces. The accelerations of the active particles are
// cleared all the same, so that a run resumed from the restart files of a
// build with gravity does not kick with old ones.
void sim::compute_grav_accelerations(int timebin)
{
  const TimeBinData &tb = Sp.TimeBinsGravity;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      const int i = tb.ActiveParticleList[idx];
      if(i >= 0)
        Sp.P[i].GravAccel = vector<double>(0, 0, 0);
    }

  // a zero time limit makes the run one force computation
  if(All.TimeLimitCPU == 0)
    endrun();
}

void sim::gravity(int) {}
void sim::gravity_comoving_factors(int) {}
void sim::gravity_set_oldacc(int) {}
#else
void sim::compute_grav_accelerations(int timebin)
{
  TimeBinData &tb = Sp.TimeBinsGravity;
  sumup_large_ints(1, &tb.NActiveParticles, &tb.GlobalNActiveParticles, Communicator);
  mpi_printf("ACCEL: Start tree gravity force computation... (%lld particles)\n", tb.GlobalNActiveParticles);

  if(tb.GlobalNActiveParticles > 0)
    {
      GravTree.DoEwald = 0;
      // The relative criterion needs the accelerations of a previous step;
      // the very first computation of a run makes them with the geometric one.
      if(All.TypeOfOpeningCriterion == 1 && All.Ti_Current == 0 && !All.RelOpeningCriterionInUse)
        {
          gravity(timebin);
          gravity_set_oldacc(timebin);
          All.RelOpeningCriterionInUse = 1;
        }
      gravity(timebin);
    }

  mpi_printf("ACCEL: tree force computation done.\n");

  // a zero time limit makes the run one force computation
  if(All.TimeLimitCPU == 0)
    endrun();
}

void sim::gravity(int timebin)
{
  GravTree.MeasureCostFlag = timebin == All.HighestOccupiedGravTimeBin;

  const TimeBinData &tb = Sp.TimeBinsGravity;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      const int i = tb.ActiveParticleList[idx];
      if(i < 0)
        continue;
      Sp.P[i].GravAccel = vector<double>(0, 0, 0);
      if(GravTree.MeasureCostFlag)
        Sp.P[i].GravCost = 0;
    }

  // the softening table moves only with the steps that include the highest occupied bin
  if(GravTree.MeasureCostFlag)
    GravTree.set_softenings();

  GravTree.treeallocate(Sp.NumPart, &Sp, &Domain);
  GravTree.treebuild(Sp.NumPart, nullptr);
  GravTree.gravity_tree(timebin);
  GravTree.treefree();

  gravity_comoving_factors(timebin);
}

void sim::gravity_comoving_factors(int timebin)
{
  const TimeBinData &tb = Sp.TimeBinsGravity;
  const double G        = All.G;
  double background     = 0; // factor of the position in the background term, without G
  if(All.ComovingIntegrationOn)
    background = 0.5 * All.Omega0 * All.Hubble * All.Hubble / G;
  else if(All.OmegaLambda != 0)
    background = All.OmegaLambda * All.Hubble * All.Hubble / G;

  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      const int i = tb.ActiveParticleList[idx];
      if(i < 0)
        continue;
      particle_data &p = Sp.P[i];
      if(background == 0)
        {
          for(int k = 0; k < 3; k++)
            p.GravAccel[k] *= G;
          continue;
        }
      double x[3];
      Sp.intpos_to_pos(p.IntPos, x);
      if(All.ComovingIntegrationOn)
        for(int k = 0; k < 3; k++)
          p.GravAccel[k] = G * (p.GravAccel[k] + x[k] * background);
      else
        for(int k = 0; k < 3; k++)
          p.GravAccel[k] = G * p.GravAccel[k] + All.OmegaLambda * All.Hubble * All.Hubble * x[k];
    }
}

void sim::gravity_set_oldacc(int timebin)
{
  mpi_printf("GRAVTREE/FMM: Setting OldAcc!\n");
  const TimeBinData &tb = Sp.TimeBinsGravity;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      const int i = tb.ActiveParticleList[idx];
      if(i < 0)
        continue;
      // the walk compares it with node terms that carry no G
      Sp.P[i].OldAcc = Sp.P[i].GravAccel.norm() / All.G;
    }
}

#endif

void gwalk::refuse_zero_softening(const particle_data &p)
{
  if(All.ForceSoftening[p.getSofteningClass()] == 0)
    FATAL_ERROR("Particle with ID=%lld of type=%d and softening type=%d was assigned zero softening\n",
                static_cast<long long>(p.ID.get()), p.getType(), p.getSofteningClass());
}

void gwalk::gravity_tree(int timebin)
{
  interactioncountPP = interactioncountPN = 0;
  memcpy(Logs.CPU_Step_Stored, Logs.CPU_Step, sizeof(Logs.CPU_Step));
  Logs.timer_start(CPU_TREE);
  mpi_printf("GRAVTREE: Begin tree force. timebin=%d (presently allocated=%g MB)\n", timebin, Mem.getAllocatedBytesInMB());

  Logs.timer_start(CPU_TREESTACK);
  ResultIndexList = static_cast<int *>(mymalloc("ResultIndexList", (NumPartImported + 1) * sizeof(int)));

  int nactive_imported = 0;
  for(int k = 0; k < NumPartImported; k++)
    ResultIndexList[k] = Points[k].ActiveFlag ? nactive_imported++ : -1;
  ResultsActiveImported = static_cast<resultsactiveimported_data *>(
      mymalloc_clear("ResultsActiveImported", (nactive_imported + 1) * sizeof(resultsactiveimported_data)));

  // A particle that was exported is walked as a point by the owner of its
  // top leaf; its result comes back in the exchange.
  const TimeBinData &tb = Tp->TimeBinsGravity;
  const int maxtargets  = tb.NActiveParticles + nactive_imported;
  GroupTargets          = static_cast<int *>(mymalloc("GroupTargets", (maxtargets + 1) * sizeof(int)));
  GroupStart            = static_cast<int *>(mymalloc("GroupStart", (maxtargets + 1) * sizeof(int)));
  int *targets          = static_cast<int *>(mymalloc("targets", (maxtargets + 1) * sizeof(int)));
  int ntargets          = 0;
  for(int idx = 0; idx < tb.NActiveParticles; idx++)
    {
      const int i = tb.ActiveParticleList[idx];
      if(i < 0)
        continue;
      refuse_zero_softening(Tp->P[i]);
      if(NumPartExported > 0)
        {
          int leaf, task;
          tree_get_node_and_task(i, leaf, task);
          if(task != D->ThisTask)
            continue;
        }
      targets[ntargets++] = i;
    }
  for(int k = 0; k < NumPartImported; k++)
    if(Points[k].ActiveFlag)
      targets[ntargets++] = ImportedNodeOffset + k;

  make_groups(targets, ntargets);
  myfree(targets);
  // a start per group and the end; the blocks above then sit lower
  GroupStart = static_cast<int *>(myrealloc(GroupStart, (NumGroups + 1) * sizeof(int)));

  const gwalk_params par = gwalk_make_params(All.ErrTolTheta, All.ErrTolThetaMax, All.ErrTolForceAcc, All.RelOpeningCriterionInUse != 0,
                                             Tp->FacIntToCoord, All.ForceSoftening);

  // before the foreign storage, which takes a share of what is left
  Sources = static_cast<source *>(mymalloc("Sources", (Tp->NumPart + 1) * sizeof(source)));
  for(int i = 0; i < Tp->NumPart; i++)
    {
      const particle_data &p = Tp->P[i];
      for(int k = 0; k < 3; k++)
        Sources[i].IntPos[k] = p.IntPos[k];
      Sources[i].Mass = p.getMass();
      Sources[i].h    = par.ForceSoftening[p.getSofteningClass()];
      Sources[i].hinv = 1.0 / Sources[i].h;
    }

  // the lists of one group and the accumulators of its targets
  {
    const size_t nd = 2 * (6 * LIST_PARTICLES + 12 * LIST_NODES), nf = 4 * LIST_PARTICLES + 10 * LIST_NODES;
    char *block = static_cast<char *>(mymalloc("GroupScratch", sizeof(group_scratch) + nd * sizeof(double) + nf * sizeof(float)));
    Scratch         = reinterpret_cast<group_scratch *>(block);
    double *d       = reinterpret_cast<double *>(block + sizeof(group_scratch));
    for(gwalk_particle_list *l : {&Scratch->plist, &Scratch->pfar})
      for(double **a : {&l->x, &l->y, &l->z, &l->m, &l->h, &l->hinv})
        {
          *a = d;
          d += LIST_PARTICLES;
        }
    for(gwalk_node_list *l : {&Scratch->nlist, &Scratch->nfar})
      for(double **a : {&l->x, &l->y, &l->z, &l->m, &l->q0, &l->q1, &l->q2, &l->q3, &l->q4, &l->q5, &l->h, &l->hinv})
        {
          *a = d;
          d += LIST_NODES;
        }
    float *fl = reinterpret_cast<float *>(d);
    for(float **a : {&Scratch->pfar_f.x, &Scratch->pfar_f.y, &Scratch->pfar_f.z, &Scratch->pfar_f.m})
      {
        *a = fl;
        fl += LIST_PARTICLES;
      }
    gwalk_float_node_list &nf_ = Scratch->nfar_f;
    for(float **a : {&nf_.x, &nf_.y, &nf_.z, &nf_.m, &nf_.q0, &nf_.q1, &nf_.q2, &nf_.q3, &nf_.q4, &nf_.q5})
      {
        *a = fl;
        fl += LIST_NODES;
      }
  }

  // The work stack reserves room for growth that a walk rarely uses; taken
  // last, its untouched reserve leaves no unused gap below the blocks the
  // walk fills, so they reuse pages earlier phases made resident.
  tree_workstack_allocate(default_stack_sizes(static_cast<long long>(Tp->NumPart) + NumPartImported));
  for(int g = 0; g < NumGroups; g++)
    tree_workstack_add_target(g);

  tree_fetch_storage_allocate(FETCH_GRAVTREE);
  theta2         = par.theta2;
  thetamax2      = par.thetamax2;
  errTolForceAcc = par.errTolForceAcc;
  Logs.timer_stop(CPU_TREESTACK);

  const double t0 = MPI_Wtime();
  const walk_timers timers{CPU_TREEWALK, CPU_TREEFETCH, CPU_TREESTACK, CPU_TREEIMBALANCE};
  if(FloatKernels)
    {
      interaction<true> w(*this, par);
      Cycles             = tree_cycle_loop(w, FETCH_GRAVTREE, timers);
      interactioncountPP = w.PP;
      interactioncountPN = w.PN;
    }
  else
    {
      interaction<false> w(*this, par);
      Cycles             = tree_cycle_loop(w, FETCH_GRAVTREE, timers);
      interactioncountPP = w.PP;
      interactioncountPN = w.PN;
    }

  tree_fetch_storage_free();
  tree_workstack_free();
  myfree(Scratch);
  Scratch = nullptr;
  myfree(Sources);
  Sources = nullptr;
  free_groups();
  mpi_printf("GRAVTREE: tree-forces are calculated, with %d cycles took %g sec\n", Cycles, MPI_Wtime() - t0);

  gravity_exchange_forces();

  myfree(ResultsActiveImported);
  myfree(ResultIndexList);
  ResultsActiveImported = nullptr;
  ResultIndexList       = nullptr;

  Logs.timer_stop(CPU_TREE);
  mpi_printf("GRAVTREE: tree-force is done.\n");

  gravity_timing_report(timebin);
}

void gwalk::make_groups(const int *targets, int n)
{
  if(GroupMaxTargets < 1 || GroupMaxTargets > GROUP_MAX_TARGETS)
    FATAL_ERROR("groups of %d targets (1 to %d possible)", GroupMaxTargets, GROUP_MAX_TARGETS);
  int *key     = static_cast<int *>(mymalloc("key", (n + 1) * sizeof(int)));
  int *count   = static_cast<int *>(mymalloc_clear("count", (NumNodes + 1) * sizeof(int)));

  // Particles and points of this task below each node up to its top leaf
  // (a top leaf's belong to one task): every entry counts in the node it
  // sits in, and a node, made after its parent, passes its count up.
  auto leaf_of = [this](int target) { return Father[target < MaxPart ? target : target - MaxNodes - D->NTopleaves]; };
  for(int i = 0; i < Tp->NumPart; i++)
    if(Father[i] >= MaxPart)
      count[Father[i] - MaxPart]++;
  for(int k = 0; k < NumPartImported; k++)
    if(Father[MaxPart + k] >= MaxPart)
      count[Father[MaxPart + k] - MaxPart]++;
  for(int no = MaxPart + NumNodes - 1; no >= FirstNonTopLevelNode; no--)
    {
      const int f = get_nodep(no)->father;
      if(f >= MaxPart)
        count[f - MaxPart] += count[no - MaxPart];
    }

  // A target's group is the largest node of at most GroupMaxTargets entries
  // above its leaf, at most its top leaf; then the targets by group
  // (counting sort, stable).
  for(int t = 0; t < n; t++)
    {
      int no = leaf_of(targets[t]);
      if(no < MaxPart)
        FATAL_ERROR("target %d is not in the tree", targets[t]);
      while(no >= FirstNonTopLevelNode)
        {
          const int f = get_nodep(no)->father;
          if(f < MaxPart || count[f - MaxPart] > GroupMaxTargets)
            break;
          no = f;
        }
      key[t] = no - MaxPart;
    }
  memset(count, 0, (NumNodes + 1) * sizeof(int));
  for(int t = 0; t < n; t++)
    count[key[t] + 1]++;
  for(int k = 0; k < NumNodes; k++)
    count[k + 1] += count[k];
  int *sorted_key = static_cast<int *>(mymalloc("sorted_key", (n + 1) * sizeof(int)));
  for(int t = 0; t < n; t++)
    {
      const int at     = count[key[t]]++;
      GroupTargets[at] = targets[t];
      sorted_key[at]   = key[t];
    }

  // a group still too large (entries directly in a large node, or a leaf at
  // the deepest level) is cut
  NumGroups = 0;
  for(int t = 0; t < n;)
    {
      GroupStart[NumGroups++] = t;
      const int first         = t++;
      while(t < n && sorted_key[t] == sorted_key[first] && t - first < GroupMaxTargets)
        t++;
    }
  GroupStart[NumGroups] = n;

  myfree(sorted_key);
  myfree(count);
  myfree(key);
}

void gwalk::free_groups()
{
  myfree(GroupStart);
  myfree(GroupTargets);
  GroupStart = GroupTargets = nullptr;
}

void gwalk::gravity_exchange_forces()
{
  const int ntask   = D->NTask;
  int *send_count   = static_cast<int *>(mymalloc("send_count", sizeof(int) * ntask));
  int *send_offset  = static_cast<int *>(mymalloc("send_offset", sizeof(int) * ntask));
  int *recv_count   = static_cast<int *>(mymalloc("recv_count", sizeof(int) * ntask));
  int *recv_offset  = static_cast<int *>(mymalloc("tecv_offset", sizeof(int) * ntask));

  // Imported points lie grouped by home task as they arrived; their result
  // records were filled by the walk in the same order.
  int n = 0;
  for(int t = 0; t < ntask; t++)
    {
      recv_count[t] = 0;
      for(int k = Recv_offset[t]; k < Recv_offset[t] + Recv_count[t]; k++)
        if(Points[k].ActiveFlag)
          {
            ResultsActiveImported[n++].index = Points[k].index;
            recv_count[t]++;
          }
    }

  MPI_Alltoall(recv_count, 1, MPI_INT, send_count, 1, MPI_INT, D->Communicator);

  long long nreceive = 0;
  for(int t = 0; t < ntask; t++)
    {
      send_offset[t] = static_cast<int>(nreceive);
      recv_offset[t] = t ? recv_offset[t - 1] + recv_count[t - 1] : 0;
      nreceive += send_count[t];
    }

  resultsactiveimported_data *tmp_results =
      static_cast<resultsactiveimported_data *>(mymalloc("tmp_results", (nreceive + 1) * sizeof(resultsactiveimported_data)));

  for(int ngrp = 1; ngrp < (1 << PTask); ngrp++)
    {
      const int partner = D->ThisTask ^ ngrp;
      if(partner >= ntask || (send_count[partner] == 0 && recv_count[partner] == 0))
        continue;
      myMPI_Sendrecv(&ResultsActiveImported[recv_offset[partner]], recv_count[partner] * sizeof(resultsactiveimported_data), MPI_BYTE,
                     partner, GRAVITY_TAG_RESULTS, &tmp_results[send_offset[partner]],
                     send_count[partner] * sizeof(resultsactiveimported_data), MPI_BYTE, partner, GRAVITY_TAG_RESULTS, D->Communicator,
                     MPI_STATUS_IGNORE);
    }

  for(long long j = 0; j < nreceive; j++)
    {
      particle_data &p = Tp->P[tmp_results[j].index];
      p.GravAccel += tmp_results[j].GravAccel;
      if(MeasureCostFlag)
        p.GravCost = gwalk_add_cost(p.GravCost, tmp_results[j].GravCost);
    }

  myfree(tmp_results);
  myfree(recv_offset);
  myfree(recv_count);
  myfree(send_offset);
  myfree(send_count);
}

namespace
{
// Zero where the denominator is: a step without interactions, an empty task
// or a walk without foreign storage writes finite numbers.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }
}  // namespace

void gwalk::gravity_timing_report(int timebin)
{
  Logs.timer_start(CPU_LOGS);

  enum
  {
    TREE,
    IMBALANCE,
    FETCH,
    STACK,
    ALL,
    LASTPM,
    COST,
    NODES,
    PP,
    PN,
    FNODES,
    FPOINTS,
    FNODES_FILL,
    FPOINTS_FILL,
    NVALUES
  };
  const double *step = Logs.CPU_Step, *stored = Logs.CPU_Step_Stored;
  double loc[NVALUES];
  loc[TREE]         = step[CPU_TREEWALK] - stored[CPU_TREEWALK];
  loc[IMBALANCE]    = step[CPU_TREEIMBALANCE] - stored[CPU_TREEIMBALANCE];
  loc[FETCH]        = step[CPU_TREEFETCH] - stored[CPU_TREEFETCH];
  loc[STACK]        = step[CPU_TREESTACK] - stored[CPU_TREESTACK];
  loc[ALL]          = step[CPU_TREE] - stored[CPU_TREE] + loc[TREE] + loc[IMBALANCE] + loc[FETCH] + loc[STACK];
  loc[LASTPM]       = All.CPUForLastPMExecution;
  loc[COST]         = static_cast<double>(interactioncountPP + interactioncountPN);
  loc[NODES]        = NumNodes;
  loc[PP]           = static_cast<double>(interactioncountPP);
  loc[PN]           = static_cast<double>(interactioncountPN);
  loc[FNODES]       = NumForeignNodes;
  loc[FPOINTS]      = NumForeignPoints;
  loc[FNODES_FILL]  = ratio(NumForeignNodes, MaxForeignNodes);
  loc[FPOINTS_FILL] = ratio(NumForeignPoints, MaxForeignPoints);

  double sum[NVALUES], max[NVALUES];
  MPI_Reduce(loc, sum, NVALUES, MPI_DOUBLE, MPI_SUM, 0, D->Communicator);
  MPI_Reduce(loc, max, NVALUES, MPI_DOUBLE, MPI_MAX, 0, D->Communicator);

  long long nactive = 0;
  {
    int n = 0;
    const TimeBinData &tb = Tp->TimeBinsGravity;
    for(int idx = 0; idx < tb.NActiveParticles; idx++)
      n += tb.ActiveParticleList[idx] >= 0;
    sumup_large_ints(1, &n, &nactive, D->Communicator);
  }
  All.TotNumOfForces += nactive;

  FILE *fd = Logs.FdTimings;
  if(D->ThisTask == 0 && fd)
    {
      const double ntask = D->NTask, nf = static_cast<double>(nactive);
      fprintf(fd, "Nf=%9lld  timebin=%d  total-Nf=%lld\n", nactive, timebin, All.TotNumOfForces);
      fprintf(fd, "   work-load balance: %g   part/sec: raw=%g, effective=%g     ia/part: avg=%g   (%g|%g)\n",
              max[TREE] / ((sum[TREE] + 1e-20) / ntask), nf / (sum[TREE] + 1e-20), nf / ((max[TREE] + 1e-20) * ntask),
              sum[COST] / (nf + 1e-20), sum[PP] / (nf + 1e-20), sum[PN] / (nf + 1e-20));
      fprintf(fd,
              "   maximum number of nodes: %g, filled: %g  NumForeignNodes: max=%g avg=%g fill=%g NumForeignPoints: max=%g avg=%g "
              "fill=%g  cycles=%d\n",
              max[NODES], ratio(max[NODES], MaxNodes), max[FNODES], sum[FNODES] / ntask, max[FNODES_FILL], max[FPOINTS],
              sum[FPOINTS] / ntask, max[FPOINTS_FILL], Cycles);
      fprintf(fd, "   avg times: <all>=%g  <tree>=%g  <wait>=%g  <fetch>=%g  <stack>=%g  (lastpm=%g) sec\n", sum[ALL] / ntask,
              sum[TREE] / ntask, sum[IMBALANCE] / ntask, sum[FETCH] / ntask, sum[STACK] / ntask, sum[LASTPM] / ntask);
      fprintf(fd, "   total interaction cost: %g  (imbalance=%g)\n", sum[COST], ratio(max[COST], sum[COST] / ntask));
      Logs.flush_log(fd);
    }

  Logs.timer_stop(CPU_LOGS);
}
