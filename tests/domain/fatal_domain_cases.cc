// Misuse of the domain's storage must end the run; ctest matches the message.
#include <mpi.h>

#include <cstdio>
#include <cstring>

#include "data/simparticles.h"
#include "domain/domain.h"
#include "main/startup.h"
#include "support/allocator.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm comm = vortan_test::start_allocator(16, nullptr, listeners::none);
  simparticles Sp(comm);
  domain<simparticles> D(comm, &Sp);
  All.TopNodeFactor      = 2.5;
  All.TopNodeAllocFactor = 0.08;

  const char *what = argc > 1 ? argv[1] : "";
  if(!strcmp(what, "allocate_twice"))
    {
      D.domain_allocate();
      printf("ALLOCATED\n");
      fflush(stdout);
      D.domain_allocate();
    }
  else if(!strcmp(what, "free_unallocated"))
    D.domain_free();
  else if(!strcmp(what, "capacity_beyond_int"))
    // 2e9 particles on a task need a capacity of 3.3e9, more than an int counts
    D.domain_resize_storage(2000000000, 0, 1);
  else if(!strcmp(what, "free_twice"))
    {
      D.domain_allocate(10);
      D.domain_free();
      D.domain_free();
    }

  printf("RETURNED\n");
  finish_processes();
  return 0;
}
