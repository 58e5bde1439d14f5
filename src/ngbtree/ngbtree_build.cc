// Bounds of the neighbour tree: their drift, and their widening when
// velocities and smoothing lengths change between constructions (their
// summary at construction is in ngbtree/ngbtree_summary.h).
#include "ngbtree/ngbtree.h"

#include <cmath>
#include <cstring>

#include "data/simparticles.h"
#include "time_integration/driftfac.h"

namespace
{
const MyNgbTreeFloat NGB_VEL_SENTINEL = 1.0e37; // start of the running velocity extrema

// The offset a drift by f moves a bound with velocity v, in integer units.
// Beyond a quarter of the region the frame would wrap: the particles of the
// node move as far, and their own drift stops on the same condition.
MySignedIntPosType drift_offset(double fac_coord_to_int, double f, double v, double regionlen)
{
  double d = fac_coord_to_int * f * v;
  if(!(std::fabs(d) < 0x1p62))
    FATAL_ERROR("a neighbour-tree node moves %g in one drift, more than a quarter of the region of size %g: the time step is too "
                "large for the velocity %g of its gas\n",
                f * v, regionlen, v);
  return static_cast<MySignedIntPosType>(llrint(d));
}
}  // namespace

void ngbnode::set_empty_bounds()
{
  // the half side of the node: min > max on every axis
  const MyIntPosType half = MyIntPosType(1) << (BITS_FOR_POSITIONS - 1 - level);
  for(int j = 0; j < 3; j++)
    {
      center_offset_min[j] = static_cast<MySignedIntPosType>(half - 1);
      center_offset_max[j] = static_cast<MySignedIntPosType>(MyIntPosType(0) - half);
      vmin[j]              = NGB_VEL_SENTINEL;
      vmax[j]              = -NGB_VEL_SENTINEL;
    }
  MaxHsml = MaxDtHsml = MaxCsnd = 0;
}

void ngbnode::drift_node(integertime time, const intposconvert *conv)
{
  if(get_Ti_Current() == time)
    return;

  lock();
  const integertime t0 = Ti_Current;
  if(t0 != time)
    {
      // an empty node has nothing to move (and sentinel velocities)
      if(not_empty)
        {
          double f = Driftfac.step_factor(DRIFT_FACTOR, t0, time);
          for(int j = 0; j < 3; j++)
            {
              center_offset_min[j] = ngb_offset_add(center_offset_min[j], drift_offset(conv->FacCoordToInt, f, vmin[j], conv->RegionLen));
              center_offset_max[j] = ngb_offset_add(center_offset_max[j], drift_offset(conv->FacCoordToInt, f, vmax[j], conv->RegionLen));
            }
          MaxHsml += MaxDtHsml * f;
        }
      set_Ti_Current(time);
    }
  unlock();
}

template <typename partset>
void ngbtree<partset>::fill_in_export_points(ngbpoint_data *exp_point, int i, int no)
{
  FATAL_ERROR("we don't expect to get here");
}

template <typename partset>
void ngbtree<partset>::halve_node_times()
{
  if(this->MaxPart == 0)
    return;
  for(int q = this->MaxPart + D->NTopnodes; q < this->MaxPart + this->NumNodes; q++)
    {
      ngbnode *n = this->get_nodep(q);
      n->set_Ti_Current(n->get_Ti_Current() / 2);
    }
  // the island's shared nodes once
  if(this->TreeSharedMem_ThisTask == 0)
    for(int q = this->MaxPart; q < this->MaxPart + D->NTopnodes; q++)
      {
        ngbnode *n = this->get_nodep(q);
        n->set_Ti_Current(n->get_Ti_Current() / 2);
      }
}

