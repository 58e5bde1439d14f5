// The listener protocol: the message loop of the listener rank of an island,
// and what the compute ranks send it. The listener holds the shared top-level
// arrays of its island's trees and answers node requests from other islands
// by reading the island tasks' trees in place; it keeps its run data and drift
// tables in step with the compute ranks, so this file sits at the top.
#include "mpi_utils/shared_mem_handler.h"

#include <hdf5.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "data/allvars.h"
#include "data/intposconvert.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "data/particle_data.h"
#include "data/simparticles.h"
#include "gravtree/gravtree.h"
#include "ngbtree/ngbtree.h"
#include "mpi_utils/mpi_utils.h"
#include "time_integration/driftfac.h"

namespace
{
// A blocking probe spins at full speed; where the listener shares cores with
// compute ranks that takes their time. Poll briskly for a while after each
// message, then back off to short sleeps.
void wait_for_message(MPI_Status *status)
{
  int flag = 0;
  for(int spins = 0; !flag; spins++)
    {
      MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, status);
      if(!flag && spins > 1000)
        usleep(50);
    }
}

bool in_range(int tag, int base) { return tag >= base && tag < base + MAX_TREE_INFOS; }

// What the listener keeps per tree of its island. The offset tables (one entry
// per island rank: position of that rank's array from its arena base) are
// valid only between the registration before a walk and the release after it.
struct tree_storage_info
{
  bookkeeping_data Bd;
  long long *TopNodes_offsets, *Nodes_offsets, *Nextnode_offsets, *Points_offsets, *P_offsets, *SphP_offsets, *Foreign_Nodes_offsets,
      *Foreign_Points_offsets;
  char *TopNodes_storage, *NodeLevel_storage, *NodeSibling_storage, *NodeIndex_storage;
  intposconvert Conversion; // of the particle container, for drifted answers
  bool InWalk;              // offset tables registered
};

// registered in stack order; Shmem.num_tree_info of them are in use
tree_storage_info TreeInfo[MAX_TREE_INFOS];

// Control messages are small: their payload is copied out and the "message"
// block released before anything is allocated for them.
template <typename T>
T take_payload(char *message, int length, int tag, int source)
{
  if(length != static_cast<int>(sizeof(T)))
    FATAL_ERROR("listener received %d bytes with tag %d from task %d, expected %zu", length, tag, source, sizeof(T));
  T v;
  memcpy(&v, message, sizeof(T));
  myfree(message);
  return v;
}
}  // namespace

void shmem::inform_offset_table(long long offset)
{
  MPI_Gather(&offset, 1, MPI_LONG_LONG, nullptr, 1, MPI_LONG_LONG, Island_NTask - 1, SharedMemComm);
}

void shmem::inform_offset_tables(const long long *offsets)
{
  for(int k = 0; k < 8; k++)
    inform_offset_table(offsets[k]);
  // Requests from other islands may follow as soon as our walk begins; this
  // holds us until the listener has stored the tables.
  MPI_Barrier(SharedMemComm);
}

namespace
{
long long *prepare_offset_table(MPI_Comm island, int root)
{
  int n;
  MPI_Comm_size(island, &n);
  long long *tab = static_cast<long long *>(mymalloc("offset_tab", n * sizeof(long long)));
  long long own  = 0;
  MPI_Gather(&own, 1, MPI_LONG_LONG, tab, 1, MPI_LONG_LONG, root, island);
  return tab;
}

void free_offset_table(long long *tab) { myfree(tab); }

int in_walk_handle(const shmem &S)
{
  for(int h = 0; h < S.num_tree_info; h++)
    if(TreeInfo[h].InWalk)
      return h;
  return -1;
}

template <typename node_t>
struct tree_reader
{
  const shmem &S;
  const tree_storage_info &T;

