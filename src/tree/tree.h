#ifndef VORTAN_TREE_TREE_H
#define VORTAN_TREE_TREE_H

// The oct-tree below the domain's top-level tree, one class template for the
// gravity and the neighbour tree.
//
// Index space. Every entry a walk can meet is an int in one numbering that is
// identical on all tasks (MaxPart and MaxNodes are global maxima):
//   [0, MaxPart)                            particle of the island rank named by the link
//   [MaxPart, MaxPart + NTopnodes)          top-level node (root = MaxPart), shared per island
//   [MaxPart + NTopnodes, MaxPart + MaxNodes) node built by a task below its top leaves
//   [MaxPart + MaxNodes, ImportedNodeOffset) placeholder of top leaf q - MaxPart - MaxNodes
//   [ImportedNodeOffset, EndOfTreePoints)   point imported from another task
//   [EndOfTreePoints, EndOfForeignNodes)    node fetched from another island during a walk
//   [EndOfForeignNodes, INT_MAX)            point fetched from another island during a walk
// A link is an index plus the island rank in whose memory the entry lives, so
// any task of the island can follow it through the shared-memory window.
//
// The tree is threaded: a node's nextnode is its first child (its sibling when
// it has none), its sibling the entry after its whole subtree; particles and
// points have a successor in Nextnode (or, fetched points, in their record).
//
// Walks. A walk is a small class with "what to do with a node" and "what to do
// with a particle or point"; tree_cycle_loop() supplies everything else: the
// descent in walk order, the work stack for deferred openings, the fetch of
// nodes held on other islands in batches, the attachment of what arrives, and
// the final reduction of the cycle count. The contract of the walk class W:
//
//   typename W::target_state          per-descent state (pointers to results, ...)
//   target_state W::begin_target(int target)
//        target < MaxPart: local particle; otherwise imported point
//        target - ImportedNodeOffset. Called once per work item: a target is
//        usually walked in several items (its deferred openings), so results
//        must accumulate into the target's own record or result slot.
//   void W::end_target(target_state &)
//   bool W::open_node(target_state &, node *nop, int no, int shmrank)
//        true: the children are needed; false: the node is done with (skipped
//        or its summary used). Empty nodes never get here; the summary of a
//        node is valid even while its children still have to be fetched. May
//        take the node's lock (e.g. to drift it) but must not change its links.
//   void W::particle(target_state &, pdata *p, int no, int shmrank)
//        p lives in the memory of island rank shmrank (get_SphPp(no, shmrank)
//        for its gas record)
//   void W::tree_point(target_state &, point_data *pt)
//   void W::foreign_point(target_state &, foreign_point_data *fp)
// The callbacks are inlined into the descent: they must not allocate, block
// or communicate. Results go only to the target's own record or result slot.
//
// Deferral. Opening a node reserves room for 8 x TREE_NUM_BEFORE_NODESPLIT
// entries on both stacks per level of the current descent; an opening that
// does not find that room, and every node whose children live on another
// island (which is then put on the fetch stack, once per rank and walk), goes
// onto the work stack as (target, node) and is resumed in a later cycle by
// opening that node, after the fetches of the cycle have been attached.
//
// A walk driver then does (stack sizes may be chosen by hand; tests use tiny
// ones to force many cycles):
//   tree_workstack_allocate(default_stack_sizes(NumPart + NumPartImported));
//   tree_workstack_add_target(t) for each target;
//   tree_fetch_storage_allocate(ftype);                 // also re-marks the top leaves
//   int cycles = tree_cycle_loop(w, ftype, timers);   // collective
//   tree_fetch_storage_free(); tree_workstack_free();
// between treebuild() and treefree(). The loop is collective over the domain
// communicator (one reduction at the end); fetches are served by the island
// listeners, so tasks never wait for each other inside it.
//
// Node summaries. What a node tells a walk about its subtree (moments for
// gravity, bounds for SPH) is an accumulator class A, for a build the
// node_summary<node, partset> that each node type specialises beside it;
// tree_summarise_node() supplies the bottom-up traversal and
// tree_exchange_topleaf_summaries() the hand-over of the top leaves'
// summaries between tasks. The contract of A:
//
//   A(const tree &t, const node *nop)   start: the summary of an empty node
//   void A::add_particle(int i)          local particle i
//   void A::add_child(const node *c)     child node c, summarised already
//   void A::add_point(const point_data &pt)
//        imported point; only when A::with_points, else meeting one is fatal
//   void A::finish(node *nop)            store the summary (and not_empty)
//   typename A::carried                  the base class of node that holds
//        the summary: a top leaf's travels to the other tasks whole, with
//        not_empty
//   static void A::received(node &n)     after another task's top leaf was
//        written into n
// The children come in walk order, each child node summarised (or, in
// MODE_TOP_LEVEL, a top leaf taken as it is) just before it is added, so a
// summary whose sums depend on their order stays the same from one build to
// the next. Callbacks are inlined into the traversal: no allocation, no MPI.

