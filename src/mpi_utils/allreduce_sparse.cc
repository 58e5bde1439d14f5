/*
 * Copies loc into glob unless they are the same buffer, then sums glob over the tasks in place.
 */
#include <cstring>

#include "mpi_utils/allreduce_sum.h"
#include "mpi_utils/mpi_utils.h"

void allreduce_sparse_double_sum(double *loc, double *glob, int N, MPI_Comm Communicator)
{
  if(glob != loc)
    memmove(glob, loc, (size_t)N * sizeof(double));
  allreduce_sum(glob, N, Communicator);
}
