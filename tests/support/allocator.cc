#include "support/allocator.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/allvars.h"
#include "mpi_utils/islands.h"

namespace vortan_test
{
MPI_Comm start_allocator(int megabytes, const char *outdir, listeners role)
{
  MPI_Comm comm = start_islands(role);

  bool scratch = outdir == nullptr;
  if(Shmem.World_ThisTask == 0)
    {
      if(scratch)
        {
          char dir[] = "/tmp/vortan_alloc_XXXXXX";
          if(!mkdtemp(dir))
            {
              perror("mkdtemp");
              MPI_Abort(MPI_COMM_WORLD, 1);
            }
          snprintf(All.OutputDir, sizeof(All.OutputDir), "%s/", dir);
        }
      else
        {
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
    {
      // the open report file keeps working after its name is gone
      std::string dir = All.OutputDir;
      std::remove((dir + "memory.txt").c_str());
      std::remove((dir + "memory_ghostranks.txt").c_str());
      std::remove(dir.c_str());
    }
  return comm;
}
}  // namespace vortan_test