#include <mpi.h>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "data/allvars.h"
#include "data/dtypes.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "domain/domain.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"
#include "mpi_utils/setcomm.h"
#include "mpi_utils/shared_mem_handler.h"
#include "sort/cxxsort.h"

#define MODE_LOCAL_BRANCH 0
#define MODE_TOP_LEVEL 1

#define TREE_MAX_BUILD_ATTEMPTS 100
#define TREE_DUMP_ALLOC_FACTOR 30.0 // beyond this factor a shortage of nodes is a real problem
#define TREE_GROW_FACTOR 1.15
#define TREE_MIN_ALLOC_FACTOR 0.02
// Room promised per opening of a descent: 8 children times the node split.
#define TREE_DESCENT_RESERVE (8 * TREE_NUM_BEFORE_NODESPLIT)

#define TREE_TAG_EXPORT_POINTS 35

enum fetch_type
{
  FETCH_GRAVTREE         = 0,
  FETCH_SPH_DENSITY      = 1,
  FETCH_SPH_HYDRO        = 2,
  FETCH_SPH_TREETIMESTEP = 3
};

// What an index met while opening a node refers to.
enum entry_kind
{
  ENTRY_LOCAL_PARTICLE = 0,
  ENTRY_TREE_POINT     = 1,
  ENTRY_FOREIGN_POINT  = 2,
  ENTRY_LOCAL_NODE     = 3,
  ENTRY_FOREIGN_NODE   = 4
};

// Fields common to both node types. Records travel as raw bytes (MPI, the
// listeners), so they stay trivially copyable; the three fields that several
// ranks of an island update during a walk are only used through the atomic
// accessors.
struct basenode
{
  std::uint64_t flag_already_fetched; // one bit per island rank: node is on that rank's fetch stack
  MyIntPosType center[3];
  int sibling;
  int nextnode;
  int father;
  int OriginTask; // task that built the node
  int OriginNode; // the node's index there
  unsigned char level;
  unsigned char sibling_shmrank;
  unsigned char nextnode_shmrank;
  unsigned char access;                   // spin lock while fetched children are attached
  unsigned char cannot_be_opened_locally; // children not (yet) reachable in the island's memory
  unsigned char not_empty : 1;

  void lock()
  {
    while(__atomic_test_and_set(&access, __ATOMIC_ACQUIRE))
      ;
  }
  void unlock() { __atomic_clear(&access, __ATOMIC_RELEASE); }

  // A walker that sees 0 here finds a complete child list behind nextnode.
  unsigned char get_cannot_be_opened_locally() const { return __atomic_load_n(&cannot_be_opened_locally, __ATOMIC_ACQUIRE); }
  void set_cannot_be_opened_locally(unsigned char v) { __atomic_store_n(&cannot_be_opened_locally, v, __ATOMIC_RELEASE); }

  // Sets the bit of island rank r; returns whether it was set before.
  bool mark_fetched_by(int r)
  {
    const std::uint64_t bit = std::uint64_t(1) << r;
    return (__atomic_fetch_or(&flag_already_fetched, bit, __ATOMIC_ACQ_REL) & bit) != 0;
  }
};

// Mass of a node for messages; node types without one report 0.
template <typename N>
inline auto node_mass_for_message(const N *n, int) -> decltype(static_cast<double>(n->mass))
{
  return n->mass;
}
template <typename N>
inline double node_mass_for_message(const N *, long)
{
  return 0;
}

