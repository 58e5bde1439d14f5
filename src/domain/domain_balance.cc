// Combining the leaves of the top-level tree onto tasks: the leaf sequence is
// cut into segments, which are dealt to the tasks so that no task exceeds an
// allowed imbalance in any cost category. Many settings are tried, one per
// task per round, and the best success of the first successful round wins.
#include <mpi.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "mpi_utils/allreduce_sum.h"
#include "sort/cxxsort.h"

#define DOMAIN_FAILED_SETTING 1.0e306

namespace
{
// The cost categories of a leaf in "cost_data": load, gas load, then the
// gravity and the hydro cost of each listed time bin.
struct cost_layout
{
  int nb;
  int stride() const { return 2 * (nb + 1); }
  static int load() { return 0; }
  static int loadsph() { return 1; }
  int grav(int k) const { return 2 + k; }
  int hydro(int k) const { return 2 + nb + k; }
};
}  // namespace

template <typename partset>
void domain<partset>::domain_combine_multipledomains()
{
  double t0 = MPI_Wtime();

  const int nb = NumTimeBinsToBeBalanced;
  const cost_layout L{nb};
  const int stride = L.stride();

  double *cost_data = (double *)mymalloc_clear("cost_data", (size_t)NTopleaves * stride * sizeof(double));

  for(int i = 0; i < Tp->NumPart; i++)
    {
      const particle_data &p = Tp->P[i];
      double *c              = cost_data + (size_t)n_to_no(i) * stride;

      c[L.load()] += NormFactorLoad;
      for(int k = 0; k < nb; k++)
        if(ListOfTimeBinsToBeBalanced[k] >= p.getTimeBinGrav())
          c[L.grav(k)] += p.GravCost * GravCostNormFactors[k];

      if(p.getType() == 0)
        {
          c[L.loadsph()] += NormFactorLoadSph;
          for(int k = 0; k < nb; k++)
            if(ListOfTimeBinsToBeBalanced[k] >= p.getTimeBinHydro())
              c[L.hydro(k)] += HydroCostNormFactors[k];
        }
    }

  allreduce_sum(cost_data, NTopleaves * stride, Communicator);

  // The settings: nextra segments fewer than D, and an allowed imbalance
  // above the one that cutting into D - nextra segments implies by itself.
  const int D = NTask * MultipleDomains;
  int nextra_list[64], n_nextra = 0;
  double f = 0.01;
  for(int nextra = 0, prev = -1; nextra <= NTask && n_nextra < 63; nextra = (int)(f * NTask), f *= 1.25)
    {
      if(nextra == prev)
        continue;
      prev = nextra;
      if(D - nextra >= 1)
        nextra_list[n_nextra++] = nextra;
    }

  // A tree with fewer leaves than every one of these segment counts cannot
  // be cut by any of them (few particles on many tasks). Then one more count,
  // as many segments as leaves, so that the run goes on; its last setting
  // accepts any imbalance and cannot fail.
  bool cuttable = false;
  for(int j = 0; j < n_nextra; j++)
    if(D - nextra_list[j] <= NTopleaves)
      cuttable = true;
  if(!cuttable)
    nextra_list[n_nextra++] = D - std::max(1, std::min(D, NTopleaves));

  auto for_each_setting = [&](auto &&emit) {
    for(int j = 0; j < n_nextra; j++)
      {
        const int nextra  = nextra_list[j];
        const double base = (double)D / (double)(D - nextra);
        const bool added  = !cuttable && j == n_nextra - 1;
        const double end  = added ? base + 1.5 : 2.5;
        for(double t = 0.01; base + t < end; t *= 1.25)
          emit(balance_try_data{nextra, base + t});
        if(added)
          emit(balance_try_data{nextra, DBL_MAX});
      }
  };

  int nsettings = 0;
  for_each_setting([&](const balance_try_data &) { nsettings++; });

  balance_try_data *balance_try = (balance_try_data *)mymalloc("balance_try", nsettings * sizeof(balance_try_data));
  nsettings                     = 0;
  for_each_setting([&](const balance_try_data &s) { balance_try[nsettings++] = s; });

  if(NumNodes == 0)
    determine_compute_nodes();

  domain_printf("DOMAIN: we are going to try at most %d different settings for combining the domains on tasks=%d, nnodes=%d\n", nsettings,
                NTask, NumNodes);

  mycxxsort(balance_try, balance_try + nsettings, domain_compare_trybalance);

  for(int round = 0; round * NTask < nsettings; round++)
    {
      const int s   = round * NTask + ThisTask;
      double result = s < nsettings ? domain_evaluate_setting(balance_try[s], cost_data) : DOMAIN_FAILED_SETTING;

      struct
      {
        double value;
        int rank;
      } local = {result, ThisTask}, best;
      MPI_Allreduce(&local, &best, 1, MPI_DOUBLE_INT, MPI_MINLOC, Communicator);

      // the best result is a success exactly when any task succeeded
      if(best.value < DOMAIN_FAILED_SETTING)
        {
          const balance_try_data &win = balance_try[round * NTask + best.rank];
          domain_printf(
              "DOMAIN: best solution found after %d iterations by task=%d for nextra=%d, reaching maximum imbalance of %g|%g\n",
              round + 1, best.rank, win.nextra, NTask * best.value, win.try_balance);

          MPI_Bcast(TaskOfLeaf, NTopleaves, MPI_INT, best.rank, Communicator);

          myfree(balance_try);
          myfree(cost_data);

          domain_printf("DOMAIN: combining multiple-domains took %g sec\n", MPI_Wtime() - t0);
          return;
        }
    }

  FATAL_ERROR("domain balancing failed");
}

