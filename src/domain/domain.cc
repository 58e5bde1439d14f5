// The driver of the domain decomposition, the storage of the top-level tree,
// the cost model and the balance report.
#include "domain/domain.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"

template <typename partset>
void domain<partset>::domain_decomposition(domain_options mode)
{
  // Mode is set first because domain_printf and domain_init_sum_cost both read it; in COLL_SUBFIND
  // mode only the current bin is balanced.
  Mode = mode;

  Logs.timer_start(CPU_DOMAIN);
  double t0 = MPI_Wtime();

  domain_printf("DOMAIN: Begin domain decomposition (sync-point %d).\n", All.NumCurrentTiStep);

  do_box_wrapping();
  domain_init_sum_cost();
  domain_find_total_cost();

  // This comes after domain_find_total_cost because the capacity comes from domain_max_topnodes,
  // which depends on the final MultipleDomains. It aborts if storage from an earlier decomposition
  // was not released with domain_free().
  domain_allocate();
  // keys of the particles held; the exchange resizes it to those received
  domain_key       = (peanokey *)mymalloc_movable(&domain_key, "domain_key", Tp->NumPart * sizeof(peanokey));
  domain_leaf_cost = (domain_cost_data *)mymalloc_movable(&domain_leaf_cost, "domain_leaf_cost", MaxTopNodes * sizeof(domain_cost_data));
  topNodes         = (local_topnode_data *)mymalloc_movable(&topNodes, "topNodes", MaxTopNodes * sizeof(local_topnode_data));

  domain_determineTopTree();
  domain_combine_multipledomains();

  // After this point only domain_key is still needed, by the exchange and the curve ordering; the
  // tree-building arrays are released here.
  myfree_movable(topNodes);
  myfree_movable(domain_leaf_cost);

  // In the group-finder modes no particle moves: only the top tree and TaskOfLeaf are produced.
  if(Mode == STANDARD)
    {
      domain_rearrange_particle_sequence();
      domain_exchange();
    }
  // COLL_SUBFIND would prepare the group finder's exchange here; this build has none

  domain_printf("DOMAIN: domain decomposition done. (took in total %g sec)\n", MPI_Wtime() - t0);

  if(Mode == STANDARD)
    {
      Logs.timer_start(CPU_PEANO);
      // This needs domain_key, so it must run before the key array is freed two lines below.
      peano_hilbert_order(domain_key);
      Logs.timer_stop(CPU_PEANO);
    }

  myfree_movable(domain_key);
  // This uses only TaskOfLeaf, so it can run after domain_key is gone. It also shrinks the
  // top-node arrays to their final sizes.
  domain_build_list_of_topleaves();

  if(Mode == STANDARD)
    domain_report_balance();

  Logs.timer_stop(CPU_DOMAIN);
}

template <typename partset>
void domain<partset>::domain_build_list_of_topleaves()
{
  myfree_movable(ListOfTopleaves);
  // TaskOfLeaf and TopNodes are reallocated from MaxTopNodes entries down to the counts actually
  // used. ListOfTopleaves is released above and allocated again here at NTopleaves entries.
  TaskOfLeaf      = (int *)myrealloc_movable(TaskOfLeaf, NTopleaves * sizeof(int));
  TopNodes        = (topnode_data *)myrealloc_movable(TopNodes, NTopnodes * sizeof(topnode_data));
  ListOfTopleaves = (int *)mymalloc_movable(&ListOfTopleaves, "ListOfTopleaves", NTopleaves * sizeof(int));

  // This is a counting sort of leaves by task. Example with NTask=2 and TaskOfLeaf={1,0,1,0,0}:
  // the counts become {3,2} and FirstTopleafOfTask becomes {0,3}.
  for(int t = 0; t < NTask; t++)
    NumTopleafOfTask[t] = 0;
  for(int leaf = 0; leaf < NTopleaves; leaf++)
    NumTopleafOfTask[TaskOfLeaf[leaf]]++;

  FirstTopleafOfTask[0] = 0;
  for(int t = 1; t < NTask; t++)
    FirstTopleafOfTask[t] = FirstTopleafOfTask[t - 1] + NumTopleafOfTask[t - 1];

  // The counts are reset and refilled as insertion cursors. Leaves are scanned in ascending order,
  // so each task's list comes out increasing: here ListOfTopleaves={1,3,4,0,2}.
  for(int t = 0; t < NTask; t++)
    NumTopleafOfTask[t] = 0;
  for(int leaf = 0; leaf < NTopleaves; leaf++)
    {
      int t                                                      = TaskOfLeaf[leaf];
      ListOfTopleaves[FirstTopleafOfTask[t] + NumTopleafOfTask[t]++] = leaf;
    }
}

