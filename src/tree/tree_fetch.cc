// Walk storage, the fetch of nodes held on other islands and the hand-over of
// addresses to island peers and listeners.
#include <algorithm>

#include "data/simparticles.h"
#include "gravtree/gravtree.h"
#include "ngbtree/ngbtree.h"
#include "tree/tree.h"

// Sizes the walk stacks from the local particle count. The work stack starts at 1.5 entries per
// particle, with a floor of 100000. Its hard ceiling is 8 million entries above that, and the
// fetch stack gets 0.1 entries per particle, also with a floor of 100000. For example,
// nlocal=1000000 gives low=1500000, high=9500000 and fetch=100000, while nlocal=10000 gives
// low=100000, high=8100000 and fetch=100000. Step is always 100000.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
walk_stack_sizes tree<node, partset, point_data, foreign_point_data>::default_stack_sizes(long long nlocal)
{
  // The product is computed in double and then truncated, so 1.5*nlocal rounds down before the
  // floor is applied.
  long long low  = std::max(100000LL, static_cast<long long>(1.5 * nlocal));
  long long high = low + 8000000;
  // All four sizes are stored as int, so a ceiling past INT_MAX must stop here rather than wrap.
  if(high > INT_MAX)
    FATAL_ERROR("a walk over %lld particles would need a work stack of %lld entries, more than an int can count", nlocal, high);
  long long fetch = std::max(100000LL, static_cast<long long>(0.1 * nlocal));
  return walk_stack_sizes{static_cast<int>(low), static_cast<int>(high), 100000, static_cast<int>(fetch)};
}

