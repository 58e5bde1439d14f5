#ifndef VORTAN_MAIN_STARTUP_H
#define VORTAN_MAIN_STARTUP_H

// The start-up and shutdown steps that Vortan, vortan-ics, the tests and the
// benchmarks share. The listener ranks follow the collective steps from their
// own loop, so the steps come in this order:
//   start_islands, start_memory, start_particles, finish_processes.

#include <mpi.h>

class simparticles;

// What the rank set aside on each island does when there is more than one.
enum class listeners
{
  serve,            // enters the listener loop and never returns (the program and its tools)
  return_to_caller, // returns and runs the caller's code on the listeners' communicator (tests of the layout itself)
  none,             // no rank is set aside; every rank computes (tests and benchmarks of code spread over islands)
};

// Right after MPI_Init: the island split. Returns the communicator of the
// compute ranks (for return_to_caller on a listener: that of the listeners).
MPI_Comm start_islands(listeners role);

// Once All is filled in on task 0: the run data goes to every rank, listeners
// included, which size their part of the region from it; then Mem is bound to
// comm, learns its nodes, checks MaxMemSize against the memory of the node
// when asked (Mem.MemoryOnNode must be known) and sets up its region; last the
// HDF5 types of the particle files are registered. The listeners are told
// first that the run goes on, unless the caller has told them already
// (Shmem.announce_start, as Vortan does once its parameters are read).
void start_memory(MPI_Comm comm, bool check_node_memory = false);

// Node layout and time-bin lists of a particle container.
void start_particles(simparticles &Sp);

// Orderly end of every process: the listeners are released (or, before the
// start was announced, told not to serve), HDF5 stops printing errors and MPI
// is finalised.
void finish_processes();

#endif
