/*
 * Carries out the start-up and shutdown steps that the drivers share, in a fixed order. The island
 * split comes first, then the broadcast of the run data and the allocator's setup, then each
 * container's time-bin lists, and last the release of the listeners.
 */
#include "main/startup.h"

#include <hdf5.h>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "io/hdf5_util.h"
#include "mpi_utils/islands.h"

MPI_Comm start_islands(listeners role)
{
  vortan_install_gsl_error_handler();
  Shmem.setup_islands(role != listeners::none);
  // Only a listener told to serve enters the loop, which does not return. With return_to_caller, a
  // listener returns the listeners' communicator.
  if(Shmem.GhostRank && role == listeners::serve)
    {
      Mem.initcomm(Shmem.SimulationComm);
      Shmem.shared_memory_handler();
    }
  return Shmem.SimulationComm;
}

void start_memory(MPI_Comm comm, bool check_node_memory)
{
  if(!Shmem.start_announced())
    Shmem.announce_start(1);

  // mirrored by the listener loop: the run data, then the region
  MPI_Bcast(All.get_data_ptr(), All.get_data_size(), MPI_BYTE, 0, MPI_COMM_WORLD);

  Mem.initcomm(comm);
  Mem.determine_compute_nodes();
  if(check_node_memory)
    Mem.check_maxmemsize_setting(All.MaxMemSize);
  Mem.mymalloc_init(All.MaxMemSize, All.RestartFlag, All.OutputDir);
  // The island tables are allocated from the region, so they must follow mymalloc_init.
  Shmem.setup_island_tables();

  my_create_HDF5_halfprec_handler();
  my_create_HDF5_special_integer_types();
}

void start_particles(simparticles &Sp)
{
  Sp.determine_compute_nodes();
  Sp.TimeBinsHydro.timebins_init("Hydro", &Sp.MaxPartSph);
  Sp.TimeBinsGravity.timebins_init("Gravity", &Sp.MaxPart);
}

void finish_processes()
{
  Shmem.stop_listeners();
  // Passing a null handler stops HDF5 from printing its error stack automatically.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  MPI_Finalize();
}
