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

namespace
{
// The two widenings of the bounds between constructions. Each names its
// record, what a particle and a node contribute, how a record is written
// into a node and how it widens one (returning whether anything changed).

// After the kicks: the velocity range (kicks and cooling change the sound
// speed too).
struct vbounds_widening
{
  typedef ngb_vbounds_data record;

  template <typename partset>
  static record of_particle(const partset *Tp, int i)
  {
    const auto &P = Tp->P[i];
    return record{{P.Vel[0], P.Vel[1], P.Vel[2]}, {P.Vel[0], P.Vel[1], P.Vel[2]}, Tp->SphP[i].Csnd};
  }
  static record of_node(const ngbnode &n) { return record{{n.vmin[0], n.vmin[1], n.vmin[2]}, {n.vmax[0], n.vmax[1], n.vmax[2]}, n.MaxCsnd}; }
  static void store(ngbnode &n, const record &r)
  {
    for(int j = 0; j < 3; j++)
      {
        n.vmin[j] = r.vmin[j];
        n.vmax[j] = r.vmax[j];
      }
    n.MaxCsnd = r.MaxCsnd;
  }
  static bool widen(ngbnode &n, const record &r)
  {
    bool changed = false;
    for(int j = 0; j < 3; j++)
      {
        if(r.vmin[j] < n.vmin[j])
          {
            n.vmin[j] = r.vmin[j];
            changed   = true;
          }
        if(r.vmax[j] > n.vmax[j])
          {
            n.vmax[j] = r.vmax[j];
            changed   = true;
          }
      }
    if(r.MaxCsnd > n.MaxCsnd)
      {
        n.MaxCsnd = r.MaxCsnd;
        changed   = true;
      }
    return changed;
  }
};

// After the densities: the smoothing-length bounds (and the sound speed).
struct hsmlbounds_widening
{
  typedef ngb_hsmlbounds_data record;

  template <typename partset>
  static record of_particle(const partset *Tp, int i)
  {
    const auto &S = Tp->SphP[i];
    return record{S.Hsml, S.DtHsml, S.Csnd};
  }
  static record of_node(const ngbnode &n) { return record{n.MaxHsml, n.MaxDtHsml, n.MaxCsnd}; }
  static void store(ngbnode &n, const record &r)
  {
    n.MaxHsml   = r.MaxHsml;
    n.MaxDtHsml = r.MaxDtHsml;
    n.MaxCsnd   = r.MaxCsnd;
  }
  static bool widen(ngbnode &n, const record &r)
  {
    if(n.MaxHsml >= r.MaxHsml && n.MaxDtHsml >= r.MaxDtHsml && n.MaxCsnd >= r.MaxCsnd)
      return false;
    n.MaxHsml   = std::max<double>(n.MaxHsml, r.MaxHsml);
    n.MaxDtHsml = std::max<double>(n.MaxDtHsml, r.MaxDtHsml);
    n.MaxCsnd   = std::max<double>(n.MaxCsnd, r.MaxCsnd);
    return true;
  }
};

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

// Climbs from particle i's node as long as the particle widens the bounds. A
// top-level node is shared by the island and its bounds must be the same on
// all islands: the climb stops there and lists it, once, for the finish step.
template <typename partset>
template <typename U>
void ngbtree<partset>::widen_from_particle(int i, int &nchanged, int *nodelist, char *flag_changed)
{
  const typename U::record r = U::of_particle(Tp, i);
  for(int no = this->Father[i]; no >= 0;)
    {
      ngbnode *nop = climb_nodep(no);
      nop->drift_node(All.Ti_Current, Tp);
      if(!U::widen(*nop, r))
        break;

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

// Every task's listed top-level nodes are overwritten with their owner's
// bounds and widen their fathers, by the first rank of each island alone.
template <typename partset>
template <typename U>
void ngbtree<partset>::widen_top_level(int nchanged, int *nodelist)
{
  typedef typename U::record record;
  record *loc = static_cast<record *>(mymalloc("loc_leaf_node_data", (nchanged + 1) * sizeof(record)));
  for(int k = 0; k < nchanged; k++)
    loc[k] = U::of_node(*this->get_nodep(nodelist[k]));

  changed_nodes<record> all(nchanged, nodelist, loc, D->Communicator, D->NTask);

  if(this->TreeSharedMem_ThisTask == 0)
    for(int k = 0; k < all.total; k++)
      {
        const record &r = all.records[k];
        ngbnode *nop    = climb_nodep(all.nodes[k]);
        nop->drift_node(All.Ti_Current, Tp);
        U::store(*nop, r);

        for(int no = nop->father; no >= 0;)
          {
            ngbnode *f = climb_nodep(no);
            f->drift_node(All.Ti_Current, Tp);
            if(!U::widen(*f, r))
              break;
            no = f->father;
          }
      }

  // island peers read the shared top-level nodes from here on
  MPI_Barrier(this->TreeSharedMemComm);

  all.free();
  myfree(loc);
}

// The active gas widens the bounds of its nodes, and with_synchronized_bins
// also the gas of every synchronised hydro bin.
template <typename partset>
template <typename U>
void ngbtree<partset>::widen_bounds(enum timers timer, bool with_synchronized_bins)
{
  if(this->MaxPart == 0)
    return;
  Logs.timer_start(timer);

  int *nodelist      = static_cast<int *>(mymalloc("nodelist", (D->NTopleaves + 1) * sizeof(int)));
  char *flag_changed = static_cast<char *>(mymalloc_clear("flag_changed", D->NTopnodes));
  int nchanged       = 0;

  auto widen = [&](int i) {
    if(i >= 0 && i < Tp->NumGas && Tp->P[i].getType() == 0 && this->Father[i] >= 0)
      widen_from_particle<U>(i, nchanged, nodelist, flag_changed);
  };
  const TimeBinData &hydro = Tp->TimeBinsHydro;
  for(int idx = 0; idx < hydro.NActiveParticles; idx++)
    widen(hydro.ActiveParticleList[idx]);
  if(with_synchronized_bins)
    for(int bin = All.HighestSynchronizedTimeBin; bin >= 0; bin--)
      for(int i = hydro.FirstInTimeBin[bin]; i >= 0; i = hydro.NextInTimeBin[i])
        widen(i);

  widen_top_level<U>(nchanged, nodelist);

  myfree(flag_changed);
  myfree(nodelist);
  Logs.timer_stop(timer);
}

template <typename partset>
void ngbtree<partset>::update_velocities()
{
  widen_bounds<vbounds_widening>(CPU_NGBTREEUPDATEVEL, true);
}

template <typename partset>
void ngbtree<partset>::update_maxhsml()
{
  widen_bounds<hsmlbounds_widening>(CPU_NGBTREEUPDATEMAXHSML, false);
}

template class ngbtree<simparticles>;
