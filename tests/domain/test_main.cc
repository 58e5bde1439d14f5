// GoogleTest main of the domain tests. On two islands the listener ranks
// serve as in a run while the compute ranks run the tests, and are stopped at
// the end.
#include <gtest/gtest.h>
#include <mpi.h>

#include "main/startup.h"
#include "support/allocator.h"
#include "test_comm.h"

MPI_Comm vortan_test::TestComm;
int vortan_test::TestNTask, vortan_test::TestThisTask;

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  // with serving listeners the memory report needs a directory of its own
  vortan_test::TestComm = vortan_test::start_allocator(512, "domain_test_out", listeners::serve);
  MPI_Comm_size(vortan_test::TestComm, &vortan_test::TestNTask);
  MPI_Comm_rank(vortan_test::TestComm, &vortan_test::TestThisTask);

  ::testing::InitGoogleTest(&argc, argv);
  if(vortan_test::TestThisTask != 0)
    {
      auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
      delete listeners.Release(listeners.default_result_printer());
    }
  int local = RUN_ALL_TESTS(), global = 0;
  MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_MAX, vortan_test::TestComm);

  finish_processes();
  return global;
}
