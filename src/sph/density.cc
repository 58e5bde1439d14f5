// Densities and smoothing lengths: the driver of the density walk and of the
// iteration of the smoothing lengths to the desired neighbour number.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"
#include "sph/density_walk.h"
#include "sph/sph.h"
#include "sph/sph_report.h"

namespace
{
const walk_timers DENSITY_TIMERS{CPU_DENSWALK, CPU_DENSFETCH, CPU_DENSWALK, CPU_DENSIMBALANCE};

// Sums n over every task of comm into a long long, so a total beyond the range of an int still
// counts.
long long global_count(int n, MPI_Comm comm)
{
  long long tot;
  sumup_large_ints(1, &n, &tot, comm);
  return tot;
}
}  // namespace

// The largest smoothing length allowed, the fixed fraction HSML_LIMIT_OF_REGION of the region
// length; density() starts any larger or NaN smoothing length here.
double sph::hsml_limit() const { return HSML_LIMIT_OF_REGION * Tp->RegionLen; }

void sph::compute_densities()
{
  // The count is global, so every task returns here together and none is left waiting in the
  // collective walk.
  if(Tp->TimeBinsHydro.GlobalNActiveParticles == 0)
    return;

  const TimeBinData &hydro = Tp->TimeBinsHydro;
  // Active targets behind the current time are drifted to All.Ti_Current before the walk reads
  // their positions; negative list entries are skipped.
  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    {
      int i = hydro.ActiveParticleList[idx];
      if(i >= 0 && Tp->P[i].get_Ti_Current() != All.Ti_Current)
        Tp->drift_particle(&Tp->P[i], &Tp->SphP[i], All.Ti_Current);
    }

  density(hydro.ActiveParticleList, hydro.NActiveParticles);
}

// One kernel sum for every listed target at its present smoothing length:
// target GroupTargets[k] gets the sums DensitySums[k]; the walk storage is
// the caller's.
void sph::density_pass(int ntarget, const int *targetlist)
{
  // The stack is rebuilt every pass because the groups follow the targets' present smoothing
  // lengths, which change between iterations.
  NumOnWorkStack = NewOnWorkStack = 0;
  for(int k = 0; k < ntarget; k++)
    {
      // The walk accumulates into these sums, so each pass starts them at zero.
      DensitySums[k]  = {};
      GroupTargets[k] = targetlist[k];
    }
  // Callers read the finished targets back from GroupTargets[k], paired with DensitySums[k], not
  // from targetlist.
  const int ngroups = sph_walk::make_target_groups(
      GroupTargets, ntarget, GroupStart, Tp->FacCoordToInt, [this](int i) { return Tp->P[i].IntPos; },
      [this](int i) { return Tp->SphP[i].Hsml; });
  for(int g = 0; g < ngroups; g++)
    tree_workstack_add_target(g);
  // The sources are refilled before every walk, so they carry the state the previous iteration
  // left.
  for(int i = 0; i < NumSources; i++)
    density_loop::fill(DensitySources[i], *Tp, i);

  sph_kernels::density_candidates store = sph_kernels::density_candidates::over(DensityCandidates, density_candidate_room);
  density_walk<sph> w(*this, density_loop{}, All.Ti_Current, GroupTargets, GroupStart, DensitySources, store, DensitySums);
  // max_ncycles adds up over the passes; density() zeroes it before the iteration and takes the
  // maximum over tasks afterwards.
  max_ncycles += tree_cycle_loop(w, FETCH_SPH_DENSITY, DENSITY_TIMERS);
}

void sph::density_storage_allocate(int maxtargets)
{
  tree_workstack_allocate(default_stack_sizes(static_cast<long long>(Tp->NumPart) + NumPartImported));
  // The extra element keeps each allocation non-empty when there are no targets.
  GroupTargets = static_cast<int *>(mymalloc("GroupTargets", (maxtargets + 1) * sizeof(int)));
  GroupStart   = static_cast<int *>(mymalloc("GroupStart", (maxtargets + 2) * sizeof(int)));
  DensitySums  = static_cast<sph_kernels::density_sums *>(mymalloc("DensitySums", (maxtargets + 1) * sizeof(sph_kernels::density_sums)));
  // The candidate store is divided into buckets of CANDIDATE_BUCKET, so its room must be a
  // positive whole number of buckets; anything else stops the run.
  if(density_candidate_room <= 0 || density_candidate_room % sph_kernels::CANDIDATE_BUCKET != 0)
    FATAL_ERROR("density_candidate_room=%d is not a positive multiple of %d", density_candidate_room, sph_kernels::CANDIDATE_BUCKET);
  DensityCandidates = static_cast<double *>(
      mymalloc("DensityCandidates", sph_kernels::density_candidates::doubles(density_candidate_room) * sizeof(double)));
  // every particle index the tree was built with (gas turned into stars
  // since keeps its place)
  NumSources     = std::min(Ninsert, Tp->NumPart);
  DensitySources = static_cast<density_source *>(mymalloc("DensitySources", (NumSources + 1) * sizeof(density_source)));
  tree_fetch_storage_allocate(FETCH_SPH_DENSITY);
}

