// The timing block that the density and hydro-force loops write to their
// log files ("density.txt", "hydro.txt").
#ifndef VORTAN_SPH_SPH_REPORT_H
#define VORTAN_SPH_SPH_REPORT_H

#include <mpi.h>

#include <cstdio>

#include "logs/timer.h"

struct sph_report_timers
{
  enum timers all, walk, imbalance, fetch;
};

// Collective over comm; task 0 writes to fd (when open). Timer differences
// are taken against Logs.CPU_Step_Stored; nf is the global number of
// targets, tot_nf the running total to print.
void sph_walk_report(FILE *fd, const sph_report_timers &tm, long long nf, long long tot_nf, int numnodes, int maxnodes,
                     int numforeignnodes, int maxforeignnodes, int numforeignpoints, int maxforeignpoints, int ncycles, MPI_Comm comm);

#endif
