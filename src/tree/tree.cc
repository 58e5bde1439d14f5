// Construction of the tree below the top-level tree, its storage and the
// index space shared by an island.
#include "tree/tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/simparticles.h"
#include "gravtree/gravtree_summary.h"
#include "ngbtree/ngbtree_summary.h"
#include "sort/peano.h"
#include "tree/tree_summary.h"

namespace
{
// Stops the run when an end index in the tree's int-indexed space is negative or reaches INT_MAX.
// Callers pass the end of one region of that space, and the two details appear in the message.
void check_int_range(long long v, const char *what, long long detail_a, long long detail_b)
{
  if(v < 0 || v >= INT_MAX)
    FATAL_ERROR("the tree's index space would need %lld entries up to the end of %s (%lld, %lld), more than an int can address; "
                "lower TreeAllocFactor or the particle load per task",
                v, what, detail_a, detail_b);
}

// Never returns. Called when a node would have to split below the smallest cell that
// BITS_FOR_POSITIONS can represent.
[[noreturn]] void bottom_of_tree()
{
  FATAL_ERROR(
      "It appears we have reached the bottom of the tree because there are more than TREE_NUM_BEFORE_NODESPLIT=%d particles in the "
      "smallest tree node representable for  BITS_FOR_POSITIONS=%d.\nEither eliminate the particles at (nearly) indentical "
      "coordinates, increase the setting for TREE_NUM_BEFORE_NODESPLIT, or possibly enlarge BITS_FOR_POSITIONS if you have really "
      "not enough dynamic range\n",
      TREE_NUM_BEFORE_NODESPLIT, BITS_FOR_POSITIONS);
}
}  // namespace

// Sizes the node storage as (maxpart+100)*alloc_factor plus the top nodes. With maxpart=1000000,
// alloc_factor=0.7 and 500 top nodes this gives 700070+500=700570. The sum of particles, nodes and
// top-leaf placeholders must also fit in an int.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
int tree<node, partset, point_data, foreign_point_data>::max_nodes_for(int maxpart, double alloc_factor, int ntopnodes, int ntopleaves)
{
  double want = (static_cast<double>(maxpart) + 100.0) * alloc_factor;
  // The negated test also catches NaN. The cap keeps the cast to long long defined.
  if(!(want >= 0) || want > 4.0 * INT_MAX)
    FATAL_ERROR("the tree's index space would need %g nodes (MaxPart=%d TreeAllocFactor=%g), more than an int can address", want,
                maxpart, alloc_factor);
  long long maxnodes = static_cast<long long>(want) + ntopnodes;
  check_int_range(static_cast<long long>(maxpart) + maxnodes + ntopleaves, "the top-leaf placeholders", maxpart, maxnodes);
  return static_cast<int>(maxnodes);
}

// Binds the tree to its particle set and domain, and sets up its communicators and island group.
// With an explicit bound, one MAX reduction gives the largest particle index and allocation factor
// of all tasks and checks that every task has the same top-level tree; MaxNodes then follows from
// them. With -1, the existing MaxPart is kept as the bound and nothing is reduced or resized. A
// MaxPart of zero leaves the tree without storage.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::treeallocate(int max_partindex, partset *Tp_ptr, domain<partset> *Dptr)
{
  D  = Dptr;
  Tp = Tp_ptr;
  initcomm(D->Communicator);

  make_island_group();

  // One reduction gives the global particle-index bound and allocation factor
  // and shows whether every task mirrors the same top-level tree.
  double mine[6] = {static_cast<double>(max_partindex), All.TreeAllocFactor, static_cast<double>(D->NTopnodes),
                    -static_cast<double>(D->NTopnodes), static_cast<double>(D->NTopleaves), -static_cast<double>(D->NTopleaves)};
  double most[6];
  if(max_partindex != -1)
    {
      // The negated entries turn the maximum into a minimum, so the maximum and the negated
      // minimum of NTopnodes and NTopleaves agree only if they are equal on all tasks.
      MPI_Allreduce(mine, most, 6, MPI_DOUBLE, MPI_MAX, D->Communicator);
      MaxPartIndexBound = max_partindex;
      MaxPart           = static_cast<int>(most[0]);
    }
  else
    MaxPartIndexBound = MaxPart;

  if(MaxPart == 0)
    return;

  if(max_partindex != -1)
    {
      // Every task adopts the largest allocation factor, so all tasks size their storage alike.
      All.TreeAllocFactor = most[1];
      // a factor of zero could never grow to what a build needs
      if(!(All.TreeAllocFactor > 0))
        FATAL_ERROR("TreeAllocFactor=%g: the tree's node storage needs a positive allocation factor", All.TreeAllocFactor);
      MaxNodes = max_nodes_for(MaxPart, All.TreeAllocFactor, D->NTopnodes, D->NTopleaves);
      if(most[2] != -most[3] || most[4] != -most[5])
        FATAL_ERROR("Strange: different maxnodes detected: %d %d",
                    max_nodes_for(MaxPart, All.TreeAllocFactor, static_cast<int>(most[2]), static_cast<int>(most[4])), MaxNodes);
    }

  // Local storage comes first, because sharing the top-level addresses needs the island group's
  // pointers in place.
  treeallocate_storage();
  treeallocate_share_topnode_addresses();
}

// The island group of a domain never changes: it is made once and kept from
// one tree to the next.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::make_island_group()
{
  // A communicator split from some other parent is released and split again. One split from the
  // current parent is reused.
  if(TreeSharedMemComm != MPI_COMM_NULL && TreeSharedMemParent != D->Communicator)
    MPI_Comm_free(&TreeSharedMemComm);
  if(TreeSharedMemComm == MPI_COMM_NULL)
    {
      // The colour is the smallest world rank on the island, so exactly the tasks of one island
      // share TreeSharedMemComm. Key 0 keeps their order from the parent.
      MPI_Comm_split(D->Communicator, Shmem.Island_Smallest_WorldTask, 0, &TreeSharedMemComm);
      TreeSharedMemParent = D->Communicator;
    }
}

// The first step of rebuilding a tree from a restart. It only rebinds the particle set, the domain
// and the communicators; restore_allocate and restore_end follow.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::restore_begin(partset *Tp_ptr, domain<partset> *Dptr)
{
  D  = Dptr;
  Tp = Tp_ptr;
  initcomm(D->Communicator);
  make_island_group();
}

// Allocates the storage together with Father, Points and Nextnode, sized as treebuild leaves them,
// using MaxPart and NumPartImported as restored. The restart data can then be read straight into
// these arrays.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::restore_allocate()
{
  MaxPartIndexBound = MaxPart;
  treeallocate_storage();
  const size_t nimp = static_cast<size_t>(NumPartImported);
  Father   = static_cast<int *>(mymalloc_movable(&Father, "Father", sizeof(int) * (static_cast<size_t>(MaxPart) + nimp)));
  Points   = static_cast<point_data *>(mymalloc_movable(&Points, "Points", sizeof(point_data) * nimp));
  Nextnode = static_cast<int *>(
      mymalloc_movable(&Nextnode, "Nextnode", sizeof(int) * (static_cast<size_t>(MaxPart) + D->NTopleaves + nimp)));
}