template <typename partset>
int domain<partset>::domain_max_topnodes() const
{
  // Example: TopNodeFactor 2.5, NTask 16 and MultipleDomains 3 give n=120. That exceeds the floor
  // of 100, so the result is 120 times TopNodeAllocFactor.
  int n = (int)(All.TopNodeFactor * NTask * MultipleDomains);
  return (int)(All.TopNodeAllocFactor * std::max(100, n));
}

template <typename partset>
void domain<partset>::domain_allocate()
{
  domain_allocate(domain_max_topnodes());
}

template <typename partset>
void domain<partset>::domain_allocate(int maxtopnodes)
{
  // FirstTopleafOfTask serves as the "allocated" marker; domain_free checks the same pointer.
  if(FirstTopleafOfTask)
    FATAL_ERROR("domain storage already allocated");

  MaxTopNodes = maxtopnodes;

  // The per-task arrays have NTask entries; the three top-node arrays have MaxTopNodes entries.
  FirstTopleafOfTask = (int *)mymalloc_movable(&FirstTopleafOfTask, "FirstTopleafOfTask", NTask * sizeof(int));
  NumTopleafOfTask   = (int *)mymalloc_movable(&NumTopleafOfTask, "NumTopleafOfTask", NTask * sizeof(int));
  TopNodes           = (topnode_data *)mymalloc_movable(&TopNodes, "TopNodes", MaxTopNodes * sizeof(topnode_data));
  TaskOfLeaf         = (int *)mymalloc_movable(&TaskOfLeaf, "TaskOfLeaf", MaxTopNodes * sizeof(int));
  ListOfTopleaves    = (int *)mymalloc_movable(&ListOfTopleaves, "DomainListOfLocalTopleaves", MaxTopNodes * sizeof(int));
}

template <typename partset>
void domain<partset>::domain_free()
{
  if(!FirstTopleafOfTask)
    FATAL_ERROR("domain storage not allocated");

  // the allocator clears the owners' pointers of movable blocks
  myfree_movable(ListOfTopleaves);
  myfree_movable(TaskOfLeaf);
  myfree_movable(TopNodes);
  myfree_movable(NumTopleafOfTask);
  myfree_movable(FirstTopleafOfTask);
}

template <typename partset>
void domain<partset>::domain_printf(const char *fmt, ...)
{
  // Only task 0 prints, and only in STANDARD mode, so the group-finder modes stay silent.
  if(ThisTask == 0 && Mode == STANDARD)
    {
      va_list l;
      va_start(l, fmt);
      vprintf(fmt, l);
      va_end(l);
    }
}

template <typename partset>
void domain<partset>::domain_printf(char *buf)
{
  // Nothing is written unless task 0 has the domain log open and the run started with one of the
  // three listed restart flags. Each report is flushed at once.
  if(ThisTask != 0 || !Logs.FdDomain)
    return;
  if(All.RestartFlag == RST_BEGIN || All.RestartFlag == RST_RESUME || All.RestartFlag == RST_STARTFROMSNAP)
    {
      fputs(buf, Logs.FdDomain);
      Logs.flush_log(Logs.FdDomain);
    }
}

template <typename partset>
void domain<partset>::domain_init_sum_cost()
{
  // Gravity and hydro counts share one array, so a single global sum into 64-bit totals covers
  // both.
  int counts[2 * TIMEBINS];
  long long tot[2 * TIMEBINS];
  for(int b = 0; b < TIMEBINS; b++)
    {
      counts[b]            = Tp->TimeBinsGravity.TimeBinCount[b];
      counts[TIMEBINS + b] = Tp->TimeBinsHydro.TimeBinCount[b];
    }
  sumup_large_ints(2 * TIMEBINS, counts, tot, Communicator);
  const long long *tot_count = tot, *tot_count_sph = tot + TIMEBINS;

  for(int b = 0; b < TIMEBINS; b++)
    {
      domain_to_be_balanced[b] = 0;
      domain_grav_weight[b]    = 1;
      domain_hydro_weight[b]   = 1;
    }

  // The highest active bin is always balanced and is always the first entry of the list.
  const int h                   = All.HighestActiveTimeBin;
  domain_to_be_balanced[h]      = 1;
  ListOfTimeBinsToBeBalanced[0] = h;
  NumTimeBinsToBeBalanced       = 1;

  // Lower bins are added only outside COLL_SUBFIND, and only when occupied bins exist below the
  // decomposition threshold S.
  if(Mode != COLL_SUBFIND && All.SmallestTimeBinWithDomainDecomposition - 1 >= All.LowestOccupiedTimeBin)
    {
      // bin S-1 is active twice per decomposition interval, S-2 four times, ...
      int w = 1;
      for(int b = All.SmallestTimeBinWithDomainDecomposition - 1; b >= All.LowestOccupiedTimeBin; b--)
        {
          // The weight doubles before the skip test, so skipped bins still advance it. Example:
          // with S=5 and lowest occupied bin 2, bin 4 gets 2, bin 3 gets 4 and bin 2 gets 8.
          w *= 2;
          // the current bin may lie below the threshold (first decompositions)
          // and is already listed; twice would count its cost twice
          if(b == h || (tot_count[b] == 0 && tot_count_sph[b] == 0))
            continue;
          // A category with no particles in this bin keeps weight 1.
          if(tot_count[b] > 0)
            domain_grav_weight[b] = w;
          if(tot_count_sph[b] > 0)
            domain_hydro_weight[b] = w;
          ListOfTimeBinsToBeBalanced[NumTimeBinsToBeBalanced++] = b;
          domain_to_be_balanced[b]                               = 1;
        }
    }
}

