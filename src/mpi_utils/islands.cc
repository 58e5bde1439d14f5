// Island split and choice of the listener ranks, done once right after MPI_Init.
#include "mpi_utils/islands.h"

#include <cstdio>

#include "data/macros.h"

shmem Shmem;

void shmem::setup_islands(bool set_aside_listeners)
{
  MPI_Comm_rank(MPI_COMM_WORLD, &World_ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &World_NTask);

  // Ranks that can share memory form one island, and key 0 keeps them in world order within
  // SharedMemComm.
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &SharedMemComm);
  MPI_Comm_rank(SharedMemComm, &Island_ThisTask);
  MPI_Comm_size(SharedMemComm, &Island_NTask);

  // the trees link entries by 8-bit island ranks
  if(Island_ThisTask == 0 && Island_NTask > max_island_size(false))
    FATAL_ERROR("We have a shared memory island with %d MPI ranks, but island ranks are stored in 8 bits: at most %d ranks can "
                "share one island",
                Island_NTask, max_island_size(false));

  // Without listeners every rank computes on the world. The smallest world rank on an island still
  // names that island.
  if(!set_aside_listeners)
    {
      MPI_Allreduce(&World_ThisTask, &Island_Smallest_WorldTask, 1, MPI_INT, MPI_MIN, SharedMemComm);
      GhostRank         = 0;
      ListenersSetAside = false;
      SimulationComm    = MPI_COMM_WORLD;
      Sim_ThisTask      = World_ThisTask;
      Sim_NTask         = World_NTask;
      MyShmRankInGlobal = World_ThisTask;
      // Every island rank learns the world rank of the island's last rank, the one that would
      // serve as its listener.
      MPI_Bcast(&MyShmRankInGlobal, 1, MPI_INT, Island_NTask - 1, SharedMemComm);
      return;
    }

  int min_island, max_island;
  MPI_Allreduce(&Island_NTask, &max_island, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Allreduce(&Island_NTask, &min_island, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&World_ThisTask, &Island_Smallest_WorldTask, 1, MPI_INT, MPI_MIN, SharedMemComm);

  if(World_ThisTask == 0)
    printf("Shared memory islands host a minimum of %d and a maximum of %d MPI ranks.\n", min_island, max_island);

  // When a single island holds every rank, no listener is set aside.
  ListenersSetAside = max_island != World_NTask;
  if(!ListenersSetAside)
    GhostRank = 0;
  else
    {
      GhostRank = (Island_ThisTask == Island_NTask - 1) ? 1 : 0;
      // An island of one rank cannot give up its only rank. World task 0 ends the job with a fatal
      // error while the other ranks wait in the barrier.
      if(min_island == 1)
        {
          if(World_ThisTask == 0)
            FATAL_ERROR("We have shared memory islands with just one MPI rank -- can't put aside this one just for communication");
          // The other ranks wait for world task 0 to end the job.
          MPI_Barrier(MPI_COMM_WORLD);
        }
      int nlisteners;
      MPI_Allreduce(&GhostRank, &nlisteners, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      if(World_ThisTask == 0)
        printf("We shall use %d MPI ranks in total for assisting one-sided communication (%d per shared memory node).\n", nlisteners,
               NUMBER_OF_MPI_LISTENERS_PER_NODE);
      // The fetched-by masks hold at most 64 island ranks, so larger islands end the job in the
      // same way.
      if(max_island > max_island_size(true))
        {
          if(World_ThisTask == 0)
            FATAL_ERROR(
                "We have shared memory islands with %d MPI ranks, which is larger than  MAX_NUMBER_OF_RANKS_WITH_SHARED_MEMORY=%d\nYou "
                "may consider increasing NUMBER_OF_MPI_LISTENERS_PER_NODE, current value is %d\n",
                max_island, MAX_NUMBER_OF_RANKS_WITH_SHARED_MEMORY, NUMBER_OF_MPI_LISTENERS_PER_NODE);
          MPI_Barrier(MPI_COMM_WORLD);
        }
    }
  fflush(stdout);

  // Compute ranks take colour 0 and listeners colour 1, each ordered by world rank, so a
  // listener's SimulationComm holds all the listeners.
  MPI_Comm_split(MPI_COMM_WORLD, GhostRank, World_ThisTask, &SimulationComm);
  MPI_Comm_rank(SimulationComm, &Sim_ThisTask);
  MPI_Comm_size(SimulationComm, &Sim_NTask);

  // As in the no-listener case, this becomes the world rank of the island's last rank, which here
  // is the listener.
  MyShmRankInGlobal = World_ThisTask;
  MPI_Bcast(&MyShmRankInGlobal, 1, MPI_INT, Island_NTask - 1, SharedMemComm);
}
