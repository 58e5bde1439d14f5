#ifndef VORTAN_TESTS_SUPPORT_FATAL_H
#define VORTAN_TESTS_SUPPORT_FATAL_H

// Death test of a path that must end the program through FATAL_ERROR. Outside
// a live MPI job that exits with status 1; the report goes to standard
// output, the death test reads standard error, so the two are joined.
//   EXPECT_FATAL(rec->read_outputlist("/nonexistent"), "can't read output list");

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>

#define EXPECT_FATAL(stmt, regex)           \
  EXPECT_EXIT(                              \
      {                                     \
        fflush(stdout);                     \
        dup2(STDERR_FILENO, STDOUT_FILENO); \
        stmt;                               \
      },                                    \
      ::testing::ExitedWithCode(1), regex)

#endif
