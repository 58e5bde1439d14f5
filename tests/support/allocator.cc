/*
 * Starts the islands, lets world rank 0 alone name the memory-report directory, then starts the
 * allocator region of the given megabytes. A scratch directory is removed only after a world
 * barrier that follows start_memory.
 */
#include "support/allocator.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/allvars.h"
#include "mpi_utils/islands.h"
#include "support/scratch_dir.h"

namespace vortan_test
{
MPI_Comm start_allocator(int megabytes, const char *outdir, listeners role)
{
  MPI_Comm comm = start_islands(role);

  bool scratch = outdir == nullptr;
  std::string dir;
  if(Shmem.World_ThisTask == 0)
    {
      if(scratch)
        {
          dir = make_scratch_dir("vortan_alloc_");
          snprintf(All.OutputDir, sizeof(All.OutputDir), "%s/", dir.c_str());
        }
      else
        {
          // The world size in the name keeps runs with different rank counts apart; if the
          // directory already exists, mkdir fails and the run goes on with it.
          snprintf(All.OutputDir, sizeof(All.OutputDir), "%s_np%d/", outdir, Shmem.World_NTask);
          mkdir(All.OutputDir, 0755);
        }
    }
  All.MaxMemSize  = megabytes;
  All.RestartFlag = RST_BEGIN;
  start_memory(comm);

  if(scratch)
    MPI_Barrier(MPI_COMM_WORLD); // every report file is open
  if(scratch && Shmem.World_ThisTask == 0)
    remove_scratch_dir(dir); // the open report file keeps working after its name is gone
  return comm;
}
}  // namespace vortan_test
