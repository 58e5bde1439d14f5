/*
 * Picks the case named by the first argument from the driver's table, starts the allocator when
 * the case's or the driver's size is positive, then runs the setup and the case. A case that
 * returns counts as a failure.
 */
#include "support/fatal_main.h"

#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/allocator.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  using vortan_test::FatalDriver;
  const vortan_test::fatal_case *c = nullptr;
  for(const auto &k : FatalDriver.cases)
    if(argc > 1 && strcmp(argv[1], k.name) == 0)
      c = &k;
  // With no argument nothing matches, so the usage list is printed and the exit status is 2.
  if(!c)
    {
      if(argc > 1)
        printf("unknown case '%s'\n", argv[1]);
      printf("usage: %s <case>; cases:", argv[0]);
      for(const auto &k : FatalDriver.cases)
        printf(" %s", k.name);
      printf("\n");
      MPI_Finalize();
      return 2;
    }

  int megabytes = c->megabytes.value_or(FatalDriver.megabytes);
  if(megabytes > 0)
    {
      std::string program = argv[0];
      std::string outdir  = program.substr(program.find_last_of('/') + 1) + "_out_" + c->name;
      vortan_test::start_allocator(megabytes, outdir.c_str(), c->role.value_or(FatalDriver.role));
    }
  if(FatalDriver.setup)
    FatalDriver.setup();
  c->run();
  printf("case %s returned\n", c->name);
  fflush(stdout);
  finish_processes();
  return 1;
}