void sph::density_storage_free()
{
  // Frees in the exact reverse of the order density_storage_allocate allocates in, and nulls the
  // pointers.
  tree_fetch_storage_free();
  myfree(DensitySources);
  DensitySources = nullptr;
  myfree(DensityCandidates);
  myfree(DensitySums);
  myfree(GroupStart);
  myfree(GroupTargets);
  DensityCandidates = nullptr;
  DensitySums       = nullptr;
  GroupStart = GroupTargets = nullptr;
  tree_workstack_free();
}

// The quantities that follow from a finished kernel sum.
void sph::density_finish_particle(int i, const sph_kernels::density_sums &sums)
{
  sph_particle_data &s = Tp->SphP[i];
  // A negative pressure stops the run; a NaN fails the same test.
  sph_kernels::density_finish(sums, s.Hsml, Tp->P[i].getMass(), s.EntropyPred, s);
  if(!(s.Pressure >= 0))
    FATAL_ERROR("Pressure=%g  rho=%g  entr=%g entrpred=%g\n", s.Pressure, s.Density, s.Entropy, s.EntropyPred);
}

void sph::densities_determine(int ntarget, int *targetlist)
{
  if(MaxPart == 0)
    return;
  density_storage_allocate(ntarget);
  density_pass(ntarget, targetlist);
  for(int k = 0; k < ntarget; k++)
    density_finish_particle(GroupTargets[k], DensitySums[k]);
  density_storage_free();
}