// An entry being inserted (particle or imported point p) with its position,
// so that every level of the insertion reads its entries in one sequential
// pass; subnode is the sort key (first the top leaf, then the octant).
struct index_data
{
  MyIntPosType IntPos[3];
  int p;
  int subnode;
};

struct fetch_data
{
  int NodeToOpen; // index of the node in the tree index space
  int ShmRank;    // island rank in whose memory it lies
  int GhostRank;  // world rank of the listener serving its owner
};

struct workstack_data
{
  int Target;
  int Node;
  int ShmRank;
  int MinTopLeafNode; // sort key: last top leaf passed on the way down
};

// Records of the fetch protocol with the listeners.
struct node_req
{
  int foreigntask;
  int foreignnode;
};

struct node_count_info
{
  int count_nodes;
  int count_parts;
};

// Sizes of one walk's stacks; default_stack_sizes() gives the usual ones.
struct walk_stack_sizes
{
  int BaseLow;  // room of the work stack in cycle 0
  int BaseHigh; // entries allocated; the room never exceeds it
  int Step;     // extra room per cycle
  int Fetch;    // fetch stack entries
};

struct walk_timers
{
  enum timers walk, fetch, stack, imbalance;
};

// The accumulator that summarises a node type at construction (contract above).
template <typename node, typename partset>
struct node_summary;

template <typename node, typename partset, typename point_data, typename foreign_point_data>
class tree : public setcomm
{
 public:
  typedef std::remove_pointer_t<decltype(partset::P)> pdata;
  typedef std::remove_pointer_t<decltype(partset::SphP)> sphpdata;
  typedef std::remove_pointer_t<decltype(partset::PS)> pspdata;

  tree() : setcomm("delay init") {}
  virtual ~tree()
  {
    int finalized;
    MPI_Finalized(&finalized);
    if(TreeSharedMemComm != MPI_COMM_NULL && !finalized)
      MPI_Comm_free(&TreeSharedMemComm);
  }

  domain<partset> *D = nullptr;
  partset *Tp        = nullptr;

  // TopNodes holds index MaxPart first, Nodes index MaxPart + NTopnodes first:
  // address nodes through get_nodep(), never by indexing these directly.
  node *TopNodes    = nullptr;
  node *Nodes       = nullptr;
  int *Nextnode     = nullptr; // particle i at i, placeholder or imported point q at q - MaxNodes
  int *Father       = nullptr; // particle i at i, imported point q at q - MaxNodes - NTopleaves; -1: not in the tree
  int *NodeIndex    = nullptr; // per top leaf: its node, that node's sibling and level (shared per island)
  int *NodeSibling  = nullptr;
  unsigned char *NodeLevel = nullptr;

  point_data *Points                 = nullptr;
  node *Foreign_Nodes                = nullptr;
  foreign_point_data *Foreign_Points = nullptr;
  int NumForeignNodes = 0, MaxForeignNodes = 0;
  int NumForeignPoints = 0, MaxForeignPoints = 0;
  long long sum_NumForeignNodes = 0, sum_NumForeignPoints = 0;
  long long NumFetchRequests     = 0; // requests sent in the current walk

  long long *TreeNodes_offsets          = nullptr;
  long long *TreePoints_offsets         = nullptr;
  long long *TreeNextnode_offsets       = nullptr;
  long long *TreeForeign_Nodes_offsets  = nullptr;
  long long *TreeForeign_Points_offsets = nullptr;
  long long *TreeP_offsets              = nullptr;
  long long *TreeSphP_offsets           = nullptr;
  long long *TreePS_offsets             = nullptr;
  char **TreeSharedMemBaseAddr          = nullptr;

  int *Send_count = nullptr, *Send_offset = nullptr, *Recv_count = nullptr, *Recv_offset = nullptr;

  int *IndexList      = nullptr;
  int Ninsert         = 0;
  int NumPartImported = 0;
  int NumPartExported = 0;

  int MaxPart              = 0;
  int MaxNodes             = 0;
  int NumNodes             = 0;
  int NextFreeNode         = 0;
  int FirstNonTopLevelNode = 0;
  int ImportedNodeOffset   = 0;
  int EndOfTreePoints      = 0;
  int EndOfForeignNodes    = 0;

