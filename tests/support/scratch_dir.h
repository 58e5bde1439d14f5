#ifndef VORTAN_TESTS_SUPPORT_SCRATCH_DIR_H
#define VORTAN_TESTS_SUPPORT_SCRATCH_DIR_H

// Scratch directories of the tests in the temp folder (TMPDIR, or /tmp),
// which no test leaves behind:
//   std::string dir = vortan_test::make_scratch_dir("vortan_h5_");
// The directory and what it holds go when the process that made it ends
// through exit or a return from main; that covers the children of death
// tests, which end in exit() and would otherwise leave theirs. A forked
// child never removes its parent's directories. remove_scratch_dir removes
// one earlier. A process killed by a signal or MPI_Abort leaves its
// directories; tests that can end that way remove theirs at once.

#include <string>

namespace vortan_test
{
// The temp folder: TMPDIR if set and not empty, else /tmp.
std::string temp_folder();

// A new directory temp_folder()/<prefix>XXXXXX; a failure ends the process.
std::string make_scratch_dir(const char *prefix);

// Removes the directory and its contents now.
void remove_scratch_dir(const std::string &dir);
}  // namespace vortan_test

#endif
