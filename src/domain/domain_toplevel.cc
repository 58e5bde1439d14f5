// The top-level tree: built identically on all tasks from globally summed
// costs and counts, refined breadth-wise, one sparse sum per scan.
#include <mpi.h>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "mpi_utils/allreduce_sum.h"
#include "sort/cxxsort.h"

// Keys resolve 64 levels; a cell below this level could not be told from its
// children by the tree's integer positions.
#define DOMAIN_MAX_REFINE_LEVEL 62

namespace
{
// cost and particle count of a new node, summed over the tasks in one go
struct cost_and_count
{
  // Cost of the node's particles, summed over the tasks.
  double cost;
  // Number of the node's particles, summed over the tasks.
  long long count;

  // A record counts as nonzero when either member differs from zero.
  bool operator!=(int zero) const { return cost != zero || count != zero; }
  // Adds costs and counts separately, so a sum over tasks treats each member on its own.
  cost_and_count &operator+=(const cost_and_count &o)
  {
    cost += o.cost;
    count += o.count;
    return *this;
  }
};
}  // namespace

template <typename partset>
void domain<partset>::domain_determineTopTree()
{
  double t0 = MPI_Wtime();

  // mp pairs each local particle's key with its cost; once sorted, it gives every node a
  // contiguous run.
  mp = (domain_peano_hilbert_data *)mymalloc_movable(&mp, "mp", Tp->NumPart * sizeof(domain_peano_hilbert_data));

  double costsum = 0;
  for(int i = 0; i < Tp->NumPart; i++)
    {
      const particle_data &p = Tp->P[i];
      peanokey key           = peano_hilbert_key(p.IntPos[0], p.IntPos[1], p.IntPos[2], BITS_FOR_POSITIONS);
      // domain_key gets the same keys, in particle order rather than sorted.
      domain_key[i]          = key;
      mp[i].key              = key;

      // Each particle costs at least NormFactorLoad, and gas (type 0) adds NormFactorLoadSph.
      double cost = domain_get_cost_summed_over_timebins(i) + NormFactorLoad;
      if(p.getType() == 0)
        cost += NormFactorLoadSph;
      mp[i].cost = cost;
      costsum += mp[i].cost;
    }

  double sum;
  MPI_Allreduce(&costsum, &sum, 1, MPI_DOUBLE, MPI_SUM, Communicator);
  domain_printf("DOMAIN: Sum=%g  TotalCost=%g  NumTimeBinsToBeBalanced=%d  MultipleDomains=%d\n", sum, TotalCost,
                NumTimeBinsToBeBalanced, MultipleDomains);

  // Sorted by key, the particles of any node form one run starting at PIndex with Count entries,
  // which domain_do_local_refine splits.
  mycxxsort(mp, mp + Tp->NumPart, domain_compare_key);

  NTopnodes            = 1;
  NTopleaves           = 1;
  TopNodes[0].Daughter = -1;
  TopNodes[0].Leaf     = 0;
  topNodes[0].Level    = 0;
  // Count is local while CountTot and Cost are global, so every task makes the same refinement
  // decisions.
  topNodes[0].Count    = Tp->NumPart;
  topNodes[0].PIndex   = 0;
  topNodes[0].StartKey = peanokey{0, 0, 0};
  topNodes[0].CountTot = TotNumPartDecomposed;
  topNodes[0].Cost     = sum;

  int *list = (int *)mymalloc_movable(&list, "list", MaxTopNodes * sizeof(int));

  // Example: 4 tasks with TopNodeFactor 2.5 give a limit of 0.1.
  const double limit = 1.0 / (NTask * All.TopNodeFactor);
  int iter = 0, nlist;
  bool note_printed = false;

  do
    {
      nlist      = 0;
      // Fixed at the start of the scan, so children made in this scan are only examined in the
      // next one.
      int nscan  = NTopnodes;
      for(int n = 0; n < nscan; n++)
        {
          // Skipped are nodes already refined, nodes not above the limit and nodes with at most
          // one particle over all tasks.
          if(TopNodes[n].Daughter >= 0 || !(topNodes[n].Cost > limit) || topNodes[n].CountTot <= 1)
            continue;

          if(topNodes[n].Level >= DOMAIN_MAX_REFINE_LEVEL)
            {
              // stays a leaf, however costly; only a scan that refines counts
              if(!note_printed)
                domain_printf(
                    "DOMAIN: Note: we would like to refine top-tree beyond the level allowed by the selected positional accuracy.\n");
              note_printed = true;
              continue;
            }

          // Reserves room for eight children per listed node plus this one; as all tasks list the
          // same nodes, they grow in step. Growing can move list, so its address is passed.
          while(MaxTopNodes < NTopnodes + 8 * nlist + 8)
            domain_grow_topnode_storage(&list);

          list[nlist++] = n;
        }

      // The loop ends with the first scan that lists no node.
      if(nlist > 0)
        {
          domain_do_local_refine(nlist, list);
          iter++;
        }
    }
  while(nlist > 0);

  myfree_movable(list);
  myfree_movable(mp);

  // Leaves are numbered in the order of the walk; a root never refined is the single leaf 0.
  if(TopNodes[0].Daughter == -1)
    {
      TopNodes[0].Leaf         = 0;
      domain_leaf_cost[0].Cost = topNodes[0].Cost;
      NTopleaves               = 1;
    }
  else
    {
      NTopleaves = 0;
      for(int i = 0; i < 8; i++)
        domain_walktoptree(TopNodes[0].Daughter + i);
    }

  domain_printf("DOMAIN: NTopleaves=%d, determination of top-level tree involved %d iterations and took %g sec\n", NTopleaves, iter,
                MPI_Wtime() - t0);
}

