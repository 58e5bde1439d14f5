#ifndef VORTAN_MPI_UTILS_SHARED_MEM_HANDLER_H
#define VORTAN_MPI_UTILS_SHARED_MEM_HANDLER_H

// The listener protocol: messages between the compute ranks and the listener
// of an island, all on MPI_COMM_WORLD. The loop itself is
// shmem::shared_memory_handler (islands.h).

#include "mpi_utils/islands.h"

enum listener_tags : int
{
  TAG_TREE_FREE          = 4,
  TAG_TREE_OFFSETS       = 5,
  TAG_TREE_ALLOC         = 6,
  TAG_N                  = 10,
  TAG_FREE_OFFSETS       = 11,
  TAG_PDATA              = 12,
  TAG_NODES              = 13,
  TAG_SHUTDOWN           = 14,
  TAG_DRIFT_INIT         = 86,
  TAG_ALL_UPDATE         = 87,
  TAG_METDATA            = 500,
  TAG_HEADER             = 501,
  TAG_BOOKKEEPING        = 502,
  TAG_CONVERSION         = 503,
  TAG_FETCH_GRAVITY      = 1000,
  TAG_FETCH_SPH_DENSITY  = 2000,
  TAG_FETCH_SPH_HYDRO    = 3000,
  TAG_FETCH_SPH_TIMESTEP = 4000,
};

// Index bounds of a tree (tag 502), as a listener needs them to read it.
struct bookkeeping_data
{
  int MaxPart, MaxNodes, NTopnodes, ImportedNodeOffset, EndOfTreePoints, EndOfForeignNodes;
};

#endif
