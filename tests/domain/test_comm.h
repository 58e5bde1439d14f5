// The compute ranks of the domain test programs, set by test_main.cc.
#ifndef VORTAN_TESTS_DOMAIN_TEST_COMM_H
#define VORTAN_TESTS_DOMAIN_TEST_COMM_H

#include <mpi.h>

namespace vortan_test
{
extern MPI_Comm TestComm;
extern int TestNTask, TestThisTask;
}  // namespace vortan_test

#endif