template <typename partset>
void ngbtree<partset>::report_log_message()
{
  Logs.timer_start(CPU_LOGS);
  long long numnodes = this->NumNodes, sum = 0;
  MPI_Reduce(&numnodes, &sum, 1, MPI_LONG_LONG, MPI_SUM, 0, D->Communicator);
  if(D->ThisTask == 0)
    {
      printf("NGBTREE: Ngb-tree construction done. took %g sec  <numnodes>=%g  NTopnodes=%d NTopleaves=%d\n", this->Buildtime,
             static_cast<double>(sum) / D->NTask, D->NTopnodes, D->NTopleaves);
      fflush(stdout);
    }
  Logs.timer_stop(CPU_LOGS);
}

template <typename partset>
ngbnode *ngbtree<partset>::climb_nodep(int no)
{
  if(no < this->MaxPart || no >= this->MaxPart + this->MaxNodes)
    FATAL_ERROR("illegale node index");
  return this->get_nodep(no);
}

// A top-level node is shared by the island and its bounds must be the same on
// all islands: it is not widened here but listed, once, for the finish step.
template <typename partset>
void ngbtree<partset>::update_vbounds(int i, int &nchanged, int *nodelist, char *flag_changed)
{
  const auto &P  = Tp->P[i];
  const double c = Tp->SphP[i].Csnd;
  for(int no = this->Father[i]; no >= 0;)
    {
      ngbnode *nop = climb_nodep(no);
      nop->drift_node(All.Ti_Current, Tp);

      bool changed = false;
      for(int j = 0; j < 3; j++)
        {
          if(P.Vel[j] < nop->vmin[j])
            {
              nop->vmin[j] = P.Vel[j];
              changed      = true;
            }
          if(P.Vel[j] > nop->vmax[j])
            {
              nop->vmax[j] = P.Vel[j];
              changed      = true;
            }
        }
      // kicks and cooling change the sound speed too
      if(c > nop->MaxCsnd)
        {
          nop->MaxCsnd = c;
          changed      = true;
        }
      if(!changed)
        break;

      if(no < this->FirstNonTopLevelNode)
        {
          if(!flag_changed[no - this->MaxPart])
            {
              flag_changed[no - this->MaxPart] = 1;
              nodelist[nchanged++]             = no;
            }
          break;
        }
      no = nop->father;
    }
}

template <typename partset>
void ngbtree<partset>::update_hsmlbounds(int i, int &nchanged, int *nodelist, char *flag_changed)
{
  const auto &S = Tp->SphP[i];
  for(int no = this->Father[i]; no >= 0;)
    {
      ngbnode *nop = climb_nodep(no);
      nop->drift_node(All.Ti_Current, Tp);

      if(nop->MaxHsml >= S.Hsml && nop->MaxDtHsml >= S.DtHsml && nop->MaxCsnd >= S.Csnd)
        break;
      nop->MaxHsml   = std::max<double>(nop->MaxHsml, S.Hsml);
      nop->MaxDtHsml = std::max<double>(nop->MaxDtHsml, S.DtHsml);
      nop->MaxCsnd   = std::max<double>(nop->MaxCsnd, S.Csnd);

      if(no < this->FirstNonTopLevelNode)
        {
          int top_no = no - this->MaxPart;
          if(top_no < 0 || top_no >= D->NTopnodes)
            FATAL_ERROR("top_no=%d   D->NTopleaves=%d\n", top_no, D->NTopleaves);
          if(!flag_changed[top_no])
            {
              flag_changed[top_no] = 1;
              nodelist[nchanged++] = no;
            }
          break;
        }
      no = nop->father;
    }
}

namespace
{
// Every task's changed top-level nodes with their records, ordered by task.
template <typename R>
struct changed_nodes
{
  int *recvcounts, *recvoffset;
  int *nodes;
  R *records;
  int total;

