// The gravity tree's softening table, exported points and build report; its
// node summary is in gravtree/gravtree_summary.h.
#include "gravtree/gravtree.h"

#include <cmath>

#include "data/simparticles.h"

// With comoving integration the softening is capped so that its physical size Time*SofteningTable
// never exceeds SofteningMaxPhys: at Time 0.5, comoving 0.1 and maximum 0.02, 0.05 > 0.02 gives a
// table entry of 0.04.
template <typename partset>
void gravtree<partset>::set_softenings()
{
  for(int c = 0; c < NSOFTCLASSES; c++)
    {
      if(All.ComovingIntegrationOn && All.Time * All.SofteningComoving[c] > All.SofteningMaxPhys[c])
        All.SofteningTable[c] = All.SofteningMaxPhys[c] / All.Time;
      else
        All.SofteningTable[c] = All.SofteningComoving[c];
      All.ForceSoftening[c] = 2.8 * All.SofteningTable[c];
    }
  // These are the softenings of node_summary's start classes NSOFTCLASSES and NSOFTCLASSES + 1, so
  // a real class replaces each on its first add.
  All.ForceSoftening[NSOFTCLASSES]     = 0;
  All.ForceSoftening[NSOFTCLASSES + 1] = 1.0e37;
}

template <typename partset>
void gravtree<partset>::fill_in_export_points(gravpoint_data *exp_point, int i, int no)
{
  const auto &P = Tp->P[i];
  for(int k = 0; k < 3; k++)
    exp_point->IntPos[k] = P.IntPos[k];
  exp_point->Mass           = P.getMass();
  exp_point->OldAcc         = P.getOldAcc();
  exp_point->index          = i;
  exp_point->no             = no;
  exp_point->Type           = P.getType();
  exp_point->SofteningClass = P.getSofteningClass();
  // Set when the particle's gravity time bin is synchronized in this step.
  exp_point->ActiveFlag     = Tp->TimeBinSynchronized[P.getTimeBinGrav()] ? 1 : 0;
}

template <typename partset>
void gravtree<partset>::report_log_message()
{
  Logs.timer_start(CPU_LOGS);
  long long numnodes = this->NumNodes, sum = 0;
  MPI_Reduce(&numnodes, &sum, 1, MPI_LONG_LONG, MPI_SUM, 0, D->Communicator);
  // Only task 0 prints, and only after a build that inserted every local particle.
  if(D->ThisTask == 0 && this->Ninsert == Tp->NumPart)
    {
      const int ntask = D->NTask;
      double div      = sum > 0 ? static_cast<double>(sum) : 1.0;
      printf("GRAVTREE: Tree construction done. took %g sec  <numnodes>=%g  NTopnodes=%d NTopleaves=%d tree-build-scalability=%g\n",
             this->Buildtime, static_cast<double>(sum) / ntask, D->NTopnodes, D->NTopleaves,
             (static_cast<double>(sum - static_cast<long long>(D->NTopnodes) * ntask) + D->NTopnodes) / div);
      fflush(stdout);
    }
  Logs.timer_stop(CPU_LOGS);
}

template class gravtree<simparticles>;
