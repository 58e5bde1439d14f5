// Misuse of the domain's storage must end the run; ctest matches the message.
#include <mpi.h>

#include <cstdio>

#include "data/simparticles.h"
#include "domain/domain.h"
#include "mpi_utils/islands.h"
#include "support/fatal_main.h"

namespace
{
struct storage
{
  simparticles Sp{Shmem.SimulationComm};
  domain<simparticles> D{Shmem.SimulationComm, &Sp};
  storage()
  {
    All.TopNodeFactor      = 2.5;
    All.TopNodeAllocFactor = 0.08;
  }
};
}  // namespace

const vortan_test::fatal_driver vortan_test::FatalDriver = {
    16,
    listeners::none,
    {
        {"allocate_twice",
         [] {
           storage s;
           s.D.domain_allocate();
           printf("ALLOCATED\n");
           fflush(stdout);
           s.D.domain_allocate();
         }},
        {"free_unallocated", [] { storage().D.domain_free(); }},
        // 2e9 particles on a task need a capacity of 3.3e9, more than an int counts
        {"capacity_beyond_int", [] { storage().D.domain_resize_storage(2000000000, 0, 1); }},
        {"free_twice",
         [] {
           storage s;
           s.D.domain_allocate(10);
           s.D.domain_free();
           s.D.domain_free();
         }},
    },
};
