// GoogleTest main for the tests that start the allocator as a run does (the
// trees, their walks, the domain): on several islands the last rank of each
// island serves as listener and never reaches the tests; the compute ranks
// (Shmem.SimulationComm) run every test, rank 0 reports, and the listeners
// are released at the end. The allocator reports go to "<program>_out_np<N>/".
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <string>

#include "support/allocator.h"

namespace
{
// Ranks other than 0 report their failed assertions only, marked with the rank.
class rank_failure_printer : public ::testing::EmptyTestEventListener
{
 public:
  explicit rank_failure_printer(int rank) : rank_(rank) {}
  void OnTestPartResult(const ::testing::TestPartResult &r) override
  {
    if(r.failed())
      printf("[rank %d] %s:%d: Failure\n%s\n", rank_, r.file_name() ? r.file_name() : "?", r.line_number(), r.summary());
  }

 private:
  int rank_;
};
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  std::string program = argv[0];
  std::string outdir  = program.substr(program.find_last_of('/') + 1) + "_out";
  MPI_Comm comm       = vortan_test::start_allocator(256, outdir.c_str(), listeners::serve);
  ::testing::InitGoogleTest(&argc, argv);
  int rank;
  MPI_Comm_rank(comm, &rank);
  if(rank != 0)
    {
      auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
      delete listeners.Release(listeners.default_result_printer());
      listeners.Append(new rank_failure_printer(rank));
    }
  int local  = RUN_ALL_TESTS();
  int global = 0;
  MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_MAX, comm);
  finish_processes();
  return global;
}