// Splits a fraction of free memory into foreign-node and foreign-point slots. Each node is
// budgeted with room for eight points. For example, if a node plus eight points took 1000 bytes,
// 1000000000 free bytes at fraction 0.5 would give 500000 nodes and 4000000 points, before the
// caps below.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
typename tree<node, partset, point_data, foreign_point_data>::foreign_capacity
tree<node, partset, point_data, foreign_point_data>::foreign_capacity_for(size_t free_bytes, double fraction, int end_of_tree_points,
                                                                          int end_of_foreign_nodes)
{
  double slots       = fraction * static_cast<double>(free_bytes) / (sizeof(node) + 8 * sizeof(foreign_point_data));
  long long nodes    = static_cast<long long>(slots);
  // Foreign nodes are numbered from EndOfTreePoints and must stay below EndOfForeignNodes, where
  // foreign point numbers begin. The gap between the two bounds the node count.
  long long maxnodes = static_cast<long long>(end_of_foreign_nodes) - end_of_tree_points;
  // A negative gap or a negative slot count clamps to zero nodes rather than producing a negative
  // allocation.
  nodes              = std::max(0LL, std::min(nodes, maxnodes));
  // Foreign points are numbered from EndOfForeignNodes, so the last point index must still fit in
  // an int.
  long long points   = std::min(8 * nodes, static_cast<long long>(INT_MAX) - end_of_foreign_nodes);
  return foreign_capacity{static_cast<int>(nodes), static_cast<int>(std::max(0LL, points))};
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_workstack_allocate(const walk_stack_sizes &s)
{
  // Opening a node needs room for two reserves; a fetch stack smaller than
  // that would defer the root for ever.
  if(s.BaseLow < 1 || s.BaseHigh < s.BaseLow || s.Step < 0 || s.Fetch < 2 * TREE_DESCENT_RESERVE)
    FATAL_ERROR("unusable walk stack sizes low=%d high=%d step=%d fetch=%d (a fetch stack needs at least %d entries)", s.BaseLow,
                s.BaseHigh, s.Step, s.Fetch, 2 * TREE_DESCENT_RESERVE);
  // The buffer is allocated at BaseHigh, but pushes through tree_add_to_work_stack are limited by
  // MaxOnWorkStack, which starts at BaseLow.
  AllocWorkStackBaseLow  = s.BaseLow;
  AllocWorkStackBaseHigh = s.BaseHigh;
  WorkStackStep          = s.Step;
  MaxOnFetchStack        = s.Fetch;
  WorkStack              = static_cast<workstack_data *>(mymalloc("WorkStack", sizeof(workstack_data) * static_cast<size_t>(s.BaseHigh)));
  NumOnWorkStack = NewOnWorkStack = 0;
  MaxOnWorkStack                  = s.BaseLow;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_workstack_add_target(int target)
{
  if(NumOnWorkStack >= AllocWorkStackBaseHigh)
    FATAL_ERROR("more targets (%d) than the work stack holds (%d)", NumOnWorkStack + 1, AllocWorkStackBaseHigh);
  // Seeds a target at node MaxPart on this rank, with MaxPart + D->NTopnodes as its minimum top
  // leaf. This push is checked against the full allocation rather than MaxOnWorkStack.
  WorkStack[NumOnWorkStack++] = workstack_data{target, MaxPart, Shmem.Island_ThisTask, MaxPart + D->NTopnodes};
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_workstack_free()
{
  myfree(WorkStack);
  // Counters are reset together with the pointer, so a later push cannot index the released
  // buffer.
  WorkStack      = nullptr;
  NumOnWorkStack = NewOnWorkStack = 0;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_fetch_storage_allocate(fetch_type ftype)
{
  // The fetch stack is taken first, so the free-byte count read below already excludes it.
  StackToFetch = static_cast<fetch_data *>(mymalloc("StackToFetch", sizeof(fetch_data) * static_cast<size_t>(MaxOnFetchStack)));

  // SPH hydro and timestep walks leave two thirds of free memory untouched, while the other fetch
  // types may claim half.
  double fraction = (ftype == FETCH_SPH_HYDRO || ftype == FETCH_SPH_TREETIMESTEP) ? 0.33 : 0.5;
  foreign_capacity c = foreign_capacity_for(Mem.FreeBytes, fraction, EndOfTreePoints, EndOfForeignNodes);
  MaxForeignNodes    = c.nodes;
  MaxForeignPoints   = c.points;
  // Movable allocations register the pointer's own address, so the allocator can relocate the
  // block and update Foreign_Nodes and Foreign_Points.
  Foreign_Nodes      = static_cast<node *>(mymalloc_movable(&Foreign_Nodes, "Foreign_Nodes", MaxForeignNodes * sizeof(node)));
  Foreign_Points     = static_cast<foreign_point_data *>(
      mymalloc_movable(&Foreign_Points, "Foreign_Points", MaxForeignPoints * sizeof(foreign_point_data)));

  // Per-walk counters start at zero. The sum_ counters accumulate attached nodes and points over
  // the walk.
  NumForeignNodes = NumForeignPoints = 0;
  sum_NumForeignNodes = sum_NumForeignPoints = 0;
  NumFetchRequests                           = 0;
  NumOnFetchStack                            = 0;

  tree_initialize_leaf_node_access_info();
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_fetch_storage_free()
{
  // Releases the three blocks in the reverse of their allocation order.
  myfree_movable(Foreign_Points);
  myfree_movable(Foreign_Nodes);
  myfree(StackToFetch);
  Foreign_Points = nullptr;
  Foreign_Nodes  = nullptr;
  StackToFetch   = nullptr;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_add_to_fetch_stack(node *nop, int nodetoopen, int shmrank)
{
  // The fetch stack limit is fixed at allocation, and overflow aborts rather than growing the
  // stack.
  if(NumOnFetchStack >= MaxOnFetchStack)
    FATAL_ERROR("we shouldn't get here");
  // each rank asks for a node once per walk, however many targets need it
  if(!nop->mark_fetched_by(Shmem.Island_ThisTask))
    StackToFetch[NumOnFetchStack++] = fetch_data{nodetoopen, shmrank, Shmem.GetGhostRankForSimulCommRank[nop->OriginTask]};
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_add_to_work_stack(int target, int no, int shmrank, int mintopleafnode)
{
  // New entries go above the NumOnWorkStack entries still being processed, so both counts share
  // the limit.
  if(NumOnWorkStack + NewOnWorkStack >= MaxOnWorkStack)
    FATAL_ERROR("we shouldn't get here");
  WorkStack[NumOnWorkStack + NewOnWorkStack++] = workstack_data{target, no, shmrank, mintopleafnode};
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
bool tree<node, partset, point_data, foreign_point_data>::tree_attach_fetched(node *nop, int nn, const node *nodes, int np,
                                                                             const foreign_point_data *points)
{
  // The lock makes the check of the cannot-be-opened flag and the relinking one step. Two island
  // ranks fetching the same node therefore cannot both attach it.
  nop->lock();
  if(!nop->get_cannot_be_opened_locally())
    {
      // another rank of the island was first
      nop->unlock();
      // The caller still advances past this reply's slice, so the duplicate data is simply
      // dropped.
      return false;
    }

  const unsigned char myrank = Shmem.Island_ThisTask;
  // pfirst and plast track the first and last indices of the chain built below. link points at the
  // previous element's forward field, which is still unset.
  int pfirst = -1, plast = -1;
  int *link                  = nullptr;
  unsigned char *link_shmrank = nullptr;

  for(int j = 0; j < nn; j++)
    {
      if(NumForeignNodes >= MaxForeignNodes)
        FATAL_ERROR("We are out of storage for foreign nodes: NumForeignNodes=%d MaxForeignNodes=%d  j=%d n_parts=%d\n"
                    "(a walk's foreign storage is a share of the memory left free: raise MaxMemSize, or lower the tree allocation "
                    "factors to leave more of it free)",
                    NumForeignNodes, MaxForeignNodes, j, np);
      // Nodes and points are threaded into one chain. For example, with nn=2, np=3 and empty
      // storage, the order is EndOfTreePoints, EndOfTreePoints+1, EndOfForeignNodes, +1, +2, and
      // then back to nop's sibling.
      int idx = EndOfTreePoints + NumForeignNodes;
      node *f = &Foreign_Nodes[NumForeignNodes++];
      *f      = nodes[j];
      // Fields copied from the sender are reset, so fetched nodes start unvisited and unmarked on
      // this island.
      f->access               = 0;
      f->flag_already_fetched = 0;
      f->nextnode             = -1;
      // Each element becomes the successor of the previous one, and it resolves on this rank's
      // storage.
      if(link)
        {
          *link         = idx;
          *link_shmrank = myrank;
        }
      else
        pfirst = idx;
      plast        = idx;
      link         = &f->sibling;
      link_shmrank = &f->sibling_shmrank;
    }

  for(int j = 0; j < np; j++)
    {
      if(NumForeignPoints >= MaxForeignPoints)
        FATAL_ERROR("We are out of storage for foreign points: NumForeignPoints=%d MaxForeignPoints=%d  j=%d n_parts=%d\n"
                    "(a walk's foreign storage is a share of the memory left free: raise MaxMemSize, or lower the tree allocation "
                    "factors to leave more of it free)",
                    NumForeignPoints, MaxForeignPoints, j, np);
      int idx               = EndOfForeignNodes + NumForeignPoints;
      foreign_point_data *f = &Foreign_Points[NumForeignPoints++];
      *f                    = points[j];
      if(link)
        {
          *link         = idx;
          *link_shmrank = myrank;
        }
      else
        pfirst = idx;
      plast        = idx;
      link         = &f->Nextnode;
      link_shmrank = &f->Nextnode_shmrank;
    }

  // A reply with no nodes and no points leaves nothing to hang under nop, so it aborts.
  if(plast < 0 || pfirst < 0)
    FATAL_ERROR("plast=%d < 0 || pfirst=%d < 0   n_nodes=%d n_parts=%d", plast, pfirst, nn, np);

  *link                 = nop->sibling;
  *link_shmrank         = nop->sibling_shmrank;
  // The last element continues to nop's old sibling. After the fetched subtree, a walk resumes
  // where it would have gone after nop.
  nop->nextnode         = pfirst;
  nop->nextnode_shmrank = myrank;
  // only now may other walkers open it
  nop->set_cannot_be_opened_locally(0);

  // Only attached data counts, so replies discarded at the lock do not inflate these totals.
  sum_NumForeignNodes += nn;
  sum_NumForeignPoints += np;

  nop->unlock();
  return true;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_fetch_foreign_nodes(fetch_type ftype)
{
  int tagbase;
  // Each fetch type uses its own tag, offset by TreeInfoHandle. Requests from concurrent trees
  // therefore do not match each other's receives.
  switch(ftype)
    {
      case FETCH_GRAVTREE:
        tagbase = TAG_FETCH_GRAVITY;
        break;
      case FETCH_SPH_DENSITY:
        tagbase = TAG_FETCH_SPH_DENSITY;
        break;
      case FETCH_SPH_HYDRO:
        tagbase = TAG_FETCH_SPH_HYDRO;
        break;
      case FETCH_SPH_TREETIMESTEP:
        tagbase = TAG_FETCH_SPH_TIMESTEP;
        break;
      default:
        FATAL_ERROR("tag undefined");
    }

  const int nworld = Shmem.World_NTask;
  int *CountFetch  = static_cast<int *>(mymalloc_clear("CountFetch", sizeof(int) * nworld));
  int *OffsetFetch = static_cast<int *>(mymalloc("OffsetFetch", sizeof(int) * nworld));

  // Counts requests per ghost rank. The prefix sums give where each rank's run begins once the
  // stack is sorted by ghost rank. For example, counts {2,0,3} give offsets {0,2,2}.
  for(int i = 0; i < NumOnFetchStack; i++)
    CountFetch[StackToFetch[i].GhostRank]++;
  OffsetFetch[0] = 0;
  for(int i = 1; i < nworld; i++)
    OffsetFetch[i] = OffsetFetch[i - 1] + CountFetch[i - 1];

  // Sorting makes each destination's requests contiguous, matching OffsetFetch.
  mycxxsort(StackToFetch, StackToFetch + NumOnFetchStack, compare_ghostrank);

  const int ncube = mpi_utils_detail::hypercube_size(nworld);
  // XOR with ngrp pairs ranks symmetrically in each round. Partners at or beyond nworld, and ranks
  // with nothing to ask, are skipped.
  for(int ngrp = 1; ngrp < ncube; ngrp++)
    {
      int listener = Shmem.World_ThisTask ^ ngrp;
      if(listener >= nworld || CountFetch[listener] == 0)
        continue;

      const int nreq      = CountFetch[listener];
      const fetch_data *f = StackToFetch + OffsetFetch[listener];

      // Nodes are named by owner task and owner-side node number, which the listener can resolve,
      // not by local index.
      node_req *req = static_cast<node_req *>(mymalloc("node_req_send", sizeof(node_req) * nreq));
      for(int j = 0; j < nreq; j++)
        {
          node *nop = get_nodep(f[j].NodeToOpen, f[j].ShmRank);
          req[j]    = node_req{nop->OriginTask, nop->OriginNode};
        }
      MPI_Send(req, nreq, mpi_record_type<node_req>(), listener, TreeInfoHandle + tagbase, MPI_COMM_WORLD);
      myfree(req);
      NumFetchRequests += nreq;

      node_count_info *info = static_cast<node_count_info *>(mymalloc("node_info_send", sizeof(node_count_info) * nreq));
      // The exchange order is fixed: requests, then per-request counts, then points, then nodes.
      // The listener must send in that same order and with these tags.
      MPI_Recv(info, nreq, mpi_record_type<node_count_info>(), listener, TAG_N, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

      long long n_sendpoints = 0, n_sendnodes = 0;
      for(int j = 0; j < nreq; j++)
        {
          n_sendpoints += info[j].count_parts;
          n_sendnodes += info[j].count_nodes;
        }
      // MPI message counts are int, so larger totals cannot be received in one message.
      if(n_sendpoints > INT_MAX || n_sendnodes > INT_MAX)
        FATAL_ERROR("listener %d answers with %lld points and %lld nodes, more than one message can count", listener, n_sendpoints,
                    n_sendnodes);

      foreign_point_data *buf_points =
          static_cast<foreign_point_data *>(mymalloc("buf_foreignpoints", sizeof(foreign_point_data) * n_sendpoints));
      node *buf_nodes = static_cast<node *>(mymalloc("buf_foreignnodes", sizeof(node) * n_sendnodes));
      // Empty messages are skipped, so the sender must also skip them when its counts are zero.
      if(n_sendpoints > 0)
        MPI_Recv(buf_points, static_cast<int>(n_sendpoints), mpi_record_type<foreign_point_data>(), listener, TAG_PDATA, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
      if(n_sendnodes > 0)
        MPI_Recv(buf_nodes, static_cast<int>(n_sendnodes), mpi_record_type<node>(), listener, TAG_NODES, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);

      long long n_parts_used = 0, n_nodes_used = 0;
      for(int j = 0; j < nreq; j++)
        {
          node *nop = get_nodep(f[j].NodeToOpen, f[j].ShmRank);
          // The return value is ignored. Offsets advance regardless, keeping each request aligned
          // with its slice of the buffers.
          tree_attach_fetched(nop, info[j].count_nodes, buf_nodes + n_nodes_used, info[j].count_parts, buf_points + n_parts_used);
          n_nodes_used += info[j].count_nodes;
          n_parts_used += info[j].count_parts;
        }
      if(n_sendpoints != n_parts_used || n_sendnodes != n_nodes_used)
        FATAL_ERROR("n_sendpoints != n_parts_used || n_sendnodes != n_nodes_used");

      myfree(buf_nodes);
      myfree(buf_points);
      myfree(info);
    }

  // All requests have now been answered, so the stack empties for the next round of the walk.
  NumOnFetchStack = 0;
  myfree(OffsetFetch);
  myfree(CountFetch);
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::prepare_shared_memory_access()
{
  if(D->NTask != Shmem.Sim_NTask)
    FATAL_ERROR("This version of the tree communication algorithm only works with the full simulation partition");

  // offsets from the arena base, so that every peer can address our arrays
  auto off = [](const void *p, long long shift) -> long long {
    // A null array maps to offset 0.
    return p ? static_cast<const char *>(p) - Mem.Base - shift : 0;
  };
  // Nodes is offset back by MaxPart+NTopnodes entries, so a peer can add a node number straight to
  // the offset. TopNodes is treated the same way with MaxPart below.
  const long long nodeshift = static_cast<long long>(MaxPart + D->NTopnodes) * sizeof(node);
  long long mine[8]         = {off(Nodes, nodeshift),   off(Points, 0),  off(Nextnode, 0), off(Foreign_Nodes, 0),
                       off(Foreign_Points, 0), off(Tp->P, 0),   off(Tp->SphP, 0), off(Tp->PS, 0)};

  long long *all = static_cast<long long *>(mymalloc("offset_gather", sizeof(long long) * 8 * TreeSharedMem_NTask));
  // Each rank contributes its eight offsets in a fixed order, and the loop below unpacks them by
  // that position.
  MPI_Allgather(mine, 8, MPI_LONG_LONG, all, 8, MPI_LONG_LONG, TreeSharedMemComm);
  for(int i = 0; i < TreeSharedMem_NTask; i++)
    {
      TreeNodes_offsets[i]          = all[8 * i + 0];
      TreePoints_offsets[i]         = all[8 * i + 1];
      TreeNextnode_offsets[i]       = all[8 * i + 2];
      TreeForeign_Nodes_offsets[i]  = all[8 * i + 3];
      TreeForeign_Points_offsets[i] = all[8 * i + 4];
      TreeP_offsets[i]              = all[8 * i + 5];
      TreeSphP_offsets[i]           = all[8 * i + 6];
      TreePS_offsets[i]             = all[8 * i + 7];
    }
  myfree(all);

  if(Shmem.listeners_in_use())
    {
      // The bookkeeping record and the four sends that follow must reach the listener in this
      // order. Only the first rank of the shared-memory group sends them.
      bookkeeping_data bd{MaxPart, MaxNodes, D->NTopnodes, ImportedNodeOffset, EndOfTreePoints, EndOfForeignNodes};

      if(TreeSharedMem_ThisTask == 0)
        {
          const int listener = Shmem.MyShmRankInGlobal;
          MPI_Send(&TreeInfoHandle, 1, MPI_INT, listener, TAG_METDATA, MPI_COMM_WORLD);
          MPI_Send(&All.Ti_Current, sizeof(integertime), MPI_BYTE, listener, TAG_HEADER, MPI_COMM_WORLD);
          MPI_Send(&bd, sizeof(bd), MPI_BYTE, listener, TAG_BOOKKEEPING, MPI_COMM_WORLD);
          MPI_Send(static_cast<intposconvert *>(Tp), sizeof(intposconvert), MPI_BYTE, listener, TAG_CONVERSION, MPI_COMM_WORLD);
        }

      const long long topshift = static_cast<long long>(MaxPart) * sizeof(node);
      // The listener table uses its own ordering, which differs from the peer table above.
      long long tolistener[8]  = {off(TopNodes, topshift), off(Nodes, nodeshift),  off(Nextnode, 0),      off(Points, 0),
                                 off(Tp->P, 0),            off(Tp->SphP, 0),       off(Foreign_Nodes, 0), off(Foreign_Points, 0)};
      Shmem.inform_offset_tables(tolistener);
    }

  // No rank starts walking until every peer and listener has the offsets.
  MPI_Barrier(D->Communicator);
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::cleanup_shared_memory_access()
{
  // Tells the listener that the offset tables registered under this TreeInfoHandle are no longer
  // in use.
  if(Shmem.listeners_in_use() && TreeSharedMem_ThisTask == 0)
    MPI_Send(&TreeInfoHandle, 1, MPI_INT, Shmem.MyShmRankInGlobal, TAG_FREE_OFFSETS, MPI_COMM_WORLD);
}

// The templates are defined in this source file, so the gravity and neighbour trees must be
// instantiated here to link.
template class tree<gravnode, simparticles, gravpoint_data, foreign_gravpoint_data>;
template class tree<ngbnode, simparticles, ngbpoint_data, foreign_sphpoint_data>;