template <typename partset>
void domain<partset>::domain_find_total_cost()
{
  const int nb = NumTimeBinsToBeBalanced;

  // Interaction counts and particle counts are integers: one exact 64-bit sum
  // of [particles, gas, gravity cost per bin, hydro cost per bin].
  long long sums[2 + 2 * TIMEBINS] = {Tp->NumPart, Tp->NumGas};
  // The layout is two counts, then nb gravity sums, then nb hydro sums. The initializer zeroes
  // everything past the first two entries.
  long long *grav = sums + 2, *hydro = sums + 2 + nb;
  for(int k = 0; k < nb; k++)
    MaxGravCostPerListedTimeBin[k] = 0;

  for(int i = 0; i < Tp->NumPart; i++)
    {
      particle_data &p = Tp->P[i];
      // A zero cost becomes 1, so every particle carries some gravity work.
      if(p.GravCost == 0)
        p.GravCost = 1;

      // A particle counts for listed bin k when k is at or above its own bin, that is, whenever
      // bin k is active the particle is active too.
      for(int k = 0; k < nb; k++)
        if(ListOfTimeBinsToBeBalanced[k] >= p.getTimeBinGrav())
          {
            grav[k] += p.GravCost;
            MaxGravCostPerListedTimeBin[k] = std::max<double>(MaxGravCostPerListedTimeBin[k], p.GravCost);
          }

      if(p.getType() == 0)
        for(int k = 0; k < nb; k++)
          if(ListOfTimeBinsToBeBalanced[k] >= p.getTimeBinHydro())
            hydro[k] += 1;
    }

  MPI_Allreduce(MPI_IN_PLACE, sums, 2 + 2 * nb, MPI_LONG_LONG, MPI_SUM, Communicator);
  MPI_Allreduce(MPI_IN_PLACE, MaxGravCostPerListedTimeBin, nb, MPI_DOUBLE, MPI_MAX, Communicator);

  TotNumPartDecomposed = sums[0];
  for(int k = 0; k < nb; k++)
    {
      GravCostPerListedTimeBin[k]  = grav[k];
      HydroCostPerListedTimeBin[k] = hydro[k];
    }

  // Each particle carries 1/total as its load, so the load category sums to 1; with no particles
  // the factor is 0.
  NormFactorLoad    = sums[0] > 0 ? 1.0 / sums[0] : 0;
  NormFactorLoadSph = sums[1] > 0 ? 1.0 / sums[1] : 0;

  // At this point MultipleDomains counts only the nonempty load categories. TotalCost starts at
  // that count because each such category sums to 1.
  MultipleDomains = (NormFactorLoad > 0) + (NormFactorLoadSph > 0);
  TotalCost       = MultipleDomains;

  // no single particle may carry more than this share of a category
  const double limit = MultipleDomains > 0 ? 1.0 / (MultipleDomains * All.TopNodeFactor * NTask) : 0;

  for(int k = 0; k < nb; k++)
    {
      double hydro = HydroCostPerListedTimeBin[k] > 0 ? 1.0 / HydroCostPerListedTimeBin[k] : 0;
      // With 10 gas particles in a bin the factor would be 0.1; it is capped to 0.05.
      HydroCostNormFactors[k] = std::min(limit, hydro);

      double g = GravCostPerListedTimeBin[k] > 0 ? 1.0 / GravCostPerListedTimeBin[k] : 0;
      // Example: total gravity cost 1000 and a single maximum of 100 give 0.1, which exceeds 0.05.
      // So g becomes 0.05/100 = 0.0005, and the category then sums to 0.5 rather than 1.
      if(g * MaxGravCostPerListedTimeBin[k] > limit)
        g = limit / MaxGravCostPerListedTimeBin[k];
      GravCostNormFactors[k] = g;

      // Only nonempty bin categories are added, and this happens after the limit was fixed.
      if(GravCostPerListedTimeBin[k] > 0)
        MultipleDomains++;
      if(HydroCostPerListedTimeBin[k] > 0)
        MultipleDomains++;

      // the capped factors, as the particles carry them, so that the costs of
      // the leaves add up to this total
      TotalCost += GravCostNormFactors[k] * GravCostPerListedTimeBin[k] + HydroCostNormFactors[k] * HydroCostPerListedTimeBin[k];
    }

  // The capacity is recomputed now that MultipleDomains includes the bin categories.
  MaxTopNodes = domain_max_topnodes();
}