  MPI_Comm TreeSharedMemComm = MPI_COMM_NULL; // kept from one build to the next
  int TreeSharedMem_ThisTask = 0;
  int TreeSharedMem_NTask    = 0;
  int TreeInfoHandle         = -1;
  double Buildtime           = 0;

  fetch_data *StackToFetch = nullptr;
  int NumOnFetchStack = 0, MaxOnFetchStack = 0;

  workstack_data *WorkStack = nullptr;
  int NumOnWorkStack = 0, MaxOnWorkStack = 0, NewOnWorkStack = 0;
  int AllocWorkStackBaseLow = 0, AllocWorkStackBaseHigh = 0, WorkStackStep = 0;

  int *ResultIndexList = nullptr;

  // --- construction ---

  // max_partindex: bound of the particle indices to insert; -1 keeps MaxPart,
  // MaxNodes and the island group as they are (after reading restart files).
  void treeallocate(int max_partindex, partset *Tp_ptr, domain<partset> *Dptr);
  void treeallocate_share_topnode_addresses();
  // Collective over the domain communicator; on return the tree, its shared
  // top-level nodes included, is complete for every island peer.
  int treebuild(int ninsert, int *indexlist);
  // Collective over the island group: the shared top-level arrays go only
  // once every peer is done with them.
  void treefree();
  void tree_initialize_leaf_node_access_info();
  // top leaf of particle i and the task owning it
  void tree_get_node_and_task(int i, int &no, int &task) const;

  // MaxNodes for a particle-index bound and allocation factor, in 64 bits;
  // fatal when the index space would not fit an int.
  static int max_nodes_for(int maxpart, double alloc_factor, int ntopnodes, int ntopleaves);

  // Writes "particles_<task>.dat" into the output directory; failures to open
  // are ignored (it is written on the way to a fatal error).
  void write_particle_dump() const;

  // --- restart files ---
  //
  // A resumed run walks the tree the writer walked. One rebuilt from the
  // drifted particles would have other nodes and bounds (and gas that left
  // its task's leaves since the last decomposition), and the walks would take
  // another course. Every task stores its own nodes and links and its copy of
  // the island's top-level arrays, so a set also resumes on another island
  // layout of as many tasks.

  // Before the files are read; collective: the island group.
  void restore_begin(partset *Tp_ptr, domain<partset> *Dptr);
  // After every task has read its file; collective: the island shares the
  // top-level arrays and each task links its own top leaves into them.
  // set names the files in messages.
  void restore_end(const char *set);