void sph::density(int *list, int ntarget)
{
  if(MaxPart == 0) // no gas anywhere: no tree either
    return;

  Logs.timer_start(CPU_DENSITY);
  memcpy(Logs.CPU_Step_Stored, Logs.CPU_Step, sizeof(Logs.CPU_Step));

  int *targets = static_cast<int *>(mymalloc("TargetList", (ntarget + 1) * sizeof(int)));
  int n        = 0;
  // Non-negative entries are compacted into targets; a listed particle that is not gas stops the
  // run.
  for(int k = 0; k < ntarget; k++)
    if(list[k] >= 0)
      {
        if(Tp->P[list[k]].getType() != 0)
          FATAL_ERROR("P[target].getType() != 0");
        targets[n++] = list[k];
      }
  const long long ntot = global_count(n, D->Communicator);

  mpi_printf("SPH-DENSITY: Begin density calculation. (presently allocated=%g MB)\n", Mem.getAllocatedBytesInMB());
  mpi_printf("SPH-DENSITY: Ndensities=%llu (task zero has: NumGas=%d, Ndensities=%d)\n", static_cast<unsigned long long>(ntot),
             Tp->NumGas, n);
  const double tstart = MPI_Wtime();

  // The bracket of each target's smoothing length, indexed by particle rather than by list
  // position because the target list shrinks every pass; zero on both sides means no bracket yet.
  double *Left  = static_cast<double *>(mymalloc("Left", (Tp->NumGas + 1) * sizeof(double)));
  double *Right = static_cast<double *>(mymalloc("Right", (Tp->NumGas + 1) * sizeof(double)));

  // A smoothing length at or beyond the cap (or not a number) starts at the
  // cap: the search box of a larger one would wrap round the region.
  sph_kernels::hsml_params par{static_cast<double>(All.DesNumNgb), All.MaxNumNgbDeviation, hsml_limit()};
  for(int k = 0; k < n; k++)
    {
      int i    = targets[k];
      Left[i]  = 0;
      Right[i] = 0;
      if(!(Tp->SphP[i].Hsml <= par.HsmlLimit))
        Tp->SphP[i].Hsml = par.HsmlLimit;
    }

  density_storage_allocate(n);
  max_ncycles = 0;

  long long capped = 0;
  int iter         = 0;
  double tpass     = 0;
  // Each pass sums every remaining target, finishes it and lets hsml_update decide: converged,
  // closed-bracket and capped targets drop out, the rest get a new smoothing length and bracket
  // and go round again.
  while(true)
    {
      double t0 = MPI_Wtime();
      density_pass(n, targets);

      int nleft = 0;
      for(int k = 0; k < n; k++)
        {
          int i = GroupTargets[k];
          density_finish_particle(i, DensitySums[k]);
          sph_particle_data &s = Tp->SphP[i];

          sph_kernels::hsml_step st = sph_kernels::hsml_update(par, {s.Hsml, Left[i], Right[i]}, s.NumNgb, s.DhsmlDensityFactor, iter);
          if(st.verdict == sph_kernels::HSML_CONVERGED || st.verdict == sph_kernels::HSML_BRACKET_CLOSED)
            continue;
          if(st.verdict == sph_kernels::HSML_AT_LIMIT)
            {
              // A capped target leaves the list, so it is counted once over all passes.
              capped++;
              continue;
            }
          if(st.verdict == sph_kernels::HSML_NO_BRACKET)
            FATAL_ERROR("Right[i] == 0 && Left[i] == 0 SphP[i].Hsml=%g\n", s.Hsml);

          Left[i]  = st.state.Left;
          Right[i] = st.state.Right;
          // Close to the limit of 10000 iterations every unconverged target is printed before the
          // run stops.
          if(iter >= 9990)
            {
              double pos[3];
              Tp->intpos_to_pos(Tp->P[i].IntPos, pos);
              printf("target=%d Hsml=%g  task=%d ID=%llu Left=%g Right=%g Ngbs=%g Right-Left=%g\n   pos=(%g|%g|%g)\n", i, s.Hsml,
                     ThisTask, static_cast<unsigned long long>(Tp->P[i].ID.get()), Left[i], Right[i], s.NumNgb, Right[i] - Left[i],
                     pos[0], pos[1], pos[2]);
            }
          s.Hsml           = st.state.Hsml;
          // Reads come from GroupTargets and writes go to targets, so compacting the list does not
          // disturb the pass being finished.
          targets[nleft++] = i;
        }
      n     = nleft;
      tpass = MPI_Wtime() - t0;

      // The loop ends only when no task has targets left, so every task makes the same number of
      // passes; a task with none still joins each walk with an empty list.
      if(global_count(n, D->Communicator) == 0)
        break;

      iter++;
      mpi_printf("SPH-DENSITY: ngb iteration %4d: took %8.3f  , need to repeat for %012lld local particles.\n", iter, tpass,
                 static_cast<long long>(n));
      if(iter > 10000)
        FATAL_ERROR("failed to converge in neighbour iteration in density()\n");
    }
  mpi_printf("SPH-DENSITY: ngb iteration %4d: took %8.3f\n", iter + 1, tpass);

  // The capped targets of all passes and tasks are summed to give a single notice.
  const long long tot_capped = global_count(static_cast<int>(capped), D->Communicator);
  if(tot_capped > 0)
    mpi_printf("SPH-DENSITY: NOTICE: %lld gas particles have fewer than DesNumNgb-MaxNumNgbDeviation=%g neighbours within the "
               "largest smoothing length allowed (%g, %g of the region); their densities count only those\n",
               tot_capped, All.DesNumNgb - All.MaxNumNgbDeviation, par.HsmlLimit, HSML_LIMIT_OF_REGION);

  // the cycle counts of the passes are maxima over the tasks already
  Logs.timer_start(CPU_DENSIMBALANCE);
  MPI_Allreduce(MPI_IN_PLACE, &max_ncycles, 1, MPI_INT, MPI_MAX, D->Communicator);
  Logs.timer_stop(CPU_DENSIMBALANCE);

  // The foreign node and point counts are saved before the storage is freed, for the report below.
  const int nforeignnodes = NumForeignNodes, nforeignpoints = NumForeignPoints;
  density_storage_free();
  myfree(Right);
  myfree(Left);
  myfree(targets);

  mpi_printf("SPH-DENSITY: density computation done. took %8.3f\n", MPI_Wtime() - tstart);

  Logs.timer_start(CPU_LOGS);
  // A running total of densities computed over the whole run, passed to the report together with
  // this step's count.
  All.TotNumDensity += ntot;
  sph_walk_report(Logs.FdDensity, sph_report_timers{CPU_DENSITY, CPU_DENSWALK, CPU_DENSIMBALANCE, CPU_DENSFETCH}, ntot,
                  All.TotNumDensity, NumNodes, MaxNodes, nforeignnodes, MaxForeignNodes, nforeignpoints, MaxForeignPoints, max_ncycles,
                  D->Communicator);
  Logs.timer_stop(CPU_LOGS);

  Logs.timer_stop(CPU_DENSITY);
}
