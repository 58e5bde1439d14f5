// Entry point of Vortan.
#include <mpi.h>
#include <cstdio>

#include "main/simulation.h"
#include "main/startup.h"

int main(int argc, char **argv)
{
  pinning probe;
  probe.detect_topology();
  probe.get_core_set();

  MPI_Init(&argc, &argv);

  // Line-buffered output: a fatal error on one rank aborts the others, and
  // whatever they had buffered would be lost with them.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  MPI_Comm comm = start_islands(listeners::serve);

  // The run object is large; keep it off the stack.
  static sim Sim(comm);
  Sim.determine_compute_nodes();
  Sim.run_from_command_line(argc, argv);
}