// Finishes a restart. It checks that all tasks agree on the tree's index space, shares the
// top-level addresses again, rewrites the island ranks in the links of the own nodes and leaves,
// and resets the access data.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::restore_end(const char *set)
{
  // the index space is the same on every task
  int v[8] = {MaxPart, -MaxPart, MaxNodes, -MaxNodes, EndOfTreePoints, -EndOfTreePoints, FirstNonTopLevelNode, -FirstNonTopLevelNode};
  // On a task with no tree, only MaxPart takes part in the agreement test.
  if(MaxPart == 0)
    v[2] = v[3] = v[4] = v[5] = v[6] = v[7] = 0;
  int most[8];
  MPI_Allreduce(v, most, 8, MPI_INT, MPI_MAX, D->Communicator);
  // Each pair holds a value and its negation, so a mismatch between the maximum and the negated
  // minimum means the tasks disagree.
  for(int k = 0; k < 8; k += 2)
    if(most[k] != -most[k + 1])
      FATAL_ERROR("RESTART: the restart files %s are corrupt: the trees of their tasks do not share one index space (on task %d: "
                  "MaxPart=%d MaxNodes=%d EndOfTreePoints=%d FirstNonTopLevelNode=%d)\n",
                  set, ThisTask, MaxPart, MaxNodes, EndOfTreePoints, FirstNonTopLevelNode);
  if(MaxPart == 0)
    return;

  treeallocate_share_topnode_addresses();

  // The links of the own nodes and leaves name this task's island rank,
  // which another island layout changes.
  const unsigned char myrank = TreeSharedMem_ThisTask;
  // Indices from MaxPart+NTopnodes up to MaxPart+NumNodes are this task's own nodes below the top
  // level.
  for(int q = MaxPart + D->NTopnodes; q < MaxPart + NumNodes; q++)
    {
      node *n             = get_nodep(q);
      n->sibling_shmrank  = myrank;
      n->nextnode_shmrank = myrank;
    }
  // OwnLeafNext holds one entry for each of this task's top leaves, in its ListOfTopleaves order,
  // and is released once it is copied.
  const int first = D->FirstTopleafOfTask[D->ThisTask];
  for(int k = 0; k < D->NumTopleafOfTask[D->ThisTask]; k++)
    {
      node *leaf             = get_nodep(NodeIndex[D->ListOfTopleaves[first + k]]);
      leaf->nextnode         = OwnLeafNext[k];
      leaf->nextnode_shmrank = myrank;
    }
  myfree(OwnLeafNext);
  OwnLeafNext = nullptr;

  // The first barrier lets every peer finish writing its leaves before rank 0 rewrites the shared
  // top-level nodes. The second barrier keeps peers from reading them until that is done.
  MPI_Barrier(TreeSharedMemComm);
  tree_initialize_leaf_node_access_info();
  MPI_Barrier(TreeSharedMemComm);
}

