/*
 * Takes each task's timer differences and node and point counts for one SPH walk, reduces them to
 * sums and maxima on task 0, and prints the timing block there. Every task in comm must call it,
 * because both reductions are collective.
 */
#include <mpi.h>

#include "sph/sph_report.h"

#include "data/allvars.h"
#include "logs/logs.h"

void sph_walk_report(FILE *fd, const sph_report_timers &tm, long long nf, long long tot_nf, int numnodes, int maxnodes,
                     int numforeignnodes, int maxforeignnodes, int numforeignpoints, int maxforeignpoints, int ncycles, MPI_Comm comm)
{
  int rank, ntask;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ntask);

  double loc[9];
  loc[0] = Logs.CPU_Step[tm.walk] - Logs.CPU_Step_Stored[tm.walk];
  loc[1] = Logs.CPU_Step[tm.imbalance] - Logs.CPU_Step_Stored[tm.imbalance];
  loc[2] = Logs.CPU_Step[tm.fetch] - Logs.CPU_Step_Stored[tm.fetch];
  // The <all> time adds the walk, wait and fetch times to the "all" timer's own difference.
  loc[3] = Logs.CPU_Step[tm.all] - Logs.CPU_Step_Stored[tm.all] + loc[0] + loc[1] + loc[2];
  loc[4] = numnodes;
  loc[5] = numforeignnodes;
  loc[6] = numforeignpoints;
  // Fill fractions are left at zero when the capacity is zero, so nothing is divided by zero.
  loc[7] = maxforeignnodes > 0 ? loc[5] / maxforeignnodes : 0;
  loc[8] = maxforeignpoints > 0 ? loc[6] / maxforeignpoints : 0;

  double sum[9], max[9];
  MPI_Reduce(loc, sum, 9, MPI_DOUBLE, MPI_SUM, 0, comm);
  MPI_Reduce(loc, max, 9, MPI_DOUBLE, MPI_MAX, 0, comm);

  // Returning only after both reductions keeps every task in the collective calls.
  if(rank != 0 || !fd)
    return;

  fprintf(fd, "Nf=%9lld  highest active timebin=%d  total-Nf=%lld\n", nf, All.HighestActiveTimeBin, tot_nf);
  // Balance is the largest walk time over the mean: 3 s largest, 8 s summed over 4 tasks gives 3 /
  // 2 = 1.5.
  fprintf(fd, "   work-load balance: %g   part/sec: raw=%g, effective=%g\n", max[0] / ((sum[0] + 1e-20) / ntask),
          nf / (sum[0] + 1e-20), nf / ((max[0] + 1e-20) * ntask));
  fprintf(fd,
          "   maximum number of nodes: %g, filled: %g  NumForeignNodes: max=%g avg=%g fill=%g NumForeignPoints: max=%g avg=%g fill=%g  "
          "cycles=%d\n",
          max[4], max[4] / maxnodes, max[5], sum[5] / ntask, max[7], max[6], sum[6] / ntask, max[8], ncycles);
  fprintf(fd, "   avg times: <all>=%g  <tree>=%g  <wait>=%g  <fetch>=%g  sec\n", sum[3] / ntask, sum[0] / ntask, sum[1] / ntask,
          sum[2] / ntask);
  Logs.flush_log(fd);
}
