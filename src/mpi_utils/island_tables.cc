// The island tables of the listener protocol and of the shared-memory
// access: they live in the allocator's region, so they are set up right after
// it, by the compute ranks and the listeners alike.
#include <mpi.h>
#include <cstring>

#include "data/mymalloc.h"
#include "mpi_utils/islands.h"

void shmem::setup_island_tables()
{
  MPI_Bcast(&Sim_NTask, 1, MPI_INT, 0, MPI_COMM_WORLD);

  size_t nbytes                = Sim_NTask * sizeof(int);
  GetGhostRankForSimulCommRank = static_cast<int *>(mymalloc("GetGhostRankForSimulCommRank", nbytes));
  GetShmRankForSimulCommRank   = static_cast<int *>(mymalloc("GetShmRankForSimulCommRank", nbytes));
  GetNodeIDForSimulCommRank    = static_cast<int *>(mymalloc("GetNodeIDForSimulCommRank", nbytes));

  if(GhostRank == 0)
    {
      MPI_Allgather(&MyShmRankInGlobal, 1, MPI_INT, GetGhostRankForSimulCommRank, 1, MPI_INT, SimulationComm);
      MPI_Allgather(&Island_ThisTask, 1, MPI_INT, GetShmRankForSimulCommRank, 1, MPI_INT, SimulationComm);
      MPI_Allgather(&Island_Smallest_WorldTask, 1, MPI_INT, GetNodeIDForSimulCommRank, 1, MPI_INT, SimulationComm);
    }
  else
    memset(GetNodeIDForSimulCommRank, -1, nbytes); // compute ranks only; never read on a listener

  MPI_Bcast(GetGhostRankForSimulCommRank, Sim_NTask, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(GetShmRankForSimulCommRank, Sim_NTask, MPI_INT, 0, MPI_COMM_WORLD);

  int island_ntask;
  MPI_Comm_size(SharedMemComm, &island_ntask);
  SharedMemBaseAddr = static_cast<char **>(mymalloc("SharedMemBaseAddr", island_ntask * sizeof(char *)));
  for(int i = 0; i < island_ntask; i++)
    {
      MPI_Aint size;
      int disp_unit;
      void *p;
      MPI_Win_shared_query(SharedMemWin, i, &size, &disp_unit, &p);
      SharedMemBaseAddr[i] = static_cast<char *>(p);
    }

  int *off_list = static_cast<int *>(mymalloc("off_list", island_ntask * sizeof(int)));
  MPI_Allgather(&Mem.AlignShift, 1, MPI_INT, off_list, 1, MPI_INT, SharedMemComm);
  for(int i = 0; i < island_ntask; i++)
    SharedMemBaseAddr[i] += off_list[i];
  myfree(off_list);
}