  // The tree's items of a restart file, in order; modus 0 writes, 1 reads.
  // item(x) transfers one variable; records(p, n, capacity, what) n records
  // of an array (reading: n, from the file, is checked against capacity
  // first); check(v, lo, hi, what) refuses a value read outside [lo, hi].
  // Reading is done by one task in its turn: nothing here is collective.
  template <typename Item, typename Records, typename Check>
  void restart_items(int modus, Item item, Records records, Check check)
  {
    if(modus == 0 && !D) // never allocated: an empty tree
      MaxPart = 0;
    const int ntop = D ? D->NTopnodes : 0, nleaf = D ? D->NTopleaves : 0;
    if(IndexList)
      FATAL_ERROR("a tree built over a list of particles cannot go into restart files");
    item(MaxPart);
    item(MaxNodes);
    item(NumNodes);
    item(FirstNonTopLevelNode);
    item(NumPartImported);
    item(EndOfTreePoints);
    item(Ninsert);
    if(modus == 1)
      {
        check(MaxPart, 0, INT_MAX, "the particle bound of the tree");
        if(MaxPart == 0)
          return;
        check(MaxNodes, ntop, INT_MAX, "the node bound of the tree");
        check(NumNodes, ntop, MaxNodes, "the node count of the tree");
        check(FirstNonTopLevelNode, static_cast<long long>(MaxPart) + ntop, static_cast<long long>(MaxPart) + ntop,
              "the first own node of the tree");
        check(NumPartImported, 0, INT_MAX, "the imported points of the tree");
        check(Ninsert, 0, MaxPart, "the particles inserted into the tree");
        check(static_cast<long long>(MaxPart) + MaxNodes + nleaf + NumPartImported, 0, INT_MAX - 1, "the index space of the tree");
        ImportedNodeOffset = MaxPart + MaxNodes + nleaf;
        check(EndOfTreePoints, static_cast<long long>(ImportedNodeOffset) + NumPartImported, INT_MAX - 1, "the end of the tree's points");
        EndOfForeignNodes = EndOfTreePoints + (INT_MAX - EndOfTreePoints) / 2;
        restore_allocate();
      }
    if(MaxPart == 0)
      return;

    const long long nnext = static_cast<long long>(MaxPart) + nleaf + NumPartImported;
    const long long nfath = static_cast<long long>(MaxPart) + NumPartImported;
    records(Nodes, NumNodes - ntop, MaxNodes - ntop + 1, "the count of the tree's own nodes");
    records(Nextnode, nnext, nnext, "the length of the tree's successor list");
    records(Father, nfath, nfath, "the length of the tree's parent list");
    records(Points, NumPartImported, NumPartImported, "the imported points of the tree");
    if(modus == 1)
      {
        // links of a task's own part stay within the tree's index space
        const int end = EndOfTreePoints, endnodes = MaxPart + MaxNodes;
        for(long long k = 0; k < nnext; k++)
          if(Nextnode[k] < -1 || Nextnode[k] >= end)
            check(Nextnode[k], -1, end - 1, "a successor in the tree");
        for(long long k = 0; k < nfath; k++)
          if(Father[k] < -1 || Father[k] >= endnodes)
            check(Father[k], -1, endnodes - 1, "a parent in the tree");
        for(int k = 0; k < NumNodes - ntop; k++)
          {
            const node &n = Nodes[k];
            if(n.nextnode < -1 || n.nextnode >= end || n.sibling < -1 || n.sibling >= end || n.father < MaxPart || n.father >= endnodes)
              {
                check(n.nextnode, -1, end - 1, "a first child in the tree");
                check(n.sibling, -1, end - 1, "a sibling in the tree");
                check(n.father, MaxPart, endnodes - 1, "a parent node in the tree");
              }
          }
      }

    // Only the island's first rank reads the shared copy; the others read
    // theirs aside, for the links of their own leaves.
    node *top          = TopNodes;
    int *index         = NodeIndex;
    int *sibling       = NodeSibling;
    unsigned char *lvl = NodeLevel;
    char *aside        = nullptr;
    const int nown     = D->NumTopleafOfTask[D->ThisTask];
    const int firstown = D->FirstTopleafOfTask[D->ThisTask];
    if(modus == 1)
      {
        OwnLeafNext = static_cast<int *>(mymalloc("OwnLeafNext", sizeof(int) * (nown + 1)));
        if(TreeSharedMem_ThisTask != 0)
          {
            // the leaf arrays are no longer than the node array
            const size_t n = static_cast<size_t>(ntop) + 1;
            aside          = static_cast<char *>(mymalloc("TopNodesAside", (sizeof(node) + 2 * sizeof(int) + 1) * n));
            top            = reinterpret_cast<node *>(aside);
            index          = reinterpret_cast<int *>(aside + sizeof(node) * n);
            sibling        = index + n;
            lvl            = reinterpret_cast<unsigned char *>(sibling + n);
          }
      }
    records(top, ntop, ntop, "the top-level nodes of the tree");
    records(index, nleaf, nleaf, "the top leaves of the tree");
    records(sibling, nleaf, nleaf, "the top leaves of the tree");
    records(lvl, nleaf, nleaf, "the top leaves of the tree");
    if(modus == 1)
      {
        for(int k = 0; k < nleaf; k++)
          check(index[k], MaxPart, static_cast<long long>(MaxPart) + ntop - 1, "the node of a top leaf");
        for(int k = 0; k < nown; k++)
          OwnLeafNext[k] = top[index[D->ListOfTopleaves[firstown + k]] - MaxPart].nextnode;
        if(aside)
          myfree(aside);
      }
  }

  // --- node summaries (the contract of A above) ---

  // Summarises node no from its children, in MODE_LOCAL_BRANCH the whole
  // branch below it first; in MODE_TOP_LEVEL top leaves count as done.
  template <typename A>
  void tree_summarise_node(int no, int mode);
  // Every task's top leaves' summaries into the shared top-level nodes of
  // every island. Collective over the domain communicator.
  template <typename A>
  void tree_exchange_topleaf_summaries();