  changed_nodes(int nchanged, const int *nodelist, const R *loc, MPI_Comm comm, int ntask)
  {
    recvcounts = static_cast<int *>(mymalloc("recvcounts", sizeof(int) * ntask));
    recvoffset = static_cast<int *>(mymalloc("recvoffset", sizeof(int) * ntask));
    MPI_Allgather(&nchanged, 1, MPI_INT, recvcounts, 1, MPI_INT, comm);
    long long sum = 0;
    for(int t = 0; t < ntask; t++)
      {
        recvoffset[t] = static_cast<int>(sum);
        sum += recvcounts[t];
      }
    if(sum > INT_MAX)
      FATAL_ERROR("%lld changed top-level nodes, more than one gather can count", sum);
    total   = static_cast<int>(sum);
    nodes   = static_cast<int *>(mymalloc("tot_nodelist", sizeof(int) * (sum + 1)));
    records = static_cast<R *>(mymalloc("glob_leaf_node_data", sizeof(R) * (sum + 1)));
    MPI_Allgatherv(nodelist, nchanged, MPI_INT, nodes, recvcounts, recvoffset, MPI_INT, comm);
    MPI_Allgatherv(loc, nchanged, mpi_record_type<R>(), records, recvcounts, recvoffset, mpi_record_type<R>(), comm);
  }

  void free()
  {
    myfree(records);
    myfree(nodes);
    myfree(recvoffset);
    myfree(recvcounts);
  }
};
}  // namespace

template <typename partset>
void ngbtree<partset>::finish_vounds_update(int nchanged, int *nodelist)
{
  ngb_vbounds_data *loc = static_cast<ngb_vbounds_data *>(mymalloc("loc_leaf_node_data", (nchanged + 1) * sizeof(ngb_vbounds_data)));
  for(int k = 0; k < nchanged; k++)
    {
      const ngbnode *nop = this->get_nodep(nodelist[k]);
      for(int j = 0; j < 3; j++)
        {
          loc[k].vmin[j] = nop->vmin[j];
          loc[k].vmax[j] = nop->vmax[j];
        }
      loc[k].MaxCsnd = nop->MaxCsnd;
    }

  changed_nodes<ngb_vbounds_data> all(nchanged, nodelist, loc, D->Communicator, D->NTask);

  if(this->TreeSharedMem_ThisTask == 0)
    for(int k = 0; k < all.total; k++)
      {
        const ngb_vbounds_data &r = all.records[k];
        int no                    = all.nodes[k];
        ngbnode *nop              = climb_nodep(no);
        nop->drift_node(All.Ti_Current, Tp);
        for(int j = 0; j < 3; j++)
          {
            nop->vmin[j] = r.vmin[j];
            nop->vmax[j] = r.vmax[j];
          }
        nop->MaxCsnd = r.MaxCsnd;

        for(no = nop->father; no >= 0;)
          {
            ngbnode *f = climb_nodep(no);
            f->drift_node(All.Ti_Current, Tp);
            bool changed = false;
            for(int j = 0; j < 3; j++)
              {
                if(r.vmin[j] < f->vmin[j])
                  {
                    f->vmin[j] = r.vmin[j];
                    changed    = true;
                  }
                if(r.vmax[j] > f->vmax[j])
                  {
                    f->vmax[j] = r.vmax[j];
                    changed    = true;
                  }
              }
            if(r.MaxCsnd > f->MaxCsnd)
              {
                f->MaxCsnd = r.MaxCsnd;
                changed    = true;
              }
            if(!changed)
              break;
            no = f->father;
          }
      }

  // island peers read the shared top-level nodes from here on
  MPI_Barrier(this->TreeSharedMemComm);

  all.free();
  myfree(loc);
}