template <typename partset>
double domain<partset>::domain_get_cost_summed_over_timebins(int i) const
{
  // This uses the same capped factors as domain_find_total_cost, without the load terms, so
  // per-particle sums agree with TotalCost's bin part.
  const particle_data &p = Tp->P[i];
  double cost            = 0;

  for(int k = 0; k < NumTimeBinsToBeBalanced; k++)
    if(ListOfTimeBinsToBeBalanced[k] >= p.getTimeBinGrav())
      cost += p.GravCost * GravCostNormFactors[k];

  if(p.getType() == 0)
    for(int k = 0; k < NumTimeBinsToBeBalanced; k++)
      if(ListOfTimeBinsToBeBalanced[k] >= p.getTimeBinHydro())
        cost += HydroCostNormFactors[k];

  return cost;
}

template <typename partset>
void domain<partset>::domain_rearrange_particle_sequence()
{
  for(int i = 0; i < Tp->NumGas; i++)
    if(Tp->P[i].getType() != 0)
      {
        // a star formed from gas: the last gas particle takes its slot
        int last = Tp->NumGas - 1;
        // The last gas particle moves into slot i and the non-gas particle leaves the gas block.
        // SphP is copied one way only, because the old contents of slot i belong to the departing
        // particle. The i-- makes the loop recheck the particle just moved in.
        std::swap(Tp->P[i], Tp->P[last]);
        Tp->SphP[i] = Tp->SphP[last];
        std::swap(domain_key[i], domain_key[last]);
        Tp->NumGas--;
        i--;
      }
}

