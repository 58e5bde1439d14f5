#ifndef VORTAN_MPI_UTILS_ISLANDS_H
#define VORTAN_MPI_UTILS_ISLANDS_H

// Layout of the tasks on shared-memory islands, fixed right after MPI_Init.
// Needs nothing but MPI, so the allocator and everything above it can read it;
// the listener loop that serves the other islands sits at the top of the code
// (shared_mem_handler.h/.cc) and only its declaration is here.

#include <mpi.h>

#define NUMBER_OF_MPI_LISTENERS_PER_NODE 1
#define MAX_NUMBER_OF_RANKS_WITH_SHARED_MEMORY 64
#define MAX_TREE_INFOS 10

class shmem
{
 public:
  MPI_Comm SharedMemComm  = MPI_COMM_NULL; // tasks of this island, listener included
  MPI_Comm SimulationComm = MPI_COMM_NULL; // compute tasks (on a listener: all listeners)

  int World_ThisTask = 0, World_NTask = 0;
  int Island_ThisTask = 0, Island_NTask = 0;
  int Sim_ThisTask = 0, Sim_NTask = 0;
  int GhostRank                 = 0;
  int Island_Smallest_WorldTask = 0;

  int *GetGhostRankForSimulCommRank = nullptr;
  int *GetShmRankForSimulCommRank   = nullptr;
  int *GetNodeIDForSimulCommRank    = nullptr;

  int MyShmRankInGlobal = 0;

  MPI_Win SharedMemWin     = MPI_WIN_NULL;
  char **SharedMemBaseAddr = nullptr; // arena base of every island rank

  int num_tree_info = 0;

  // Right after the allocator's region exists (island_tables.cc), on every
  // rank in the same order: for each compute rank its listener, its island
  // rank and its island, and the base of the region of every island rank in
  // this process. Blocks of the region; collective over the world.
  void setup_island_tables();

  // True when one rank of every island is set aside as listener.
  bool listeners_in_use() const { return ListenersSetAside; }

  // Splits the world into islands and, with more than one island, sets the
  // last rank of each aside as listener. Collective over MPI_COMM_WORLD;
  // returns with GhostRank set. Without listeners every rank computes and
  // SimulationComm is the world, for drivers that spread compute ranks over
  // several islands (tests and benchmarks).
  void setup_islands(bool set_aside_listeners = true);

  // The listener side and the compute side of the listener protocol
  // (shared_mem_handler.cc).

  // Message loop of a listener rank; ends the process.
  [[noreturn]] void shared_memory_handler();

  // Compute side of the registration of a tree's addresses with the island's
  // listener before a walk: the eight offsets in the order TopNodes, Nodes,
  // Nextnode, Points, particles, gas particles, fetched nodes, fetched points.
  // Collective over the island; returns once the listener holds them.
  void inform_offset_tables(const long long *offsets);
  void inform_offset_table(long long offset);

  // Largest island a run accepts: island ranks are kept in 8-bit links and,
  // with listeners, in the 64-bit fetched-by masks of the tree nodes.
  static int max_island_size(bool listeners) { return listeners ? MAX_NUMBER_OF_RANKS_WITH_SHARED_MEMORY : 255; }

  // Sent by the first rank of each island to its listener.
  void send_to_listener(int tag, const void *buf, int nbytes) const;
  void release_listener() const;

  // The listeners wait in a collective at the head of their loop; compute ranks
  // tell them once, before reading parameters, whether the run goes on (1) or
  // ends right away (0), so that an early orderly end cannot leave them hanging.
  void announce_start(int go);
  bool start_announced() const { return StartGo >= 0; }

  // At the end: releases serving listeners, or, before the start was
  // announced, tells them not to serve.
  void stop_listeners();

 private:
  bool ListenersSetAside = false;
  int StartGo            = -1; // what announce_start said; -1 before
};

extern shmem Shmem;

#endif