template <typename partset>
void domain<partset>::domain_grow_topnode_storage(int **list)
{
  domain_printf("DOMAIN: Increasing TopNodeAllocFactor=%g  ", All.TopNodeAllocFactor);
  // The factor grows by 30 % per call, and the run stops once it exceeds 1000.
  All.TopNodeAllocFactor *= 1.3;
  domain_printf("new value=%g\n", All.TopNodeAllocFactor);
  if(All.TopNodeAllocFactor > 1000)
    FATAL_ERROR("something seems to be going seriously wrong here. Stopping.\n");

  MaxTopNodes = domain_max_topnodes();

  // all of these lie below other blocks of the decomposition: movable
  topNodes         = (local_topnode_data *)myrealloc_movable(topNodes, MaxTopNodes * sizeof(local_topnode_data));
  // Every array indexed by top node follows the new size, and so does the caller's list.
  TopNodes         = (topnode_data *)myrealloc_movable(TopNodes, MaxTopNodes * sizeof(topnode_data));
  TaskOfLeaf       = (int *)myrealloc_movable(TaskOfLeaf, MaxTopNodes * sizeof(int));
  domain_leaf_cost = (domain_cost_data *)myrealloc_movable(domain_leaf_cost, MaxTopNodes * sizeof(domain_cost_data));
  *list            = (int *)myrealloc_movable(*list, MaxTopNodes * sizeof(int));
}

template <typename partset>
void domain<partset>::domain_do_local_refine(int n, int *list)
{
  cost_and_count *worklist = (cost_and_count *)mymalloc("worklist", 8 * n * sizeof(cost_and_count));

  for(int k = 0; k < n; k++)
    {
      const int p   = list[k];
      // The eight children take the next free slots; one leaf becomes eight, so the leaf count
      // grows by seven.
      const int sub = NTopnodes;

      TopNodes[p].Daughter = sub;
      NTopnodes += 8;
      NTopleaves += 7;

      const local_topnode_data &parent = topNodes[p];
      // Three key bits per level, so a deeper parent gives a smaller shift for the children's
      // start-key offsets.
      const int shift                  = 3 * (BITS_FOR_POSITIONS - parent.Level - 1);

      for(int i = 0; i < 8; i++)
        {
          TopNodes[sub + i].Daughter = -1;
          local_topnode_data &child  = topNodes[sub + i];
          child.Level                = parent.Level + 1;
          child.StartKey             = parent.StartKey + get_peanokey_offset(i, shift);
          child.Count                = 0;
          child.Cost                 = 0;
          // An empty child keeps its parent's PIndex, so its run start is still defined.
          child.PIndex               = parent.PIndex;
        }

      // the parent's particles are a run of the sorted keys: split it
      int j = 0;
      for(int q = parent.PIndex; q < parent.PIndex + parent.Count; q++)
        {
          // The keys are sorted, so j only moves forward; a key below the next child's start
          // belongs to child j, and j stops at 7, the last child.
          while(j < 7 && mp[q].key >= topNodes[sub + j + 1].StartKey)
            j++;
          local_topnode_data &child = topNodes[sub + j];
          // The first particle that falls in a child sets the start of its run.
          if(child.Count == 0)
            child.PIndex = q;
          child.Count++;
          child.Cost += mp[q].cost;
        }

      // Eight records per refined node, in list order, so one sum covers the whole scan.
      for(int i = 0; i < 8; i++)
        worklist[8 * k + i] = cost_and_count{topNodes[sub + i].Cost, topNodes[sub + i].Count};
    }

  // Collective: every task calls it with the same n, since all build the same list.
  allreduce_sum(worklist, 8 * n, Communicator);

  for(int k = 0; k < n; k++)
    {
      const int sub = TopNodes[list[k]].Daughter;
      for(int i = 0; i < 8; i++)
        {
          topNodes[sub + i].Cost     = worklist[8 * k + i].cost;
          // Count keeps the local number and PIndex the local run; only CountTot and Cost are
          // global.
          topNodes[sub + i].CountTot = worklist[8 * k + i].count;
        }
    }

  myfree(worklist);
}

template <typename partset>
void domain<partset>::domain_walktoptree(int no)
{
  if(TopNodes[no].Daughter == -1)
    {
      // Leaves get numbers depth-first, children 0 to 7 in turn; domain_leaf_cost is indexed by
      // that number.
      TopNodes[no].Leaf                = NTopleaves;
      domain_leaf_cost[NTopleaves].Cost = topNodes[no].Cost;
      NTopleaves++;
    }
  else
    for(int i = 0; i < 8; i++)
      domain_walktoptree(TopNodes[no].Daughter + i);
}

template void domain<simparticles>::domain_determineTopTree();
template void domain<simparticles>::domain_do_local_refine(int, int *);
template void domain<simparticles>::domain_walktoptree(int);
template void domain<simparticles>::domain_grow_topnode_storage(int **);