  node_t *node(int q, int s) const
  {
    const bookkeeping_data &bd = T.Bd;
    if(q < bd.MaxPart + bd.NTopnodes)
      {
        if(T.TopNodes_storage)
          return reinterpret_cast<node_t *>(T.TopNodes_storage) + (q - bd.MaxPart);
        return reinterpret_cast<node_t *>(S.SharedMemBaseAddr[s] + T.TopNodes_offsets[s]) + q;
      }
    return reinterpret_cast<node_t *>(S.SharedMemBaseAddr[s] + T.Nodes_offsets[s]) + q;
  }
  int *nextnode(int s) const { return reinterpret_cast<int *>(S.SharedMemBaseAddr[s] + T.Nextnode_offsets[s]); }
  particle_data *particle(int p, int s) const { return reinterpret_cast<particle_data *>(S.SharedMemBaseAddr[s] + T.P_offsets[s]) + p; }
  sph_particle_data *sph_particle(int p, int s) const
  {
    return reinterpret_cast<sph_particle_data *>(S.SharedMemBaseAddr[s] + T.SphP_offsets[s]) + p;
  }
  template <typename point_t>
  point_t *point(int p, int s) const
  {
    return reinterpret_cast<point_t *>(S.SharedMemBaseAddr[s] + T.Points_offsets[s]) + (p - T.Bd.ImportedNodeOffset);
  }

  // kind of child p of a node of island rank s, and its successor
  enum child_kind
  {
    CHILD_PARTICLE,
    CHILD_NODE,
    CHILD_POINT
  };
  child_kind classify(int p, int s, int *next) const
  {
    const bookkeeping_data &bd = T.Bd;
    if(p < 0)
      FATAL_ERROR("p=%d < 0", p);
    if(p < bd.MaxPart)
      {
        *next = nextnode(s)[p];
        return CHILD_PARTICLE;
      }
    if(p < bd.MaxPart + bd.MaxNodes)
      {
        *next = node(p, s)->sibling;
        return CHILD_NODE;
      }
    if(p >= bd.ImportedNodeOffset && p < bd.EndOfTreePoints)
      {
        *next = nextnode(s)[p - bd.MaxNodes];
        return CHILD_POINT;
      }
    FATAL_ERROR("p=%d MaxPart=%d MaxNodes=%d", p, bd.MaxPart, bd.MaxNodes);
  }
};

// What a gravity answer holds: nodes as they are, particles and imported
// points with their mass and softening.
struct gravity_answer
{
  typedef gravnode node_t;
  typedef foreign_gravpoint_data point_t;

  static void prepare_node(const tree_reader<node_t> &, node_t *) {}

  static void fill_from_particle(const tree_reader<node_t> &R, int p, int s, point_t *f)
  {
    const particle_data *P = R.particle(p, s);
    for(int k = 0; k < 3; k++)
      f->IntPos[k] = P->IntPos[k];
    f->Mass           = P->getMass();
    f->Type           = P->getType();
    f->OldAcc         = P->OldAcc;
    f->SofteningClass = P->getSofteningClass();
  }

  static void fill_from_point(const tree_reader<node_t> &R, int p, int s, point_t *f)
  {
    const gravpoint_data *g = R.template point<gravpoint_data>(p, s);
    for(int k = 0; k < 3; k++)
      f->IntPos[k] = g->IntPos[k];
    f->Mass           = g->Mass;
    f->Type           = g->Type;
    f->OldAcc         = g->OldAcc;
    f->SofteningClass = g->SofteningClass;
  }
};

// What a neighbour-tree answer holds: child nodes drifted to the walk's time
// in place (under their lock, as every walker does), and gas particles as
// copies drifted to that time. The owner's particle record is left as it is:
// only its owner and the walkers of its island move it.
struct sph_answer
{
  typedef ngbnode node_t;
  typedef foreign_sphpoint_data point_t;

  static void prepare_node(const tree_reader<node_t> &R, node_t *n) { n->drift_node(All.Ti_Current, &R.T.Conversion); }

  static void fill_from_particle(const tree_reader<node_t> &R, int p, int s, point_t *f)
  {
    particle_data *P        = R.particle(p, s);
    sph_particle_data *SphP = R.sph_particle(p, s);

    particle_data pc;
    sph_particle_data sc;
    if(P->get_Ti_Current() == All.Ti_Current)
      {
        pc = *P;
        sc = *SphP;
      }
    else
      {
        // a consistent copy under the particle's lock; the copy carries the
        // lock byte as it was taken, so it is cleared before the copy is
        // drifted with the locking drift
        P->lock();
        pc = *P;
        sc = *SphP;
        P->unlock();
        pc.access = 0;
        static simparticles drifter; // only its frame is used
        static_cast<intposconvert &>(drifter) = R.T.Conversion;
        drifter.drift_particle(&pc, &sc, All.Ti_Current);
      }

    f->SphCore = sc;
    f->Mass    = pc.getMass();
    for(int k = 0; k < 3; k++)
      f->IntPos[k] = pc.IntPos[k];
    f->TimeBinHydro = pc.getTimeBinHydro();
    f->Type         = pc.getType();
  }

