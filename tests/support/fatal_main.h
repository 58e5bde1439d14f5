#ifndef VORTAN_TESTS_SUPPORT_FATAL_MAIN_H
#define VORTAN_TESTS_SUPPORT_FATAL_MAIN_H

// The main of the drivers of paths that must end the run: one process per
// case, the case named by the first argument, judged by ctest on its message.
// A driver defines its table and links vortan_fatal_main:
//   const vortan_test::fatal_driver vortan_test::FatalDriver = {
//       256, listeners::serve, {{"identical_coordinates", identical_coordinates}, ...}};
// The main starts the islands and the allocator as the case asks (the memory
// report in "<program>_out_<case>_np<N>/" of the working directory, so that
// cases can run in parallel), runs the driver's setup and the case and, should
// the case come back, says "case <name> returned" and fails with status 1
// (cases that must come back print what ctest looks for themselves).

#include <optional>
#include <vector>

#include "main/startup.h"

namespace vortan_test
{
struct fatal_case
{
  const char *name;
  void (*run)();
  std::optional<int> megabytes     = {}; // the driver's unless given
  std::optional<listeners> role    = {};
};

struct fatal_driver
{
  int megabytes;  // the allocator's region; 0: neither islands nor allocator, MPI only
  listeners role; // what the listener ranks of several islands do
  std::vector<fatal_case> cases;
  void (*setup)() = nullptr; // before every case, after the start-up
};

extern const fatal_driver FatalDriver;
}  // namespace vortan_test

#endif
