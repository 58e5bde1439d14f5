#ifndef VORTAN_TESTS_SUPPORT_ALLOCATOR_ENV_H
#define VORTAN_TESTS_SUPPORT_ALLOCATOR_ENV_H

// The allocator start-up as a GoogleTest environment:
//   auto *env = new vortan_test::AllocatorEnvironment(64, "mymalloc_out");
//   ::testing::AddGlobalTestEnvironment(env);
// env->Comm is the communicator of this rank's side once the tests run.

#include <gtest/gtest.h>

#include "support/allocator.h"

namespace vortan_test
{
class AllocatorEnvironment : public ::testing::Environment
{
 public:
  AllocatorEnvironment(int megabytes, const char *outdir = nullptr, listeners role = listeners::return_to_caller)
      : megabytes_(megabytes), outdir_(outdir), role_(role)
  {
  }
  void SetUp() override { Comm = start_allocator(megabytes_, outdir_, role_); }

  MPI_Comm Comm = MPI_COMM_NULL;

 private:
  int megabytes_;
  const char *outdir_;
  listeners role_;
};
}  // namespace vortan_test

#endif