template <typename partset>
void domain<partset>::domain_report_balance()
{
  Logs.timer_start(CPU_LOGS);

  Tp->reconstruct_timebins();

  // Per bin b, summed to task 0 in one go, and the maxima in another: the
  // gravity work G of the particles in bins <= b, the gas count H in bins
  // <= b, the particle counts of bin b, and the loads.
  const int T = TIMEBINS, G = 0, H = T, CNT = 2 * T, CNT_SPH = 3 * T, LOAD = 4 * T, n = 4 * T + 3;
  double loc[4 * TIMEBINS + 3] = {}, sum[4 * TIMEBINS + 3], maxv[4 * TIMEBINS + 3];

  double gcost[TIMEBINS] = {};
  for(int i = 0; i < Tp->NumPart; i++)
    {
      gcost[Tp->P[i].getTimeBinGrav()] += Tp->P[i].GravCost;
      loc[CNT + Tp->P[i].getTimeBinGrav()] += 1;
      if(Tp->P[i].getType() == 0)
        loc[CNT_SPH + Tp->P[i].getTimeBinHydro()] += 1;
    }
  double cumcost = 0, cumcount = 0, cumgas = 0;
  for(int b = 0; b < T; b++)
    {
      cumcost += gcost[b];
      cumcount += loc[CNT + b];
      cumgas += loc[CNT_SPH + b];
      // The tiny count term keeps the value nonzero on tasks that hold particles.
      loc[G + b] = cumcost * domain_grav_weight[b] + cumcount * 1.0e-37;
      loc[H + b] = cumgas;
    }
  loc[LOAD]     = Tp->NumPart;
  loc[LOAD + 1] = Tp->NumGas;
  loc[LOAD + 2] = Tp->NumPart - Tp->NumGas;

  // One reduction gives the sums and a second gives the maxima, both on task 0 only.
  MPI_Reduce(loc, sum, n, MPI_DOUBLE, MPI_SUM, 0, Communicator);
  MPI_Reduce(loc, maxv, n, MPI_DOUBLE, MPI_MAX, 0, Communicator);

  if(ThisTask == 0)
    {
      const double eps = 1.0e-60;

      // bins 0 .. the highest occupied one
      int nb = 1;
      // nb becomes one past the highest bin occupied on any task.
      for(int b = 0; b < T; b++)
        if(sum[CNT + b] > 0 || sum[CNT_SPH + b] > 0)
          nb = b + 1;

      double avg[4 * TIMEBINS];
      for(int j = 0; j < 2 * T; j++)
        avg[j] = sum[j] / NTask;

      double A = 0, A_H = 0;
      for(int b = 0; b < nb; b++)
        {
          // A is the average per-task work summed over the balanced bins.
          A += domain_to_be_balanced[b] * avg[G + b];
          A_H += domain_to_be_balanced[b] * avg[H + b];
        }

      char buf[(TIMEBINS + 10) * 120];
      int len = snprintf(buf, sizeof(buf), "\nDOMAIN BALANCE, Sync-Point %d, Time: %g\n", All.NumCurrentTiStep, All.Time);
      len += snprintf(buf + len, sizeof(buf) - len,
                      "Timebins:       Gravity       Hydro  cumulative      grav-balance       hydro-balance\n");

      // cum[b] counts the gravity particles in bins 0 to b.
      unsigned long long cumulative = 0, cum[TIMEBINS];
      for(int b = 0; b < T; b++)
        cum[b] = cumulative += (unsigned long long)sum[CNT + b];

      // Rows run from the highest bin down, skipping empty bins. '>' marks the current bin, '|'
      // marks bins at or above the threshold, and '*' marks balanced bins.
      for(int b = T - 1; b >= 0; b--)
        {
          if(sum[CNT + b] == 0 && sum[CNT_SPH + b] == 0)
            continue;
          double gbal = 0, gwork = 0, hbal = 0, hwork = 0;
          if(sum[CNT + b] > 0)
            {
              gbal  = maxv[G + b] / (eps + avg[G + b]);
              // Only a balanced bin's excess over the average adds to A. Example: A=10, average 4
              // and maximum 6 give (2+10)/10 = 1.2.
              gwork = ((maxv[G + b] - avg[G + b]) * domain_to_be_balanced[b] + A) / (A + eps);
            }
          if(sum[CNT_SPH + b] > 0)
            {
              hbal  = maxv[H + b] / (eps + avg[H + b]);
              hwork = ((maxv[H + b] - avg[H + b]) * domain_to_be_balanced[b] + A_H) / (A_H + eps);
            }
          len += snprintf(buf + len, sizeof(buf) - len, "%c%cbin=%2d     %10llu  %10llu  %10llu    %6.3f |%6.3f  %c   %6.3f |%6.3f\n",
                          b == All.HighestActiveTimeBin ? '>' : ' ', b >= All.SmallestTimeBinWithDomainDecomposition ? '|' : ' ', b,
                          (unsigned long long)sum[CNT + b], (unsigned long long)sum[CNT_SPH + b], cum[b], gbal, gwork,
                          domain_to_be_balanced[b] ? '*' : ' ', hbal, hwork);
        }

      char dashes[86];
      memset(dashes, '-', 85);
      dashes[85] = 0;

      double work = 0, work_h = 0;
      for(int b = 0; b < nb; b++)
        {
          // This sums the per-bin maxima, which may come from different tasks, relative to A.
          work += domain_to_be_balanced[b] * maxv[G + b] / (A + eps);
          work_h += domain_to_be_balanced[b] * maxv[H + b] / (A_H + eps);
        }

      len += snprintf(buf + len, sizeof(buf) - len, "%s\n", dashes);
      // Each load ratio is max·NTask/sum, for collisionless particles, gas and all particles.
      // Example: 4 tasks, a sum of 1000 and a maximum of 300 give 1.2.
      len += snprintf(buf + len, sizeof(buf) - len, "BALANCE,  LOAD:  %6.3f      %6.3f      %6.3f  WORK:     %6.3f              %6.3f\n",
                      maxv[LOAD + 2] * NTask / (eps + sum[LOAD + 2]), maxv[LOAD + 1] * NTask / (eps + sum[LOAD + 1]),
                      maxv[LOAD] * NTask / (eps + sum[LOAD]), work, work_h);
      snprintf(buf + len, sizeof(buf) - len, "%s\n\n", dashes);

      // buf is a non-const char array, so the char* overload is chosen and the report goes to the
      // domain log, not standard output.
      domain_printf(buf);
    }

  Logs.timer_stop(CPU_LOGS);
}

// Only simparticles is instantiated in this file.
template class domain<simparticles>;