  static void fill_from_point(const tree_reader<node_t> &, int, int, point_t *) { FATAL_ERROR("not expected here"); }
};
}  // namespace

// The direct children of every requested node, points and nodes in two
// records lists, with one count record per request.
template <typename A>
static void deal_with_node_request(shmem &S, const node_req *req, int n, int source, int handle)
{
  typedef typename A::node_t node_t;
  typedef typename A::point_t point_t;
  const tree_reader<node_t> R{S, TreeInfo[handle]};
  const bookkeeping_data &bd = R.T.Bd;

  node_count_info *info = static_cast<node_count_info *>(mymalloc("node_info_recv", n * sizeof(node_count_info)));
  long long npoints = 0, nnodes = 0;
  for(int j = 0; j < n; j++)
    {
      int t = req[j].foreigntask, q = req[j].foreignnode;
      if(t < 0 || t >= S.Sim_NTask)
        FATAL_ERROR("request from task %d names task %d, which does not exist", source, t);
      if(q < bd.MaxPart || q >= bd.MaxPart + bd.MaxNodes)
        FATAL_ERROR("not an internal node");
      int s             = S.GetShmRankForSimulCommRank[t];
      const node_t *nop = R.node(q, s);
      int count_nodes = 0, count_parts = 0;
      for(int p = nop->nextnode; p != nop->sibling;)
        {
          if(R.classify(p, s, &p) == tree_reader<node_t>::CHILD_NODE)
            count_nodes++;
          else
            count_parts++;
        }
      if(count_nodes == 0 && count_parts == 0)
        FATAL_ERROR("strange: we have we requested an empty node?\n");
      info[j] = node_count_info{count_nodes, count_parts};
      npoints += count_parts;
      nnodes += count_nodes;
    }
  if(npoints > INT_MAX || nnodes > INT_MAX)
    FATAL_ERROR("an answer to task %d would hold %lld points and %lld nodes, more than one message can count", source, npoints, nnodes);

  point_t *points = static_cast<point_t *>(mymalloc("exportbuf_points", npoints * sizeof(point_t)));
  node_t *nodes   = static_cast<node_t *>(mymalloc("exportbuf_nodes", nnodes * sizeof(node_t)));

  long long ip = 0, in = 0;
  for(int j = 0; j < n; j++)
    {
      int t = req[j].foreigntask, q = req[j].foreignnode;
      int s             = S.GetShmRankForSimulCommRank[t];
      const node_t *nop = R.node(q, s);
      for(int p = nop->nextnode; p != nop->sibling;)
        {
          int next;
          typename tree_reader<node_t>::child_kind kind = R.classify(p, s, &next);
          if(kind == tree_reader<node_t>::CHILD_NODE)
            {
              node_t *orig = R.node(p, s);
              A::prepare_node(R, orig);
              node_t *c                   = &nodes[in++];
              *c                          = *orig;
              c->cannot_be_opened_locally = 1;
              c->OriginNode               = p;
              c->OriginTask               = t;
              c->sibling                  = -1;
              c->nextnode                 = -1;
            }
          else
            {
              point_t *f = &points[ip++];
              memset(static_cast<void *>(f), 0, sizeof(*f));
              if(kind == tree_reader<node_t>::CHILD_PARTICLE)
                A::fill_from_particle(R, p, s, f);
              else
                A::fill_from_point(R, p, s, f);
              f->Nextnode = -1;
            }
          p = next;
        }
    }

  MPI_Send(info, n, mpi_record_type<node_count_info>(), source, TAG_N, MPI_COMM_WORLD);
  if(npoints > 0)
    MPI_Send(points, static_cast<int>(npoints), mpi_record_type<point_t>(), source, TAG_PDATA, MPI_COMM_WORLD);
  if(nnodes > 0)
    MPI_Send(nodes, static_cast<int>(nnodes), mpi_record_type<node_t>(), source, TAG_NODES, MPI_COMM_WORLD);

  myfree(nodes);
  myfree(points);
  myfree(info);
}

