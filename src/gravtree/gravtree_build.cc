// Summaries of the gravity tree: mass, centre of mass, second moment and the
// softening classes below each node; the exchange of the top-leaf summaries.
#include "gravtree/gravtree.h"

#include <cmath>

#include "data/simparticles.h"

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
  All.ForceSoftening[NSOFTCLASSES]     = 0;
  All.ForceSoftening[NSOFTCLASSES + 1] = 1.0e37;
}

template <typename partset>
void gravtree<partset>::update_node_recursive(int no, int sib, int mode)
{
  update_node(no, mode);
}

// The recursion itself calls this class's own update, so that summing a branch
// costs no dynamic dispatch per node.
template <typename partset>
void gravtree<partset>::update_node(int no, int mode)
{
  const int MaxPart  = this->MaxPart;
  const int MaxNodes = this->MaxNodes;
  if(no < MaxPart || no >= MaxPart + MaxNodes)
    FATAL_ERROR("no internal node\n");

  gravnode *nop = this->get_nodep(no);

  if(mode == MODE_TOP_LEVEL)
    {
      int p = nop->nextnode;
      if(p < MaxPart || p >= this->FirstNonTopLevelNode) // a top leaf, summarised already
        return;
    }

  const double *soft = All.ForceSoftening;
  const double fac   = Tp->FacIntToCoord;
  const int npoints  = this->NumPartImported;
  const int endleaf  = MaxPart + MaxNodes + D->NTopleaves;

  double mass = 0, sx = 0, sy = 0, sz = 0;
  double qxx = 0, qxy = 0, qxz = 0, qyy = 0, qyz = 0, qzz = 0;
  symtensor2<double> qchild{};
  unsigned char not_empty = 0;
  int maxsofttype = NSOFTCLASSES, minsofttype = NSOFTCLASSES + 1;

  for(int p = nop->nextnode; p != nop->sibling;)
    {
      double m;
      const MyIntPosType *x;
      int cmax, cmin;

      if(p < MaxPart)
        {
          const auto &P = Tp->P[p];
          m             = P.getMass();
          x             = P.IntPos;
          cmax = cmin = P.getSofteningClass();
          not_empty   = 1;
          p           = this->Nextnode[p];
        }
      else if(p < MaxPart + MaxNodes)
        {
          update_node(p, mode);
          gravnode *c = this->get_nodep(p);
          m           = c->mass;
          x           = c->s;
          qchild += c->Q2Tensor;
          not_empty |= c->not_empty;
          cmax = c->maxsofttype;
          cmin = c->minsofttype;
          p    = c->sibling;
        }
      else if(p < endleaf)
        {
          // the placeholder of an empty or foreign top leaf
          p = this->Nextnode[p - MaxNodes];
          continue;
        }
      else
        {
          int k = p - this->ImportedNodeOffset;
          if(k >= npoints)
            FATAL_ERROR("n=%d >= NumPartImported=%d   MaxPart=%d MaxNodes=%d  D->NTopleaves=%d", k, npoints, MaxPart, MaxNodes,
                        D->NTopleaves);
          const gravpoint_data &pt = this->Points[k];
          m                        = pt.Mass;
          x                        = pt.IntPos;
          cmax = cmin = pt.SofteningClass;
          not_empty   = 1;
          p           = this->Nextnode[p - MaxNodes];
        }

      // strict comparisons: on ties the class met first stays
      if(soft[cmax] > soft[maxsofttype])
        maxsofttype = cmax;
      if(soft[minsofttype] > soft[cmin])
        minsofttype = cmin;

      const double dx = fac * static_cast<double>(static_cast<MySignedIntPosType>(x[0] - nop->center[0]));
      const double dy = fac * static_cast<double>(static_cast<MySignedIntPosType>(x[1] - nop->center[1]));
      const double dz = fac * static_cast<double>(static_cast<MySignedIntPosType>(x[2] - nop->center[2]));
      mass += m;
      sx += m * dx;
      sy += m * dy;
      sz += m * dz;
      qxx += m * dx * dx;
      qxy += m * dx * dy;
      qxz += m * dx * dz;
      qyy += m * dy * dy;
      qyz += m * dy * dz;
      qzz += m * dz * dz;
    }

  if(mass != 0)
    {
      sx /= mass;
      sy /= mass;
      sz /= mass;
    }
  else
    sx = sy = sz = 0;

  const double s[3] = {sx, sy, sz};
  for(int k = 0; k < 3; k++)
    nop->s[k] = nop->center[k] + static_cast<MyIntPosType>(static_cast<MySignedIntPosType>(llrint(s[k] * Tp->FacCoordToInt)));

  nop->mass = mass;
  symtensor2<double> &Q = nop->Q2Tensor;
  Q[symtensor2<double>::qXX] = qxx + qchild[symtensor2<double>::qXX] - mass * sx * sx;
  Q[symtensor2<double>::qXY] = qxy + qchild[symtensor2<double>::qXY] - mass * sx * sy;
  Q[symtensor2<double>::qXZ] = qxz + qchild[symtensor2<double>::qXZ] - mass * sx * sz;
  Q[symtensor2<double>::qYY] = qyy + qchild[symtensor2<double>::qYY] - mass * sy * sy;
  Q[symtensor2<double>::qYZ] = qyz + qchild[symtensor2<double>::qYZ] - mass * sy * sz;
  Q[symtensor2<double>::qZZ] = qzz + qchild[symtensor2<double>::qZZ] - mass * sz * sz;
  nop->maxsofttype = maxsofttype;
  nop->minsofttype = minsofttype;
  nop->set_cannot_be_opened_locally(0);
  nop->not_empty = not_empty;
}