  // --- the two operations of a node type ---

  virtual void report_log_message()                                   = 0;
  virtual void fill_in_export_points(point_data *exp_point, int i, int no) = 0;

  // --- addresses ---

  node *get_nodep(int no)
  {
    if(no >= MaxPart && no < MaxPart + D->NTopnodes)
      return TopNodes + (no - MaxPart);
    if(no >= MaxPart + D->NTopnodes && no < MaxPart + MaxNodes)
      return Nodes + (no - MaxPart - D->NTopnodes);
    FATAL_ERROR("illegale node index");
  }

  node *get_nodep(int no, int shmrank)
  {
    if(no >= MaxPart && no < MaxPart + D->NTopnodes)
      return TopNodes + (no - MaxPart);
    if(no >= MaxPart + D->NTopnodes && no < MaxPart + MaxNodes)
      return reinterpret_cast<node *>(TreeSharedMemBaseAddr[shmrank] + TreeNodes_offsets[shmrank]) + no;
    if(no >= EndOfTreePoints && no < EndOfForeignNodes)
      return reinterpret_cast<node *>(TreeSharedMemBaseAddr[shmrank] + TreeForeign_Nodes_offsets[shmrank]) + (no - EndOfTreePoints);
    FATAL_ERROR("illegale node index");
  }

  int *get_nextnodep(int shmrank) { return reinterpret_cast<int *>(TreeSharedMemBaseAddr[shmrank] + TreeNextnode_offsets[shmrank]); }

  point_data *get_pointsp(int n, int shmrank)
  {
    return reinterpret_cast<point_data *>(TreeSharedMemBaseAddr[shmrank] + TreePoints_offsets[shmrank]) + n;
  }

  foreign_point_data *get_foreignpointsp(int n, int shmrank)
  {
    return reinterpret_cast<foreign_point_data *>(TreeSharedMemBaseAddr[shmrank] + TreeForeign_Points_offsets[shmrank]) + n;
  }

  pdata *get_Pp(int n, int shmrank) { return reinterpret_cast<pdata *>(TreeSharedMemBaseAddr[shmrank] + TreeP_offsets[shmrank]) + n; }

  sphpdata *get_SphPp(int n, int shmrank)
  {
    return reinterpret_cast<sphpdata *>(TreeSharedMemBaseAddr[shmrank] + TreeSphP_offsets[shmrank]) + n;
  }

  pspdata *get_PSp(int n, int shmrank) { return reinterpret_cast<pspdata *>(TreeSharedMemBaseAddr[shmrank] + TreePS_offsets[shmrank]) + n; }

  // --- walks: stacks, fetch, shared-memory access ---

  static walk_stack_sizes default_stack_sizes(long long nlocal);

  struct foreign_capacity
  {
    int nodes, points;
  };
  // Foreign storage for a share of the free bytes: one node and eight points
  // per node slot, capped so that every fetched index stays in its range.
  static foreign_capacity foreign_capacity_for(size_t free_bytes, double fraction, int end_of_tree_points, int end_of_foreign_nodes);

  void tree_workstack_allocate(const walk_stack_sizes &s);
  // an initial item: open the root for target
  void tree_workstack_add_target(int target);
  void tree_workstack_free();
  // Fetch stack and foreign storage for a walk of the given kind; resets the
  // foreign counters and re-marks the top leaves.
  void tree_fetch_storage_allocate(fetch_type ftype);
  void tree_fetch_storage_free();

  void tree_add_to_fetch_stack(node *nop, int nodetoopen, int shmrank);
  void tree_add_to_work_stack(int target, int no, int shmrank, int mintopleafnode);
  void tree_fetch_foreign_nodes(fetch_type ftype);
  // Links nn fetched nodes, then np fetched points, under nop unless another
  // rank of the island has done so meanwhile; returns whether they were used.
  bool tree_attach_fetched(node *nop, int nn, const node *nodes, int np, const foreign_point_data *points);

  void prepare_shared_memory_access();
  void cleanup_shared_memory_access();

  static bool compare_workstack(const workstack_data &a, const workstack_data &b)
  {
    if(a.MinTopLeafNode != b.MinTopLeafNode)
      return a.MinTopLeafNode < b.MinTopLeafNode;
    return a.Target < b.Target;
  }
  static bool compare_ghostrank(const fetch_data &a, const fetch_data &b) { return a.GhostRank < b.GhostRank; }

