#ifndef VORTAN_TREE_TREE_SUMMARY_H
#define VORTAN_TREE_TREE_SUMMARY_H

// The bottom-up node summary and the top-leaf exchange of the tree, written
// once for every node type; a node type brings its accumulator (the contract
// in tree/tree.h). Included by the files that instantiate a tree.

#include <cstring>

#include "tree/tree.h"

// The recursion calls itself directly, so summing a branch costs no dynamic
// dispatch per node.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
template <typename A>
void tree<node, partset, point_data, foreign_point_data>::tree_summarise_node(int no, int mode)
{
  if(no < MaxPart || no >= MaxPart + MaxNodes)
    FATAL_ERROR("no internal node\n");

  node *nop = get_nodep(no);

  if(mode == MODE_TOP_LEVEL)
    {
      int p = nop->nextnode;
      if(p < MaxPart || p >= FirstNonTopLevelNode) // a top leaf, summarised already
        return;
    }

  A acc(*this, nop);
  const int endleaf = MaxPart + MaxNodes + D->NTopleaves;

  for(int p = nop->nextnode; p != nop->sibling;)
    {
      if(p < MaxPart)
        {
          acc.add_particle(p);
          p = Nextnode[p];
        }
      else if(p < MaxPart + MaxNodes)
        {
          tree_summarise_node<A>(p, mode);
          const node *c = get_nodep(p);
          acc.add_child(c);
          p = c->sibling;
        }
      else if(p < endleaf)
        p = Nextnode[p - MaxNodes]; // the placeholder of an empty or foreign top leaf
      else if constexpr(A::with_points)
        {
          int k = p - ImportedNodeOffset;
          if(k >= NumPartImported)
            FATAL_ERROR("n=%d >= NumPartImported=%d   MaxPart=%d MaxNodes=%d  D->NTopleaves=%d", k, NumPartImported, MaxPart, MaxNodes,
                        D->NTopleaves);
          acc.add_point(Points[k]);
          p = Nextnode[p - MaxNodes];
        }
      else
        FATAL_ERROR("Ups!"); // an imported point in a tree that never imports
    }

  acc.finish(nop);
  nop->set_cannot_be_opened_locally(0);
}

// A top leaf's summary in transit.
template <typename carried>
struct topleaf_record
{
  carried summary;
  unsigned char not_empty;
};

template <typename node, typename partset, typename point_data, typename foreign_point_data>
template <typename A>
void tree<node, partset, point_data, foreign_point_data>::tree_exchange_topleaf_summaries()
{
  typedef typename A::carried carried;
  typedef topleaf_record<carried> record;
  const int ntask  = D->NTask;
  const int nleaf  = D->NTopleaves;
  record *glob     = static_cast<record *>(mymalloc("glob_leaf_node_data", nleaf * sizeof(record)));
  int *recvcounts  = static_cast<int *>(mymalloc("recvcounts", sizeof(int) * ntask));
  int *recvoffset  = static_cast<int *>(mymalloc("recvoffset", sizeof(int) * ntask));

  for(int t = 0; t < ntask; t++)
    recvcounts[t] = 0;
  for(int j = 0; j < nleaf; j++)
    recvcounts[D->TaskOfLeaf[j]]++;
  for(int t = 0; t < ntask; t++)
    recvoffset[t] = t ? recvoffset[t - 1] + recvcounts[t - 1] : 0;

  const int mine = recvcounts[D->ThisTask];
  record *loc    = static_cast<record *>(mymalloc("loc_leaf_node_data", (mine + 1) * sizeof(record)));
  for(int j = 0, n = 0; j < nleaf; j++)
    if(D->TaskOfLeaf[j] == D->ThisTask)
      {
        const node *nop = get_nodep(NodeIndex[j]);
        record &r       = loc[n++];
        memset(static_cast<void *>(&r), 0, sizeof(r)); // no stray bytes in the padding
        memcpy(static_cast<void *>(&r.summary), static_cast<const carried *>(nop), sizeof(carried));
        r.not_empty = nop->not_empty;
      }

  // counts in records: a byte count could pass what an int holds
  MPI_Allgatherv(loc, mine, mpi_record_type<record>(), glob, recvcounts, recvoffset, mpi_record_type<record>(), D->Communicator);

  // The owners of leaves on this island wrote them into the shared nodes
  // already; the island's first rank fills in the others.
  if(TreeSharedMem_ThisTask == 0)
    {
      const int mynode = Shmem.GetNodeIDForSimulCommRank[D->ThisTask];
      for(int t = 0; t < ntask; t++)
        recvcounts[t] = 0;
      for(int j = 0; j < nleaf; j++)
        {
          int t           = D->TaskOfLeaf[j];
          const record &r = glob[recvoffset[t] + recvcounts[t]++];
          if(Shmem.GetNodeIDForSimulCommRank[t] == mynode)
            continue;
          node *nop                      = get_nodep(NodeIndex[j]);
          static_cast<carried &>(*nop) = r.summary;
          nop->not_empty                 = r.not_empty;
          A::received(*nop);
        }
    }

  myfree(loc);
  myfree(recvoffset);
  myfree(recvcounts);
  myfree(glob);
}

#endif
