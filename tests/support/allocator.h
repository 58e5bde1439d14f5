#ifndef VORTAN_TESTS_SUPPORT_ALLOCATOR_H
#define VORTAN_TESTS_SUPPORT_ALLOCATOR_H

// The allocator start-up of test and benchmark drivers, through the start-up
// steps the program itself takes. Once per process, after MPI_Init.

#include <mpi.h>

#include "main/startup.h"

namespace vortan_test
{
// Starts the islands and a region of the given size on every rank, and
// returns the communicator the caller's side computes on. By default the
// listener ranks of a run over several islands return and run the caller's
// code as well; listeners::none makes every rank a compute rank. The memory
// report goes to outdir + "_np<world size>/" (so runs with different rank
// counts can go in parallel), or, without outdir, to a scratch directory that
// is removed at once.
MPI_Comm start_allocator(int megabytes, const char *outdir = nullptr, listeners role = listeners::return_to_caller);
}  // namespace vortan_test

#endif