  int tree_stack_room() const
  {
    int f = MaxOnFetchStack - NumOnFetchStack;
    int w = MaxOnWorkStack - (NumOnWorkStack + NewOnWorkStack);
    return f < w ? f : w;
  }

  // The cycles of a walk over the work stack; returns the largest cycle count
  // of all tasks. Collective over the domain communicator.
  template <typename W>
  int tree_cycle_loop(W &w, fetch_type ftype, const walk_timers &tm)
  {
    prepare_shared_memory_access();

    int cycles = 0;
    while(NumOnWorkStack > 0)
      {
        NewOnWorkStack  = 0;
        NumOnFetchStack = 0;
        long long room  = static_cast<long long>(AllocWorkStackBaseLow) + static_cast<long long>(cycles) * WorkStackStep;
        MaxOnWorkStack  = room < AllocWorkStackBaseHigh ? static_cast<int>(room) : AllocWorkStackBaseHigh;

        Logs.timer_start(tm.walk);
        int k = 0;
        for(; k < NumOnWorkStack; k++)
          {
            if(tree_stack_room() < TREE_DESCENT_RESERVE)
              break;
            const workstack_data item = WorkStack[k];
            typename W::target_state t = w.begin_target(item.Target);
            if(item.Node == MaxPart)
              walk_entry(w, t, item.Target, item.Node, ENTRY_LOCAL_NODE, item.ShmRank, item.MinTopLeafNode, TREE_DESCENT_RESERVE);
            else
              {
                node *nop = get_nodep(item.Node, item.ShmRank);
                if(nop->get_cannot_be_opened_locally())
                  FATAL_ERROR("item=%d:  no=%d  now we should be able to open it!", k + 1, item.Node);
                walk_open_node(w, t, item.Target, nop, item.MinTopLeafNode, TREE_DESCENT_RESERVE);
              }
            w.end_target(t);
          }
        if(k == 0)
          FATAL_ERROR("Can't even process a single particle");
        Logs.timer_stop(tm.walk);

        Logs.timer_start(tm.fetch);
        tree_fetch_foreign_nodes(ftype);
        Logs.timer_stop(tm.fetch);

        Logs.timer_start(tm.stack);
        int left = NumOnWorkStack - k + NewOnWorkStack;
        if(k > 0 && left > 0)
          memmove(static_cast<void *>(WorkStack), WorkStack + k, left * sizeof(workstack_data));
        NumOnWorkStack = left;
        NewOnWorkStack = 0;
        mycxxsort(WorkStack, WorkStack + NumOnWorkStack, compare_workstack);
        Logs.timer_stop(tm.stack);

        cycles++;
      }

    // tasks wait for each other only here
    Logs.timer_start(tm.imbalance);
    MPI_Allreduce(MPI_IN_PLACE, &cycles, 1, MPI_INT, MPI_MAX, D->Communicator);
    Logs.timer_stop(tm.imbalance);

    cleanup_shared_memory_access();
    return cycles;
  }

 private:
  int MaxPartIndexBound = 0; // this task's particle-index bound, kept for rebuilds
  int *OwnLeafNext      = nullptr; // reading restart files: the first child of each own top leaf
  int TopStorageShmRank = -1; // island rank whose arena holds the top-level arrays
  MPI_Comm TreeSharedMemParent = MPI_COMM_NULL; // the communicator the island group was split from

  void make_island_group();
  void treeallocate_storage();
  // reading restart files: storage for the counts just read, without the
  // collective steps of treeallocate
  void restore_allocate();
  int treebuild_construct();
  void treebuild_export_points();
  int treebuild_insert_group_of_points(int num, index_data *list, index_data *scratch, int th, int level, int sibling);
  int create_empty_nodes(int no_parent, int level, int topnode, int bits, int sibling, MyIntPosType x, MyIntPosType y,
                         MyIntPosType z);
  void link_entry(int entry, int th);

