#ifndef VORTAN_TESTS_SUPPORT_BENCH_OUTPUT_H
#define VORTAN_TESTS_SUPPORT_BENCH_OUTPUT_H

// Small helpers of the timed drivers in bench/: the slowest task's time, and
// standard output silenced while the code under test prints its progress
// lines, so that the table of rates stays readable.

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <cstdio>

namespace vortan_test
{
inline double max_over_tasks(double t, MPI_Comm comm)
{
  double m;
  MPI_Allreduce(&t, &m, 1, MPI_DOUBLE, MPI_MAX, comm);
  return m;
}

struct quiet_stdout
{
  int saved;
  quiet_stdout()
  {
    fflush(stdout);
    saved  = dup(STDOUT_FILENO);
    int nl = open("/dev/null", O_WRONLY);
    dup2(nl, STDOUT_FILENO);
    close(nl);
  }
  ~quiet_stdout()
  {
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};
}  // namespace vortan_test

#endif