// Everything but the sharing of the top-level arrays, which is collective:
// a task reading its restart file is alone.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::treeallocate_storage()
{
  // Storage that is still held must go through treefree before it can be allocated again.
  if(Nodes)
    FATAL_ERROR("Nodes already allocated");

  // The per-task counts and offsets are filled by treebuild_export_points for the exchange of
  // points.
  Send_count  = static_cast<int *>(mymalloc_movable(&Send_count, "Send_count", sizeof(int) * NTask));
  Send_offset = static_cast<int *>(mymalloc_movable(&Send_offset, "Send_offset", sizeof(int) * NTask));
  Recv_count  = static_cast<int *>(mymalloc_movable(&Recv_count, "Recv_count", sizeof(int) * NTask));
  Recv_offset = static_cast<int *>(mymalloc_movable(&Recv_offset, "Recv_offset", sizeof(int) * NTask));

  MPI_Comm_rank(TreeSharedMemComm, &TreeSharedMem_ThisTask);
  MPI_Comm_size(TreeSharedMemComm, &TreeSharedMem_NTask);

  // nodes held on another island can only be fetched through its listener
  if(TreeSharedMem_NTask < NTask && !Shmem.listeners_in_use())
    FATAL_ERROR("the tasks of this tree span several shared-memory islands, but no listener ranks were set aside to serve their "
                "nodes to each other");

  // Each table has one entry per island peer.
  size_t ntab = sizeof(long long) * TreeSharedMem_NTask;
  TreeNodes_offsets          = static_cast<long long *>(mymalloc_movable(&TreeNodes_offsets, "TreeNodes_offsets", ntab));
  TreePoints_offsets         = static_cast<long long *>(mymalloc_movable(&TreePoints_offsets, "TreePoints_offsets", ntab));
  TreeNextnode_offsets       = static_cast<long long *>(mymalloc_movable(&TreeNextnode_offsets, "TreeNextnode_offsets", ntab));
  TreeForeign_Nodes_offsets  = static_cast<long long *>(mymalloc_movable(&TreeForeign_Nodes_offsets, "TreeForeign_Nodes_offsets", ntab));
  TreeForeign_Points_offsets = static_cast<long long *>(mymalloc_movable(&TreeForeign_Points_offsets, "TreeForeign_Points_offsets", ntab));
  TreeP_offsets              = static_cast<long long *>(mymalloc_movable(&TreeP_offsets, "TreeP_offsets", ntab));
  TreeSphP_offsets           = static_cast<long long *>(mymalloc_movable(&TreeSphP_offsets, "TreeSphP_offsets", ntab));
  TreePS_offsets             = static_cast<long long *>(mymalloc_movable(&TreePS_offsets, "TreePS_offsets", ntab));
  TreeSharedMemBaseAddr =
      static_cast<char **>(mymalloc_movable(&TreeSharedMemBaseAddr, "TreeSharedMemBaseAddr", sizeof(char *) * TreeSharedMem_NTask));

  for(int i = 0; i < TreeSharedMem_NTask; i++)
    {
      // This assumes the group's ranks are consecutive island ranks. With Island_ThisTask=5 and
      // TreeSharedMem_ThisTask=2, peer 0 is island rank 3; any rank outside the island is fatal.
      int island_rank = Shmem.Island_ThisTask + i - TreeSharedMem_ThisTask;
      if(island_rank < 0 || island_rank >= Shmem.Island_NTask)
        FATAL_ERROR("island_rank=%d  < 0 || island_rank >= Shmem.Island_NTask=%d", island_rank, Shmem.Island_NTask);
      TreeSharedMemBaseAddr[i] = Shmem.SharedMemBaseAddr[island_rank];
    }

  // Only the group's first rank allocates the top-level arrays. The others receive their addresses
  // in treeallocate_share_topnode_addresses.
  if(TreeSharedMem_ThisTask == 0)
    {
      size_t sizes[4] = {static_cast<size_t>(D->NTopleaves) * sizeof(unsigned char), static_cast<size_t>(D->NTopleaves) * sizeof(int),
                         static_cast<size_t>(D->NTopleaves) * sizeof(int), static_cast<size_t>(D->NTopnodes) * sizeof(node)};

      // Local allocation happens when the whole world is one island or this communicator covers
      // fewer tasks than Sim_NTask. Otherwise the island's listener allocates the arrays.
      if(TreeSharedMem_NTask == Shmem.World_NTask || NTask < Shmem.Sim_NTask)
        {
          // the top-level arrays must not move while island peers hold their addresses
          NodeLevel         = static_cast<unsigned char *>(mymalloc("NodeLevel", sizes[0]));
          NodeSibling       = static_cast<int *>(mymalloc("NodeSibling", sizes[1]));
          NodeIndex         = static_cast<int *>(mymalloc("NodeIndex", sizes[2]));
          TopNodes          = static_cast<node *>(mymalloc("TopNodes", sizes[3]));
          // A handle of -1 marks local allocation, and treefree uses it to choose between myfree
          // and a message to the listener.
          TreeInfoHandle    = -1;
          TopStorageShmRank = Shmem.Island_ThisTask;
        }
      else
        {
          // the island's listener holds them, so they outlive any walk of ours
          std::uint64_t req[16] = {};
          for(int k = 0; k < 4; k++)
            req[k] = sizes[k];
          int listener = Shmem.MyShmRankInGlobal;
          MPI_Send(req, 16 * sizeof(std::uint64_t), MPI_BYTE, listener, TAG_TREE_ALLOC, MPI_COMM_WORLD);
          std::uint64_t off[4];
          MPI_Recv(off, 4 * sizeof(std::uint64_t), MPI_BYTE, listener, TAG_TREE_OFFSETS, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Recv(&TreeInfoHandle, 1, MPI_INT, listener, TAG_N, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          TopStorageShmRank = Shmem.Island_NTask - 1;
          char *base        = Shmem.SharedMemBaseAddr[TopStorageShmRank];
          NodeLevel         = reinterpret_cast<unsigned char *>(base + off[0]);
          NodeSibling       = reinterpret_cast<int *>(base + off[1]);
          NodeIndex         = reinterpret_cast<int *>(base + off[2]);
          TopNodes          = reinterpret_cast<node *>(base + off[3]);
        }
    }

  // Nodes holds only the nodes below the top level, plus one spare. The top-level nodes live in
  // TopNodes.
  size_t nbytes = static_cast<size_t>(MaxNodes - D->NTopnodes + 1) * sizeof(node);
  Nodes         = static_cast<node *>(mymalloc_movable(&Nodes, "Nodes", nbytes));
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::treeallocate_share_topnode_addresses()
{
  // Addresses travel as (island rank of the owner, offset from its arena base):
  // every rank maps the island's window at its own address.
  long long msg[6] = {TreeInfoHandle, TopStorageShmRank, 0, 0, 0, 0};
  // Only rank 0 has the real addresses, and its offsets overwrite everyone's zeros in the
  // broadcast.
  if(TreeSharedMem_ThisTask == 0)
    {
      char *base = Shmem.SharedMemBaseAddr[TopStorageShmRank];
      msg[2]     = reinterpret_cast<char *>(NodeLevel) - base;
      msg[3]     = reinterpret_cast<char *>(NodeSibling) - base;
      msg[4]     = reinterpret_cast<char *>(NodeIndex) - base;
      msg[5]     = reinterpret_cast<char *>(TopNodes) - base;
    }
  MPI_Bcast(msg, 6, MPI_LONG_LONG, 0, TreeSharedMemComm);

  // Every rank, rank 0 included, rebuilds the pointers from its own mapping of the owner's arena.
  // For rank 0 they come out the same.
  TreeInfoHandle    = static_cast<int>(msg[0]);
  TopStorageShmRank = static_cast<int>(msg[1]);
  char *base        = Shmem.SharedMemBaseAddr[TopStorageShmRank];
  NodeLevel         = reinterpret_cast<unsigned char *>(base + msg[2]);
  NodeSibling       = reinterpret_cast<int *>(base + msg[3]);
  NodeIndex         = reinterpret_cast<int *>(base + msg[4]);
  TopNodes          = reinterpret_cast<node *>(base + msg[5]);

  // Requests to a listener carry the requester's handle, so every island must
  // have registered its trees in the same order.
  if(Shmem.listeners_in_use())
    {
      // As before, the maximum and the negated minimum agree only if every task holds the same
      // handle.
      int h[2] = {TreeInfoHandle, -TreeInfoHandle}, hmax[2];
      MPI_Allreduce(h, hmax, 2, MPI_INT, MPI_MAX, D->Communicator);
      if(hmax[0] != TreeInfoHandle || -hmax[1] != TreeInfoHandle)
        FATAL_ERROR("listener handles of this tree differ between islands (%d here, %d to %d overall)", TreeInfoHandle, -hmax[1],
                    hmax[0]);
    }
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::treefree()
{
  // A tree with no storage has nothing to free.
  if(MaxPart == 0)
    return;

  if(!Nodes)
    FATAL_ERROR("trying to free the tree even though it's not allocated");

  // These three exist only after a build or a restart allocation, so each is freed only if
  // present.
  if(Nextnode)
    myfree_movable(Nextnode);
  if(Points)
    myfree_movable(Points);
  if(Father)
    myfree_movable(Father);
  myfree_movable(Nodes);

  // Island peers read the shared top-level arrays up to their own last use;
  // none may still be reading when they go.
  MPI_Barrier(TreeSharedMemComm);
  if(TreeSharedMem_ThisTask == 0)
    {
      // A negative handle means rank 0 allocated the arrays itself. Otherwise the listener that
      // holds them is asked to release that handle.
      if(TreeInfoHandle < 0)
        {
          myfree(TopNodes);
          myfree(NodeIndex);
          myfree(NodeSibling);
          myfree(NodeLevel);
        }
      else
        MPI_Send(&TreeInfoHandle, 1, MPI_INT, Shmem.MyShmRankInGlobal, TAG_TREE_FREE, MPI_COMM_WORLD);
    }

  // The tables go in the reverse order of their allocation.
  myfree_movable(TreeSharedMemBaseAddr);
  myfree_movable(TreePS_offsets);
  myfree_movable(TreeSphP_offsets);
  myfree_movable(TreeP_offsets);
  myfree_movable(TreeForeign_Points_offsets);
  myfree_movable(TreeForeign_Nodes_offsets);
  myfree_movable(TreeNextnode_offsets);
  myfree_movable(TreePoints_offsets);
  myfree_movable(TreeNodes_offsets);
  myfree_movable(Recv_offset);
  myfree_movable(Recv_count);
  myfree_movable(Send_offset);
  myfree_movable(Send_count);

  // The null pointers and -1 handles let the next treeallocate_storage pass its check and let
  // treefree tell an empty tree.
  Nextnode = Father = nullptr;
  Points            = nullptr;
  Nodes = TopNodes = nullptr;
  NodeIndex = NodeSibling = nullptr;
  NodeLevel             = nullptr;
  TreeSharedMemBaseAddr = nullptr;
  TreeNodes_offsets = TreePoints_offsets = TreeNextnode_offsets = TreeForeign_Nodes_offsets = TreeForeign_Points_offsets = nullptr;
  TreeP_offsets = TreeSphP_offsets = TreePS_offsets = nullptr;
  Send_count = Send_offset = Recv_count = Recv_offset = nullptr;
  TreeInfoHandle                                      = -1;
  TopStorageShmRank                                   = -1;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
int tree<node, partset, point_data, foreign_point_data>::treebuild(int ninsert, int *indexlist)
{
  // A tree without storage accepts only an empty insertion.
  if(MaxPart == 0)
    {
      if(ninsert == 0)
        return 0;
      FATAL_ERROR("Strange, we'll try to construct a tree for %d particles, but it appears not be allocated\n", ninsert);
    }

  if(ninsert == Tp->NumPart)
    mpi_printf("TREE: Full tree construction for all particles. (presently allocated=%g MB)\n", Mem.getAllocatedBytesInMB());

  // A null index list means the particles 0 to ninsert-1 are inserted.
  Ninsert   = ninsert;
  IndexList = indexlist;

  Logs.timer_start(CPU_TREEBUILD);
  double t0 = MPI_Wtime();

  // Each attempt builds the tree. If any task ran out of nodes, the factor grows by
  // TREE_GROW_FACTOR and the tree is rebuilt. If storage exceeds 1.5 times the largest need of any
  // task, the factor shrinks and the tree is rebuilt. At most TREE_MAX_BUILD_ATTEMPTS attempts are
  // made.
  for(int attempt = 1;; attempt++)
    {
      Logs.timer_start(CPU_TREEBUILD_INSERT);
      int r = treebuild_construct();
      Logs.timer_stop(CPU_TREEBUILD_INSERT);

      // whether any task failed, and the most nodes any task needed
      int worst[2] = {r < 0 ? 1 : 0, NumNodes};
      // All tasks take the same decision from the reduced values, which matters because treefree
      // and treeallocate contain collectives.
      MPI_Allreduce(MPI_IN_PLACE, worst, 2, MPI_INT, MPI_MAX, D->Communicator);

      bool failed = false;
      if(worst[0])
        {
          treefree();
          All.TreeAllocFactor *= TREE_GROW_FACTOR;
          treeallocate(MaxPartIndexBound, Tp, D);
          failed = true;
        }
      else
        {
          const int m    = worst[1];
          const int ntop = D->NTopnodes;
          if(static_cast<double>(MaxNodes - ntop) > 1.5 * (m - ntop))
            {
              // Example with MaxPart=1000000, 1000 top nodes, MaxNodes=801000 and m=301000: 800000
              // > 1.5*300000, so f = 300000*1.1/1000100 ≈ 0.33, or TREE_MIN_ALLOC_FACTOR if that
              // is larger.
              double f = std::max(TREE_MIN_ALLOC_FACTOR, (m - ntop) * 1.1 / (MaxPart + 100.0));
              // The factor is only ever shrunk here, so a build already near its need is accepted
              // as it is.
              if(All.TreeAllocFactor > f)
                {
                  // rebuilt in the smaller storage, so repeated builds stay lean
                  treefree();
                  All.TreeAllocFactor = f;
                  treeallocate(MaxPartIndexBound, Tp, D);
                  failed = true;
                }
            }
        }

      if(!failed)
        break;
      if(attempt >= TREE_MAX_BUILD_ATTEMPTS)
        FATAL_ERROR("tree construction failed\n");
    }

  typedef node_summary<node, partset> summary;
  Logs.timer_start(CPU_TREEBUILD_BRANCHES);
  // Summaries go bottom-up: first each own top leaf's branch, then the exchange of leaf summaries
  // between tasks, then the group's first rank combines the top levels from the root at index
  // MaxPart.
  const int first = D->FirstTopleafOfTask[D->ThisTask];
  for(int k = 0; k < D->NumTopleafOfTask[D->ThisTask]; k++)
    tree_summarise_node<summary>(NodeIndex[D->ListOfTopleaves[first + k]], MODE_LOCAL_BRANCH);
  Logs.timer_stop(CPU_TREEBUILD_BRANCHES);

  Logs.timer_start(CPU_TREEBUILD_TOPLEVEL);
  tree_exchange_topleaf_summaries<summary>();
  if(TreeSharedMem_ThisTask == 0)
    tree_summarise_node<summary>(MaxPart, MODE_TOP_LEVEL);
  Logs.timer_stop(CPU_TREEBUILD_TOPLEVEL);

  // This runs after the summaries and before the barrier, so peers see finished access data once
  // they pass it.
  tree_initialize_leaf_node_access_info();

  // On return the shared top-level nodes are complete for every island peer.
  MPI_Barrier(TreeSharedMemComm);

  Buildtime = MPI_Wtime() - t0;
  report_log_message();
  Logs.timer_stop(CPU_TREEBUILD);

  return NumNodes;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_initialize_leaf_node_access_info()
{
  // The own nodes below the top level get this task as their origin and cleared access flags. The
  // group's first rank does the same for the top-level nodes and then marks each top leaf: leaves
  // whose owner runs on the same compute node can be opened locally. The others point at their
  // placeholder index and keep their owner as origin.
  for(int q = MaxPart + D->NTopnodes; q < MaxPart + NumNodes; q++)
    {
      node *n       = get_nodep(q);
      n->OriginTask = D->ThisTask;
      n->OriginNode = q;
      n->access     = 0;
      n->flag_already_fetched = 0;
    }

  if(TreeSharedMem_ThisTask == 0)
    {
      for(int q = MaxPart; q < MaxPart + D->NTopnodes; q++)
        {
          node *n       = get_nodep(q);
          n->OriginTask = D->ThisTask;
          n->OriginNode = q;
          n->access     = 0;
          n->flag_already_fetched = 0;
        }

      const int mynode = Shmem.GetNodeIDForSimulCommRank[D->ThisTask];
      for(int k = 0; k < D->NTopleaves; k++)
        {
          int no  = NodeIndex[k];
          node *n = get_nodep(no);
          int t   = D->TaskOfLeaf[k];
          if(Shmem.GetNodeIDForSimulCommRank[t] == mynode)
            n->set_cannot_be_opened_locally(0);
          else
            {
              n->set_cannot_be_opened_locally(1);
              n->flag_already_fetched = 0;
              // The placeholder of top leaf k is MaxPart+MaxNodes+k, the same slot
              // treebuild_construct gives it.
              n->nextnode             = MaxPart + MaxNodes + k;
              n->nextnode_shmrank     = TreeSharedMem_ThisTask;
            }
          n->OriginTask = t;
          n->OriginNode = no;
        }
    }
}

// Descends the domain's top-level tree from its root, using one bit of each coordinate per level
// from the highest. x, y and z weigh 4, 2 and 1, so bits (1,0,1) give pixel 5.
// peano_incremental_key turns the pixel into the daughter's offset and updates the curve's
// rotation. The result is the top leaf's index and its owning task.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::tree_get_node_and_task(int i, int &no, int &task) const
{
  const MyIntPosType *pos = Tp->P[i].IntPos;
  MyIntPosType mask       = MyIntPosType(1) << (BITS_FOR_POSITIONS - 1);
  unsigned char rotation  = 0;
  int n                   = 0;
  while(D->TopNodes[n].Daughter >= 0)
    {
      unsigned char pix = (((pos[0] & mask) ? 4 : 0) | ((pos[1] & mask) ? 2 : 0) | ((pos[2] & mask) ? 1 : 0));
      unsigned char sub = peano_incremental_key(pix, &rotation);
      mask >>= 1;
      n = D->TopNodes[n].Daughter + sub;
    }
  no   = D->TopNodes[n].Leaf;
  task = D->TaskOfLeaf[no];
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
int tree<node, partset, point_data, foreign_point_data>::treebuild_construct()
{
  // Group rank 0 builds the top-level nodes for its island; the others use them.
  int status = 0;
  // The root sits at index MaxPart, with its centre at half the coordinate range on each axis.
  // create_empty_nodes then copies the domain's top-level tree beneath it.
  if(TreeSharedMem_ThisTask == 0)
    {
      node *root = get_nodep(MaxPart);
      memset(static_cast<void *>(root), 0, sizeof(node));
      for(int k = 0; k < 3; k++)
        root->center[k] = MyIntPosType(1) << (BITS_FOR_POSITIONS - 1);
      root->level            = 0;
      root->father           = -1;
      root->sibling          = -1;
      root->nextnode         = -1;
      root->sibling_shmrank  = 0;
      root->nextnode_shmrank = 0;
      NodeIndex[0]           = MaxPart;
      NodeLevel[0]           = 0;
      NodeSibling[0]         = -1;
      NextFreeNode           = MaxPart + 1;
      NumNodes               = 1;
      if(D->TopNodes[0].Daughter >= 0)
        if(create_empty_nodes(MaxPart, 1, 0, 1, -1, 0, 0, 0) < 0)
          status = -2;
    }

  // All tasks leave together when an island ran out of storage: the others
  // are about to enter collectives. The builders of all islands find the same
  // counts; the other ranks take them from the same reduction.
  int agreed[3] = {-status, TreeSharedMem_ThisTask == 0 ? NumNodes : 0, TreeSharedMem_ThisTask == 0 ? NextFreeNode : 0};
  // A failure turns into 2 after negation, so the maximum reports a failure on any island.
  // Non-builders contribute zeros, so the counts are the builders' values.
  MPI_Allreduce(MPI_IN_PLACE, agreed, 3, MPI_INT, MPI_MAX, D->Communicator);
  if(agreed[0] > 0)
    return -agreed[0];
  NumNodes     = agreed[1];
  NextFreeNode = agreed[2];

  // After the top level, the node count must equal NTopnodes and the next free index must be
  // MaxPart+NTopnodes; anything else is fatal.
  if(NumNodes != D->NTopnodes)
    FATAL_ERROR("NumNodes=%d != D->NTopnodes=%d", NumNodes, D->NTopnodes);
  FirstNonTopLevelNode = NextFreeNode;
  if(NextFreeNode != MaxPart + D->NTopnodes)
    FATAL_ERROR("unexpected");

  treebuild_export_points();

  // Indices below MaxPart are particles. Node and placeholder indices have MaxNodes subtracted, so
  // slot MaxPart+k belongs to placeholder MaxPart+MaxNodes+k, and imported points follow the
  // placeholders.
  Nextnode = static_cast<int *>(
      mymalloc_movable(&Nextnode, "Nextnode", sizeof(int) * (static_cast<size_t>(MaxPart) + D->NTopleaves + NumPartImported)));

  // particles not inserted have no successor (the restart files hold the list whole)
  for(int i = 0; i < MaxPart; i++)
    Nextnode[i] = -1;
  // Every top leaf starts at its placeholder. The island's first rank writes
  // them into the shared nodes before the reduction below; the owners link
  // their particles into their leaves only after it.
  for(int k = 0; k < D->NTopleaves; k++)
    {
      node *leaf = get_nodep(NodeIndex[k]);
      if(TreeSharedMem_ThisTask == 0)
        leaf->nextnode = MaxPart + MaxNodes + k;
      // A placeholder continues with its leaf's sibling, so a walk that skips a leaf carries on
      // after it.
      Nextnode[MaxPart + k] = NodeSibling[k];
    }

  ImportedNodeOffset = MaxPart + MaxNodes + D->NTopleaves;
  int maximport;
  // EndOfTreePoints is taken from the largest import on any task, so all tasks share the same
  // index bounds.
  MPI_Allreduce(&NumPartImported, &maximport, 1, MPI_INT, MPI_MAX, D->Communicator);
  check_int_range(static_cast<long long>(ImportedNodeOffset) + maximport, "the imported points of all tasks", maximport,
                  ImportedNodeOffset);
  EndOfTreePoints   = ImportedNodeOffset + maximport;
  // The range left above EndOfTreePoints is halved. With EndOfTreePoints=1000000,
  // EndOfForeignNodes=1000000+2146483647/2=1074241823.
  EndOfForeignNodes = EndOfTreePoints + (INT_MAX - EndOfTreePoints) / 2;

  // particles that stay, then the imported points, each with its top leaf
  long long nlist = NumPartImported;
  // Only inserted particles whose top leaf belongs to this task are built here; the others were
  // exported.
  for(int k = 0; k < Ninsert; k++)
    {
      int i = IndexList ? IndexList[k] : k;
      if(D->TaskOfLeaf[Father[i]] == ThisTask)
        nlist++;
    }
  index_data *index_list = static_cast<index_data *>(mymalloc("index_list", sizeof(index_data) * nlist));
  int count              = 0;
  for(int k = 0; k < Ninsert; k++)
    {
      int i    = IndexList ? IndexList[k] : k;
      int leaf = Father[i];
      if(D->TaskOfLeaf[leaf] == ThisTask)
        {
          index_data &e = index_list[count++];
          memcpy(e.IntPos, Tp->P[i].IntPos, sizeof(e.IntPos));
          e.p       = i;
          e.subnode = leaf;
        }
      // Exported particles are never linked here and keep -1.
      Father[i] = -1; // set again when the particle is linked
    }
  for(int k = 0; k < NumPartImported; k++)
    {
      index_data &e = index_list[count++];
      memcpy(e.IntPos, Points[k].IntPos, sizeof(e.IntPos));
      // An imported point's entry index is ImportedNodeOffset+k, and its top leaf came with the
      // point.
      e.p       = ImportedNodeOffset + k;
      e.subnode = Points[k].no;
    }

  // particles in curve order, as a decomposition leaves them, need no sort
  auto by_leaf = [](const index_data &a, const index_data &b) { return a.subnode < b.subnode; };
  // The sort is by top leaf only. Grouping per leaf is all the passes below need.
  if(!std::is_sorted(index_list, index_list + count, by_leaf))
    mycxxsort(index_list, index_list + count, by_leaf);

  // The groups of the top leaves are inserted one after the other, so the
  // scratch needs room for the largest of them only.
  const int first = D->FirstTopleafOfTask[ThisTask];
  int largest     = 0;
  for(int k = 0, start = 0; k < D->NumTopleafOfTask[ThisTask]; k++)
    {
      int leaf = D->ListOfTopleaves[first + k];
      // The start cursor skips the entries of lower leaves. The end cursor then bounds the run
      // that belongs to this leaf.
      while(start < count && index_list[start].subnode < leaf)
        start++;
      int end = start;
      while(end < count && index_list[end].subnode == leaf)
        end++;
      largest = std::max(largest, end - start);
      start   = end;
    }
  index_data *index_scratch = static_cast<index_data *>(mymalloc("index_scratch", sizeof(index_data) * largest));

  int full_flag = 0;
  int start     = 0;
  // Insertion stops at the first group that exhausts the node storage.
  for(int k = 0; k < D->NumTopleafOfTask[ThisTask] && !full_flag; k++)
    {
      int leaf = D->ListOfTopleaves[first + k];
      while(start < count && index_list[start].subnode < leaf)
        start++;
      int end = start;
      while(end < count && index_list[end].subnode == leaf)
        end++;
      if(end > start)
        full_flag = treebuild_insert_group_of_points(end - start, index_list + start, index_scratch, NodeIndex[leaf],
                                                     NodeLevel[leaf], NodeSibling[leaf]);
      start = end;
    }

  myfree(index_scratch);

  NumNodes = NextFreeNode - MaxPart;
  // Running out of nodes with a factor already above TREE_DUMP_ALLOC_FACTOR stops the run with a
  // dump. With a smaller factor, -1 lets treebuild grow the storage and retry.
  if(NumNodes >= MaxNodes && All.TreeAllocFactor > TREE_DUMP_ALLOC_FACTOR)
    {
      write_particle_dump();
      FATAL_ERROR(
          "task %d: looks like a serious problem, stopping with particle dump.  NumNodes=%d MaxNodes=%d  NumPartImported=%d NumPart=%d\n",
          ThisTask, NumNodes, MaxNodes, NumPartImported, Tp->NumPart);
    }

  myfree(index_list);

  return full_flag ? -1 : NumNodes;
}

// Finds the top leaf of every inserted particle and sends the particles that
// lie in another task's leaves to that task; the points this task receives
// land in Points. The top leaf of each inserted particle is kept in Father
// until the particle is linked, so no scratch block has to be released below
// the tree's own arrays.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::treebuild_export_points()
{
  // Father first holds each inserted particle's top leaf; slots not inserted keep -1.
  for(int i = 0; i < NTask; i++)
    Send_count[i] = 0;
  Father = static_cast<int *>(mymalloc_movable(&Father, "Father", sizeof(int) * static_cast<size_t>(MaxPart)));
  for(int i = 0; i < MaxPart; i++)
    Father[i] = -1;

  const integertime ti_now = All.Ti_Current;
  for(int k = 0; k < Ninsert; k++)
    {
      int i = IndexList ? IndexList[k] : k;
      // The drift comes first because the current position decides the top leaf.
      if(Tp->P[i].get_Ti_Current() != ti_now)
        Tp->drift_particle(&Tp->P[i], i < Tp->NumGas ? &Tp->SphP[i] : nullptr, ti_now);
      int no, task;
      tree_get_node_and_task(i, no, task);
      Father[i] = no;
      if(task != ThisTask)
        Send_count[task]++;
    }

  // After this exchange each task knows how many points it will receive from every other task.
  MPI_Alltoall(Send_count, 1, MPI_INT, Recv_count, 1, MPI_INT, D->Communicator);

  long long nimport = 0, nexport = 0;
  for(int j = 0; j < NTask; j++)
    {
      // The offsets are exclusive prefix sums: counts {0,3,2} give offsets {0,0,3}.
      Send_offset[j] = static_cast<int>(nexport);
      Recv_offset[j] = static_cast<int>(nimport);
      nexport += Send_count[j];
      nimport += Recv_count[j];
    }
  check_int_range(static_cast<long long>(MaxPart) + MaxNodes + D->NTopleaves + nimport, "the imported points", nimport, MaxNodes);
  NumPartImported = static_cast<int>(nimport);
  NumPartExported = static_cast<int>(nexport);

  // Father grows by one slot per imported point, so link_entry can record its parent at MaxPart+k.
  Father = static_cast<int *>(myrealloc_movable(Father, sizeof(int) * (static_cast<size_t>(MaxPart) + NumPartImported)));
  Points = static_cast<point_data *>(mymalloc_movable(&Points, "Points", sizeof(point_data) * static_cast<size_t>(NumPartImported)));

  point_data *export_Points =
      static_cast<point_data *>(mymalloc("export_Points", sizeof(point_data) * static_cast<size_t>(NumPartExported)));
  // The counts are reset and reused as fill cursors; each one ends at its previous value.
  for(int j = 0; j < NTask; j++)
    Send_count[j] = 0;
  // right after a decomposition nothing leaves
  for(int k = 0; k < Ninsert && NumPartExported > 0; k++)
    {
      int i    = IndexList ? IndexList[k] : k;
      int leaf = Father[i];
      int task = D->TaskOfLeaf[leaf];
      if(task != ThisTask)
        fill_in_export_points(&export_Points[Send_offset[task] + Send_count[task]++], i, leaf);
    }

  // Tasks pair up by XOR over all nonzero masks below 2^PTask, so each pair meets in exactly one
  // round: task 5 meets task 6 at ngrp=3. Partners at or above NTask, and pairs with nothing to
  // send either way, are skipped.
  for(int ngrp = 1; ngrp < (1 << PTask); ngrp++)
    {
      int partner = ThisTask ^ ngrp;
      if(partner >= NTask)
        continue;
      if(Send_count[partner] == 0 && Recv_count[partner] == 0)
        continue;
      myMPI_Sendrecv(&export_Points[Send_offset[partner]], sizeof(point_data) * static_cast<size_t>(Send_count[partner]), MPI_BYTE,
                     partner, TREE_TAG_EXPORT_POINTS, &Points[Recv_offset[partner]],
                     sizeof(point_data) * static_cast<size_t>(Recv_count[partner]), MPI_BYTE, partner, TREE_TAG_EXPORT_POINTS,
                     D->Communicator, MPI_STATUS_IGNORE);
    }
  myfree(export_Points);
}

// Links particle or imported point `entry` as a child of node th.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
inline void tree<node, partset, point_data, foreign_point_data>::link_entry(int entry, int th)
{
  // An imported entry ImportedNodeOffset+k maps to Father slot MaxPart+k, just past the particle
  // slots.
  if(entry < MaxPart)
    Father[entry] = th;
  else
    Father[entry - MaxNodes - D->NTopleaves] = th;
}

// Splits the entries of node th into octants by the bit of this level. An octant with more than
// TREE_NUM_BEFORE_NODESPLIT entries gets a new child node and is built recursively; the entries of
// the other octants become direct children of th. Walk order is the child nodes, then the direct
// entries, then sibling. Returns 1 as soon as the node storage is exhausted.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
int tree<node, partset, point_data, foreign_point_data>::treebuild_insert_group_of_points(int num, index_data *list,
                                                                                        index_data *scratch, int th, int level,
                                                                                        int sibling)
{
  if(level > 63)
    bottom_of_tree();

  // The bit examined is the (level+1)-th from the top: with BITS_FOR_POSITIONS=64, level 0 reads
  // bit 63.
  const int shift = BITS_FOR_POSITIONS - 1 - level;
  int count[8]    = {0, 0, 0, 0, 0, 0, 0, 0};
  int firstof[8];
  int runs = 0, prev = -1;

  auto subnode_of = [shift](const index_data &e) {
    return static_cast<int>(((e.IntPos[0] >> shift) & 1) | (((e.IntPos[1] >> shift) & 1) << 1) | (((e.IntPos[2] >> shift) & 1) << 2));
  };

  // read-only pass: entries in curve order need nothing written back
  for(int k = 0; k < num; k++)
    {
      int sub = subnode_of(list[k]);
      if(count[sub]++ == 0)
        firstof[sub] = k;
      // runs counts the changes of octant along the list. It equals distinct only when each
      // octant's entries are contiguous.
      if(sub != prev)
        {
          runs++;
          prev = sub;
        }
    }

  int distinct = 0;
  for(int s = 0; s < 8; s++)
    if(count[s])
      {
        distinct++;
        // a split below the smallest representable node must be refused
        // before its centre is formed with a negative shift
        if(count[s] > TREE_NUM_BEFORE_NODESPLIT && level >= BITS_FOR_POSITIONS - 1)
          bottom_of_tree();
      }

  // one position per octant that gets a node, before the entries move
  MyIntPosType samplepos[8][3];
  // firstof indexes the list before any regrouping, so the sample positions are taken now.
  for(int s = 0; s < 8; s++)
    if(count[s] > TREE_NUM_BEFORE_NODESPLIT)
      memcpy(samplepos[s], list[firstof[s]].IntPos, sizeof(samplepos[s]));

  // Entries in curve order already come in one run per octant; only
  // otherwise are they regrouped (stable counting sort into the scratch
  // buffer, which then serves as the list one level down).
  int offset[8];
  // With contiguous octants the entries stay in place and each octant starts at its first entry.
  if(runs == distinct)
    for(int s = 0; s < 8; s++)
      offset[s] = count[s] ? firstof[s] : 0;
  else
    {
      int fill[8];
      // Offsets are exclusive prefix sums of the counts: counts {2,0,3} give offsets {0,2,2}.
      for(int s = 0, o = 0; s < 8; s++)
        {
          offset[s] = fill[s] = o;
          o += count[s];
        }
      for(int k = 0; k < num; k++)
        scratch[fill[subnode_of(list[k])]++] = list[k];
      // After the swap, list holds the grouped entries and the old list serves as scratch below.
      // Every child works only on its own range offset[s] to offset[s]+count[s] of both.
      index_data *t = list;
      list          = scratch;
      scratch       = t;
    }

  const unsigned char myrank = TreeSharedMem_ThisTask;
  node *nth                  = get_nodep(th);
  int subnode_node[8];
  int firstnode = -1, lastnode = -1;

  for(int s = 0; s < 8; s++)
    if(count[s] > TREE_NUM_BEFORE_NODESPLIT)
      {
        int n = NextFreeNode++;
        // NextFreeNode has already advanced, and the 1 propagates up to treebuild_construct as a
        // failure.
        if(n - MaxPart >= MaxNodes)
          return 1;
        if(n < MaxPart + D->NTopnodes)
          FATAL_ERROR("thnew = %d   <  MaxPart=%d + D->NTopnodes=%d", n, MaxPart, D->NTopnodes);
        subnode_node[s] = n;

        if(lastnode < 0)
          {
            // The first new child becomes th's first successor in the walk.
            nth->nextnode         = n;
            nth->nextnode_shmrank = myrank;
            firstnode             = n;
          }
        else
          {
            // Each further child is linked as successor and sibling of the one before it.
            node *prev             = get_nodep(lastnode);
            prev->sibling          = n;
            prev->nextnode         = n;
            prev->sibling_shmrank  = myrank;
            prev->nextnode_shmrank = myrank;
          }
        lastnode = n;

        node *nn = get_nodep(n);
        memset(static_cast<void *>(nn), 0, sizeof(node));
        nn->father           = th;
        nn->level            = level + 1;
        nn->sibling_shmrank  = myrank;
        nn->nextnode_shmrank = myrank;
        const MyIntPosType mask = ~MyIntPosType(0) << (BITS_FOR_POSITIONS - 1 - level); // top level+1 bits
        const MyIntPosType half = MyIntPosType(1) << (BITS_FOR_POSITIONS - 2 - level);
        for(int j = 0; j < 3; j++)
          nn->center[j] = (samplepos[s][j] & mask) | half;
      }

  int prev_entry = -1, first_entry = -1;
  for(int s = 0; s < 8; s++)
    if(count[s] >= 1 && count[s] <= TREE_NUM_BEFORE_NODESPLIT)
      for(int k = offset[s]; k < offset[s] + count[s]; k++)
        {
          int e = list[k].p;
          // Only when th has no child node does its first direct entry become th's first
          // successor.
          if(firstnode < 0 && prev_entry < 0)
            {
              nth->nextnode         = e;
              nth->nextnode_shmrank = myrank;
            }
          link_entry(e, th);
          if(prev_entry >= 0)
            Nextnode[prev_entry < MaxPart ? prev_entry : prev_entry - MaxNodes] = e;
          else
            first_entry = e;
          prev_entry = e;
        }
  if(prev_entry >= 0)
    Nextnode[prev_entry < MaxPart ? prev_entry : prev_entry - MaxNodes] = sibling;

  if(lastnode >= 0)
    {
      node *last    = get_nodep(lastnode);
      // The last child node continues with the first direct entry, or with th's sibling if there
      // is none.
      int follow    = first_entry >= 0 ? first_entry : sibling;
      last->sibling = follow;
      last->nextnode = follow;
      last->sibling_shmrank  = myrank;
      last->nextnode_shmrank = myrank;
    }

  for(int s = 0; s < 8; s++)
    if(count[s] > TREE_NUM_BEFORE_NODESPLIT)
      {
        int n = subnode_node[s];
        if(n < MaxPart + D->NTopnodes)
          FATAL_ERROR("subnode[i]=%d < MaxPart=%d + D->NTopnodes=%d", n, MaxPart, D->NTopnodes);
        // The child's sibling was set above, so its branch continues with the right successor.
        if(treebuild_insert_group_of_points(count[s], list + offset[s], scratch + offset[s], n, level + 1, get_nodep(n)->sibling))
          return 1;
      }
  return 0;
}

// Copies the domain's top-level tree beneath parent, eight consecutive children per split.
// Children advance their centres by h per axis, have n+1 as sibling and successor, and the last
// child continues with the parent's sibling. A child that matches a domain leaf records its node
// index, level and sibling per leaf, and the recursion follows the domain's daughters. Returns -1
// when the node storage is exhausted.
template <typename node, typename partset, typename point_data, typename foreign_point_data>
int tree<node, partset, point_data, foreign_point_data>::create_empty_nodes(int no_parent, int level, int topnode, int bits,
                                                                            int sibling, MyIntPosType x, MyIntPosType y,
                                                                            MyIntPosType z)
{
  if(D->TopNodes[topnode].Daughter < 0)
    return 0;

  const unsigned char myrank = TreeSharedMem_ThisTask;
  node *parent               = get_nodep(no_parent);
  const int firstchild       = NextFreeNode;
  if(firstchild + 8 > MaxPart + D->NTopnodes)
    FATAL_ERROR("the domain's top-level tree holds more nodes than NTopnodes=%d", D->NTopnodes);

  // At level 1 under the root centre 2^(B-1), with B=BITS_FOR_POSITIONS, h=2^(B-2), so the
  // children sit at 2^(B-1)±2^(B-2) on each axis.
  const MyIntPosType h = MyIntPosType(1) << (BITS_FOR_POSITIONS - 1 - level);
  for(int i = 0; i < 2; i++)
    for(int j = 0; j < 2; j++)
      for(int k = 0; k < 2; k++)
        {
          int n = NextFreeNode++;
          NumNodes++;
          // Storage is exhausted; with a factor above TREE_DUMP_ALLOC_FACTOR the run stops with a
          // dump instead of growing it.
          if(NumNodes >= MaxNodes)
            {
              if(All.TreeAllocFactor > TREE_DUMP_ALLOC_FACTOR)
                {
                  write_particle_dump();
                  FATAL_ERROR("task %d: looks like a serious problem (NTopnodes=%d), stopping with particle dump.\n", ThisTask,
                              D->NTopnodes);
                }
              return -1;
            }
          node *c = get_nodep(n);
          memset(static_cast<void *>(c), 0, sizeof(node));
          c->father           = no_parent;
          c->level            = level;
          c->center[0]        = i ? parent->center[0] + h : parent->center[0] - h;
          c->center[1]        = j ? parent->center[1] + h : parent->center[1] - h;
          c->center[2]        = k ? parent->center[2] + h : parent->center[2] - h;
          c->sibling_shmrank  = myrank;
          c->nextnode_shmrank = myrank;
          c->sibling = c->nextnode = (i + 2 * j + 4 * k == 7) ? sibling : n + 1;
        }
  parent->nextnode         = firstchild;
  parent->nextnode_shmrank = myrank;

  for(int i = 0, n = firstchild; i < 2; i++)
    for(int j = 0; j < 2; j++)
      for(int k = 0; k < 2; k++, n++)
        {
          // The child's cell coordinates at this depth: cell x=1 with i=1 gives 3. The low three
          // bits of its curve key at bits bits select the matching daughter in the domain's
          // top-level tree.
          MyIntPosType cx = 2 * x + i, cy = 2 * y + j, cz = 2 * z + k;
          int sub         = static_cast<int>(peano_hilbert_key(cx, cy, cz, bits).ls & 7);
          int daughter    = D->TopNodes[topnode].Daughter + sub;
          node *c         = get_nodep(n);
          if(D->TopNodes[daughter].Daughter < 0)
            {
              int leaf          = D->TopNodes[daughter].Leaf;
              NodeIndex[leaf]   = n;
              NodeLevel[leaf]   = level;
              NodeSibling[leaf] = c->sibling;
            }
          // The last child passes on the parent's sibling, so the copied branch ends where the
          // parent's does.
          if(create_empty_nodes(n, level + 1, daughter, bits + 1, c->sibling, cx, cy, cz) < 0)
            return -1;
        }
  return 0;
}

template <typename node, typename partset, typename point_data, typename foreign_point_data>
void tree<node, partset, point_data, foreign_point_data>::write_particle_dump() const
{
  // Writes this task's particles to particles_<task>.dat in OutputDir: the count as an int, then
  // all integer positions, all velocities, and all IDs. If the file cannot be opened, nothing is
  // written.
  char buf[MAXLEN_PATH_EXTRA];
  snprintf(buf, sizeof(buf), "%sparticles_%d.dat", All.OutputDir, ThisTask);
  FILE *fd = fopen(buf, "w");
  if(!fd)
    return;
  const int n = Tp->NumPart;
  fwrite(&n, sizeof(int), 1, fd);
  for(int i = 0; i < n; i++)
    fwrite(Tp->P[i].IntPos, sizeof(MyIntPosType), 3, fd);
  for(int i = 0; i < n; i++)
    fwrite(Tp->P[i].Vel, sizeof(MyFloat), 3, fd);
  for(int i = 0; i < n; i++)
    {
      MyIDType id = Tp->P[i].ID.get();
      fwrite(&id, sizeof(MyIDType), 1, fd);
    }
  fclose(fd);
}

// Instances: the gravity tree of the simulation's particles.
template class tree<gravnode, simparticles, gravpoint_data, foreign_gravpoint_data>;
template class tree<ngbnode, simparticles, ngbpoint_data, foreign_sphpoint_data>;