template <typename partset>
double domain<partset>::domain_evaluate_setting(const balance_try_data &setting, const double *cost_data)
{
  const int nb = NumTimeBinsToBeBalanced;
  const cost_layout L{nb};
  const int stride = L.stride();
  const int nd     = NTask * MultipleDomains - setting.nextra;

  // a cut needs a leaf for every segment
  if(nd < 1 || nd > NTopleaves)
    return DOMAIN_FAILED_SETTING;

  domain_segments_data *seg = (domain_segments_data *)mymalloc_clear("domainAssign", nd * sizeof(domain_segments_data));

  // Cutting: segment j ends where the summed cost reaches its share, but
  // leaves at least one leaf for each later segment; the last one takes the rest.
  double C = 0, total_load = 0;
  for(int j = 0, start = 0; j < nd; j++)
    {
      const double target = (j + 1) * TotalCost / nd + 0.5 * TotalCost / NTopleaves;
      int end             = start;
      double segcost      = domain_leaf_cost[start].Cost;
      while(end + 1 < NTopleaves && (C + segcost + domain_leaf_cost[end + 1].Cost < target || j == nd - 1) &&
            NTopleaves - end > nd - j)
        {
          end++;
          segcost += domain_leaf_cost[end].Cost;
        }

      seg[j].start = start;
      seg[j].end   = end;
      for(int leaf = start; leaf <= end; leaf++)
        {
          const double *c = cost_data + (size_t)leaf * stride;
          seg[j].load += c[L.load()];
          seg[j].loadsph += c[L.loadsph()];
          for(int k = 0; k < nb; k++)
            {
              seg[j].bin_GravCost[k] += c[L.grav(k)];
              seg[j].bin_HydroCost[k] += c[L.hydro(k)];
            }
        }

      C += segcost;
      total_load += seg[j].load;
      start = end + 1;
    }

  domain_printf("DOMAIN: total_cost=%g  total_load=%g\n", C, total_load);

  domain_segments_data *tasklist = (domain_segments_data *)mymalloc_clear("tasklist", NTask * sizeof(domain_segments_data));

  // the value of one category of a segment or of a task's sums
  auto gravcost  = [](const domain_segments_data &d, int k) { return d.bin_GravCost[k]; };
  auto hydrocost = [](const domain_segments_data &d, int k) { return d.bin_HydroCost[k]; };

  struct queue
  {
    cost_queue_data *q;
    int pos;
  };
  queue queues[2 * TIMEBINS + 2];
  int nq = 0;

  auto make_queue = [&](auto value) {
    cost_queue_data *q = (cost_queue_data *)mymalloc("cost_queues", nd * sizeof(cost_queue_data));
    for(int j = 0; j < nd; j++)
      q[j] = cost_queue_data{value(seg[j]), j};
    mycxxsort(q, q + nd, domain_sort_cost_queue_data);
    queues[nq++] = queue{q, 0};
  };

  for(int k = 0; k < nb; k++)
    {
      if(GravCostPerListedTimeBin[k] > 0)
        make_queue([&](const domain_segments_data &d) { return gravcost(d, k); });
      if(HydroCostNormFactors[k] > 0)
        make_queue([&](const domain_segments_data &d) { return hydrocost(d, k); });
    }
  if(NormFactorLoad > 0)
    make_queue([](const domain_segments_data &d) { return d.load; });
  if(NormFactorLoadSph > 0)
    make_queue([](const domain_segments_data &d) { return d.loadsph; });

  // the largest category of task i if it took segment j
  auto max_with = [&](int i, int j) {
    const domain_segments_data &t = tasklist[i], &s = seg[j];
    double m = std::max(0.0, std::max(t.load + s.load, t.loadsph + s.loadsph));
    for(int k = 0; k < nb; k++)
      m = std::max(m, std::max(t.bin_GravCost[k] + s.bin_GravCost[k], t.bin_HydroCost[k] + s.bin_HydroCost[k]));
    return m;
  };

  auto give = [&](int i, int j) {
    domain_segments_data &t = tasklist[i];
    seg[j].task             = i;
    seg[j].used             = 1;
    t.load += seg[j].load;
    t.loadsph += seg[j].loadsph;
    for(int k = 0; k < nb; k++)
      {
        t.bin_GravCost[k] += seg[j].bin_GravCost[k];
        t.bin_HydroCost[k] += seg[j].bin_HydroCost[k];
      }
  };

  double max_achieved = 0;
  int ndomains_left   = nd;
  int targets         = 0;

  if(nq == 0)
    {
      // nothing to balance (no particles): everything to the first task
      for(int j = 0; j < nd; j++)
        give(0, j);
      ndomains_left = 0;
      targets       = 1;
    }

  for(int i = 0, qi = 0; i < NTask && ndomains_left > 0; i++)
    {
      targets      = i + 1;
      int refusals = 0, given = 0;

      while(ndomains_left > 0)
        {
          queue &Q = queues[qi];
          while(Q.pos < nd - 1 && seg[Q.q[Q.pos].index].used)
            Q.pos++;
          if(seg[Q.q[Q.pos].index].used)
            FATAL_ERROR("target=%d   nextqueue=%d  ndomains_left=%d  k == ndomains - 1", i, qi, ndomains_left);
          const int cand = Q.q[Q.pos].index;
          qi             = (qi + 1) % nq;

          const double M = max_with(i, cand);

          if(given > 0 && NTask * M > setting.try_balance)
            {
              if(++refusals > nq)
                {
                  qi = (qi + 1) % nq;
                  break;
                }
              continue;
            }

          give(i, cand);
          given++;
          max_achieved = std::max(max_achieved, M);
          ndomains_left--;

          if(ndomains_left < NTask - i)
            {
              qi = (qi + 1) % nq;
              break;
            }
        }
    }

  double result = DOMAIN_FAILED_SETTING;
  if(ndomains_left == 0)
    {
      result = max_achieved;
      domain_printf("DOMAIN: combining multiple-domains succeeded, target=%d  NTask=%d\n", targets, NTask);
      for(int j = 0; j < nd; j++)
        for(int leaf = seg[j].start; leaf <= seg[j].end; leaf++)
          TaskOfLeaf[leaf] = seg[j].task;
    }

  for(int j = nq - 1; j >= 0; j--)
    myfree(queues[j].q);
  myfree(tasklist);
  myfree(seg);

  return result;
}

template void domain<simparticles>::domain_combine_multipledomains();
template double domain<simparticles>::domain_evaluate_setting(const balance_try_data &, const double *);