template <typename partset>
void gravtree<partset>::exchange_topleafdata()
{
  const int ntask  = D->NTask;
  const int nleaf  = D->NTopleaves;
  gravleafnode_data *glob = static_cast<gravleafnode_data *>(mymalloc("glob_leaf_node_data", nleaf * sizeof(gravleafnode_data)));
  int *recvcounts  = static_cast<int *>(mymalloc("recvcounts", sizeof(int) * ntask));
  int *recvoffset  = static_cast<int *>(mymalloc("recvoffset", sizeof(int) * ntask));
  int *bytecounts  = static_cast<int *>(mymalloc("bytecounts", sizeof(int) * ntask));
  int *byteoffset  = static_cast<int *>(mymalloc("byteoffset", sizeof(int) * ntask));

  for(int t = 0; t < ntask; t++)
    recvcounts[t] = 0;
  for(int j = 0; j < nleaf; j++)
    recvcounts[D->TaskOfLeaf[j]]++;
  // counts in records: a byte count could pass what an int holds
  for(int t = 0; t < ntask; t++)
    {
      recvoffset[t] = t ? recvoffset[t - 1] + recvcounts[t - 1] : 0;
      bytecounts[t] = recvcounts[t];
      byteoffset[t] = recvoffset[t];
    }

  const int mine = recvcounts[D->ThisTask];
  gravleafnode_data *loc = static_cast<gravleafnode_data *>(mymalloc("loc_leaf_node_data", (mine + 1) * sizeof(gravleafnode_data)));
  for(int j = 0, n = 0; j < nleaf; j++)
    if(D->TaskOfLeaf[j] == D->ThisTask)
      {
        const gravnode *nop = this->get_nodep(this->NodeIndex[j]);
        gravleafnode_data &r = loc[n++];
        memset(static_cast<void *>(&r), 0, sizeof(r));
        for(int k = 0; k < 3; k++)
          r.s[k] = nop->s[k];
        r.mass = nop->mass;
        for(int k = 0; k < 6; k++)
          r.Q2Tensor[k] = nop->Q2Tensor[k];
        r.not_empty   = nop->not_empty;
        r.maxsofttype = nop->maxsofttype;
        r.minsofttype = nop->minsofttype;
        r.level       = nop->level;
      }

  MPI_Allgatherv(loc, mine, mpi_record_type<gravleafnode_data>(), glob, bytecounts, byteoffset, mpi_record_type<gravleafnode_data>(),
                 D->Communicator);

  // The owners of leaves on this island wrote them into the shared nodes
  // already; the island's first rank fills in the others.
  if(this->TreeSharedMem_ThisTask == 0)
    {
      const int mynode = Shmem.GetNodeIDForSimulCommRank[D->ThisTask];
      for(int t = 0; t < ntask; t++)
        recvcounts[t] = 0;
      for(int j = 0; j < nleaf; j++)
        {
          int t = D->TaskOfLeaf[j];
          const gravleafnode_data &r = glob[recvoffset[t] + recvcounts[t]++];
          if(Shmem.GetNodeIDForSimulCommRank[t] == mynode)
            continue;
          gravnode *nop = this->get_nodep(this->NodeIndex[j]);
          for(int k = 0; k < 3; k++)
            nop->s[k] = r.s[k];
          nop->mass = r.mass;
          for(int k = 0; k < 6; k++)
            nop->Q2Tensor[k] = r.Q2Tensor[k];
          nop->not_empty   = r.not_empty;
          nop->maxsofttype = r.maxsofttype;
          nop->minsofttype = r.minsofttype;
          nop->level       = r.level;
        }
    }

  myfree(loc);
  myfree(byteoffset);
  myfree(bytecounts);
  myfree(recvoffset);
  myfree(recvcounts);
  myfree(glob);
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
  exp_point->ActiveFlag     = Tp->TimeBinSynchronized[P.getTimeBinGrav()] ? 1 : 0;
}

template <typename partset>
void gravtree<partset>::report_log_message()
{
  Logs.timer_start(CPU_LOGS);
  long long numnodes = this->NumNodes, sum = 0;
  MPI_Reduce(&numnodes, &sum, 1, MPI_LONG_LONG, MPI_SUM, 0, D->Communicator);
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