void shmem::shared_memory_handler()
{
  int go = 0;
  MPI_Bcast(&go, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if(!go)
    {
      MPI_Finalize();
      exit(0);
    }

  // These two collective steps mirror begrun1 on the compute ranks, in the
  // same order: the run data broadcast, then the island's window allocation.
  MPI_Bcast(All.get_data_ptr(), All.get_data_size(), MPI_BYTE, 0, MPI_COMM_WORLD);
  Mem.mymalloc_init(All.MaxMemSize, All.RestartFlag, All.OutputDir);
  setup_island_tables();

  const int root = Island_NTask - 1; // this listener, in the island
  while(true)
    {
      MPI_Status status;
      wait_for_message(&status);
      int source = status.MPI_SOURCE, tag = status.MPI_TAG;

      bool request = in_range(tag, TAG_FETCH_GRAVITY) || in_range(tag, TAG_FETCH_SPH_DENSITY) || in_range(tag, TAG_FETCH_SPH_HYDRO) ||
                     in_range(tag, TAG_FETCH_SPH_TIMESTEP);
      MPI_Datatype type = request ? mpi_record_type<node_req>() : MPI_BYTE;
      int length;
      MPI_Get_count(&status, type, &length);
      size_t esize = request ? sizeof(node_req) : 1;
      char *message = static_cast<char *>(mymalloc("message", esize * static_cast<size_t>(length)));
      MPI_Recv(message, length, type, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

      if(tag == TAG_SHUTDOWN)
        {
          myfree(message);
          H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
          MPI_Finalize();
          exit(0);
        }
      else if(tag == TAG_ALL_UPDATE || tag == TAG_DRIFT_INIT)
        {
          if(static_cast<size_t>(length) != All.get_data_size())
            FATAL_ERROR("listener received %d bytes of run data from task %d, expected %zu", length, source, All.get_data_size());
          memcpy(All.get_data_ptr(), message, length);
          myfree(message);
          // the listener drifts particles and nodes for the answers it serves
          if(tag == TAG_DRIFT_INIT)
            Driftfac.init_drift_table();
        }
      else if(tag == TAG_TREE_ALLOC)
        {
          struct
          {
            std::uint64_t slot[16];
          } req = take_payload<decltype(req)>(message, length, tag, source);
          if(num_tree_info >= MAX_TREE_INFOS)
            FATAL_ERROR("num_tree_info > MAX_TREE_INFOS");
          int busy = in_walk_handle(*this);
          if(busy >= 0)
            FATAL_ERROR("task %d allocates a tree while a walk of tree %d is in progress on this island", source, busy);
          int handle          = num_tree_info++;
          tree_storage_info &T = TreeInfo[handle];
          T                    = tree_storage_info{};
          T.NodeLevel_storage   = static_cast<char *>(mymalloc("NodeLevel_storage", req.slot[0]));
          T.NodeSibling_storage = static_cast<char *>(mymalloc("NodeSibling_storage", req.slot[1]));
          T.NodeIndex_storage   = static_cast<char *>(mymalloc("NodeIndex_storage", req.slot[2]));
          T.TopNodes_storage    = static_cast<char *>(mymalloc("TopNodes_storage", req.slot[3]));
          std::uint64_t off[4]  = {static_cast<std::uint64_t>(T.NodeLevel_storage - Mem.Base),
                                  static_cast<std::uint64_t>(T.NodeSibling_storage - Mem.Base),
                                  static_cast<std::uint64_t>(T.NodeIndex_storage - Mem.Base),
                                  static_cast<std::uint64_t>(T.TopNodes_storage - Mem.Base)};
          MPI_Send(off, sizeof(off), MPI_BYTE, source, TAG_TREE_OFFSETS, MPI_COMM_WORLD);
          MPI_Send(&handle, 1, MPI_INT, source, TAG_N, MPI_COMM_WORLD);
        }
      else if(tag == TAG_TREE_FREE)
        {
          int handle = take_payload<int>(message, length, tag, source);
          num_tree_info -= 1;
          // trees are released in the reverse order of their allocation
          if(handle != num_tree_info)
            FATAL_ERROR("unexpected handle");
          tree_storage_info &T = TreeInfo[handle];
          if(T.InWalk)
            FATAL_ERROR("task %d releases tree %d while its walk is still registered", source, handle);
          myfree(T.TopNodes_storage);
          myfree(T.NodeIndex_storage);
          myfree(T.NodeSibling_storage);
          myfree(T.NodeLevel_storage);
          T = tree_storage_info{};
        }
      else if(tag == TAG_METDATA)
        {
          int handle = take_payload<int>(message, length, tag, source);
          if(handle < 0 || handle >= num_tree_info)
            FATAL_ERROR("task %d registers a walk of tree %d, but only %d trees are allocated here", source, handle, num_tree_info);
          int busy = in_walk_handle(*this);
          if(busy >= 0)
            FATAL_ERROR("task %d registers a walk of tree %d while the walk of tree %d is still registered", source, handle, busy);
          tree_storage_info &T = TreeInfo[handle];
          MPI_Recv(&All.Ti_Current, sizeof(integertime), MPI_BYTE, source, TAG_HEADER, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Recv(&T.Bd, sizeof(bookkeeping_data), MPI_BYTE, source, TAG_BOOKKEEPING, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Recv(&T.Conversion, sizeof(intposconvert), MPI_BYTE, source, TAG_CONVERSION, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          T.TopNodes_offsets       = prepare_offset_table(SharedMemComm, root);
          T.Nodes_offsets          = prepare_offset_table(SharedMemComm, root);
          T.Nextnode_offsets       = prepare_offset_table(SharedMemComm, root);
          T.Points_offsets         = prepare_offset_table(SharedMemComm, root);
          T.P_offsets              = prepare_offset_table(SharedMemComm, root);
          T.SphP_offsets           = prepare_offset_table(SharedMemComm, root);
          T.Foreign_Nodes_offsets  = prepare_offset_table(SharedMemComm, root);
          T.Foreign_Points_offsets = prepare_offset_table(SharedMemComm, root);
          T.InWalk                 = true;
          MPI_Barrier(SharedMemComm);
        }
      else if(tag == TAG_FREE_OFFSETS)
        {
          int handle = take_payload<int>(message, length, tag, source);
          if(handle < 0 || handle >= num_tree_info || !TreeInfo[handle].InWalk)
            FATAL_ERROR("task %d ends a walk of tree %d, which is not registered here", source, handle);
          tree_storage_info &T = TreeInfo[handle];
          free_offset_table(T.Foreign_Points_offsets);
          free_offset_table(T.Foreign_Nodes_offsets);
          free_offset_table(T.SphP_offsets);
          free_offset_table(T.P_offsets);
          free_offset_table(T.Points_offsets);
          free_offset_table(T.Nextnode_offsets);
          free_offset_table(T.Nodes_offsets);
          free_offset_table(T.TopNodes_offsets);
          T.InWalk = false;
        }
      else if(request)
        {
          const bool gravity = in_range(tag, TAG_FETCH_GRAVITY);
          int handle         = tag - (gravity                                  ? TAG_FETCH_GRAVITY
                                      : in_range(tag, TAG_FETCH_SPH_DENSITY) ? TAG_FETCH_SPH_DENSITY
                                      : in_range(tag, TAG_FETCH_SPH_HYDRO)   ? TAG_FETCH_SPH_HYDRO
                                                                             : TAG_FETCH_SPH_TIMESTEP);
          // never answer from the addresses of a walk that is over
          if(handle >= num_tree_info || !TreeInfo[handle].InWalk)
            FATAL_ERROR("listener on world task %d got a %s node request from world task %d for tree %d, which is not registered for a "
                        "walk here (%d trees allocated)",
                        World_ThisTask, gravity ? "gravity" : "neighbour-tree", source, handle, num_tree_info);
          if(gravity)
            deal_with_node_request<gravity_answer>(*this, reinterpret_cast<node_req *>(message), length, source, handle);
          else
            deal_with_node_request<sph_answer>(*this, reinterpret_cast<node_req *>(message), length, source, handle);
          myfree(message);
        }
      else
        myfree(message); // not meant for the listener
    }
}

void shmem::send_to_listener(int tag, const void *buf, int nbytes) const
{
  if(listeners_in_use() && Island_ThisTask == 0)
    MPI_Send(buf, nbytes, MPI_BYTE, MyShmRankInGlobal, tag, MPI_COMM_WORLD);
}

void shmem::release_listener() const
{
  char c = 0;
  send_to_listener(TAG_SHUTDOWN, &c, 1);
}

void shmem::announce_start(int go)
{
  StartGo = go;
  if(listeners_in_use())
    MPI_Bcast(&go, 1, MPI_INT, 0, MPI_COMM_WORLD);
}

void shmem::stop_listeners()
{
  if(!start_announced())
    announce_start(0);
  else if(StartGo)
    release_listener();
}