  // Handles entry no of the given kind for target; nodes are opened now or
  // deferred according to the room left on the stacks.
  template <typename W>
  void walk_entry(W &w, typename W::target_state &t, int target, int no, int kind, int shmrank, int mintopleafnode, int committed)
  {
    if(kind == ENTRY_LOCAL_PARTICLE)
      {
        w.particle(t, get_Pp(no, shmrank), no, shmrank);
        return;
      }
    if(kind == ENTRY_TREE_POINT)
      {
        w.tree_point(t, get_pointsp(no - ImportedNodeOffset, shmrank));
        return;
      }
    if(kind == ENTRY_FOREIGN_POINT)
      {
        w.foreign_point(t, get_foreignpointsp(no - EndOfForeignNodes, shmrank));
        return;
      }

    node *nop = get_nodep(no, shmrank);
    if(!nop->not_empty)
      return;

    // a top leaf whose children live elsewhere
    if(no < MaxPart + MaxNodes && nop->nextnode >= MaxPart + MaxNodes)
      mintopleafnode = no;

    if(!w.open_node(t, nop, no, shmrank))
      return;

    if(nop->get_cannot_be_opened_locally())
      {
        if(Shmem.GetNodeIDForSimulCommRank[nop->OriginTask] == Shmem.GetNodeIDForSimulCommRank[D->ThisTask])
          FATAL_ERROR("this should not happen any more");
        tree_add_to_fetch_stack(nop, no, shmrank);
        tree_add_to_work_stack(target, no, shmrank, mintopleafnode);
        return;
      }

    committed += TREE_DESCENT_RESERVE;
    if(tree_stack_room() >= committed)
      walk_open_node(w, t, target, nop, mintopleafnode, committed);
    else
      tree_add_to_work_stack(target, no, shmrank, mintopleafnode);
  }

  // Every child of nop in walk order.
  template <typename W>
  void walk_open_node(W &w, typename W::target_state &t, int target, node *nop, int mintopleafnode, int committed)
  {
    const int sib         = nop->sibling;
    const int sib_shmrank = nop->sibling_shmrank;
    const bool sib_is_top = sib < MaxPart + D->NTopnodes; // its island rank does not matter
    int p = nop->nextnode, r = nop->nextnode_shmrank;

    while(!(p == sib && (r == sib_shmrank || sib_is_top)))
      {
        if(p < 0)
          FATAL_ERROR("p=%d < 0  nop->sibling=%d nop->nextnode=%d shmrank=%d nop->sibling_shmrank=%d nop->foreigntask=%d  mass=%g  "
                      "first_nontoplevelnode=%d",
                      p, nop->sibling, nop->nextnode, r, nop->sibling_shmrank, nop->OriginTask, node_mass_for_message(nop, 0),
                      FirstNonTopLevelNode);
        int kind, next, next_shmrank = r;
        if(p < MaxPart)
          {
            kind = ENTRY_LOCAL_PARTICLE;
            next = get_nextnodep(r)[p];
          }
        else if(p < MaxPart + MaxNodes)
          {
            kind    = ENTRY_LOCAL_NODE;
            node *c = get_nodep(p, r);
            next    = c->sibling;
            next_shmrank = c->sibling_shmrank;
          }
        else if(p < ImportedNodeOffset)
          FATAL_ERROR("should not happen: p=%d MaxPart=%d MaxNodes=%d  ImportedNodeOffset=%d  EndOfTreePoints=%d  EndOfForeignNodes=%d shmrank=%d",
                      p, MaxPart, MaxNodes, ImportedNodeOffset, EndOfTreePoints, EndOfForeignNodes, r);
        else if(p < EndOfTreePoints)
          {
            kind = ENTRY_TREE_POINT;
            next = get_nextnodep(r)[p - MaxNodes];
          }
        else if(p < EndOfForeignNodes)
          {
            kind    = ENTRY_FOREIGN_NODE;
            node *c = get_nodep(p, r);
            next    = c->sibling;
            next_shmrank = c->sibling_shmrank;
          }
        else
          {
            kind                  = ENTRY_FOREIGN_POINT;
            foreign_point_data *f = get_foreignpointsp(p - EndOfForeignNodes, r);
            next                  = f->Nextnode;
            next_shmrank          = f->Nextnode_shmrank;
          }

        walk_entry(w, t, target, p, kind, r, mintopleafnode, committed);

        p = next;
        r = next_shmrank;
      }
  }
};

#endif
