// GoogleTest main of the domain tests: on two islands the listener ranks
// serve as in a run while the compute ranks run the tests, and are released
// at the end.
#include <gtest/gtest.h>
#include <mpi.h>

#include "test_setup.h"

MPI_Comm vortan_test::TestComm;
int vortan_test::TestNTask, vortan_test::TestThisTask;

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  vortan_test::TestComm = vortan_test::start_compute_ranks(512);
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

  vortan_test::release_listeners();
  MPI_Finalize();
  return global;
}