template <typename partset>
void ngbtree<partset>::finish_maxhsml_update(int nchanged, int *nodelist)
{
  ngb_hsmlbounds_data *loc =
      static_cast<ngb_hsmlbounds_data *>(mymalloc("loc_leaf_node_data", (nchanged + 1) * sizeof(ngb_hsmlbounds_data)));
  for(int k = 0; k < nchanged; k++)
    {
      const ngbnode *nop = this->get_nodep(nodelist[k]);
      loc[k]             = ngb_hsmlbounds_data{nop->MaxHsml, nop->MaxDtHsml, nop->MaxCsnd};
    }

  changed_nodes<ngb_hsmlbounds_data> all(nchanged, nodelist, loc, D->Communicator, D->NTask);

  if(this->TreeSharedMem_ThisTask == 0)
    for(int k = 0; k < all.total; k++)
      {
        const ngb_hsmlbounds_data &r = all.records[k];
        int no                       = all.nodes[k];
        ngbnode *nop                 = climb_nodep(no);
        nop->drift_node(All.Ti_Current, Tp);
        nop->MaxHsml   = r.MaxHsml;
        nop->MaxDtHsml = r.MaxDtHsml;
        nop->MaxCsnd   = r.MaxCsnd;

        for(no = nop->father; no >= 0;)
          {
            ngbnode *f = climb_nodep(no);
            f->drift_node(All.Ti_Current, Tp);
            if(f->MaxHsml >= r.MaxHsml && f->MaxDtHsml >= r.MaxDtHsml && f->MaxCsnd >= r.MaxCsnd)
              break;
            f->MaxHsml   = std::max<double>(f->MaxHsml, r.MaxHsml);
            f->MaxDtHsml = std::max<double>(f->MaxDtHsml, r.MaxDtHsml);
            f->MaxCsnd   = std::max<double>(f->MaxCsnd, r.MaxCsnd);
            no           = f->father;
          }
      }

  MPI_Barrier(this->TreeSharedMemComm);

  all.free();
  myfree(loc);
}

template <typename partset>
void ngbtree<partset>::update_velocities()
{
  if(this->MaxPart == 0)
    return;
  Logs.timer_start(CPU_NGBTREEUPDATEVEL);

  int *nodelist      = static_cast<int *>(mymalloc("nodelist", (D->NTopleaves + 1) * sizeof(int)));
  char *flag_changed = static_cast<char *>(mymalloc_clear("flag_changed", D->NTopnodes));
  int nchanged       = 0;

  auto climb = [&](int i) {
    if(i >= 0 && i < Tp->NumGas && Tp->P[i].getType() == 0 && this->Father[i] >= 0)
      update_vbounds(i, nchanged, nodelist, flag_changed);
  };

  const TimeBinData &hydro = Tp->TimeBinsHydro;
  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    climb(hydro.ActiveParticleList[idx]);
  for(int bin = All.HighestSynchronizedTimeBin; bin >= 0; bin--)
    for(int i = hydro.FirstInTimeBin[bin]; i >= 0; i = hydro.NextInTimeBin[i])
      climb(i);

  finish_vounds_update(nchanged, nodelist);

  myfree(flag_changed);
  myfree(nodelist);
  Logs.timer_stop(CPU_NGBTREEUPDATEVEL);
}

template <typename partset>
void ngbtree<partset>::update_maxhsml()
{
  if(this->MaxPart == 0)
    return;
  Logs.timer_start(CPU_NGBTREEUPDATEMAXHSML);

  int *nodelist      = static_cast<int *>(mymalloc("nodelist", (D->NTopleaves + 1) * sizeof(int)));
  char *flag_changed = static_cast<char *>(mymalloc_clear("flag_changed", D->NTopnodes));
  int nchanged       = 0;

  const TimeBinData &hydro = Tp->TimeBinsHydro;
  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    {
      int i = hydro.ActiveParticleList[idx];
      if(i >= 0 && i < Tp->NumGas && Tp->P[i].getType() == 0 && this->Father[i] >= 0)
        update_hsmlbounds(i, nchanged, nodelist, flag_changed);
    }

  finish_maxhsml_update(nchanged, nodelist);

  myfree(flag_changed);
  myfree(nodelist);
  Logs.timer_stop(CPU_NGBTREEUPDATEMAXHSML);
}

template class ngbtree<simparticles>;
