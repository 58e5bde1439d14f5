// The particle exchange after the leaves have been given to tasks, the
// storage rule applied on the way, and the local order along the curve.
#include <mpi.h>

#include <climits>
#include <cstring>
#include <utility>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "mpi_utils/mpi_utils.h"
#include "sort/cxxsort.h"

namespace
{
// Capacity that puts the fullest task at 60 %.
int capacity_for(int maxcount)
{
  // Divides in double, so a large count cannot overflow before the check; maxcount 300 gives 500,
  // which puts 300 at 60 %, and maxcount 0 gives 0.
  double n = maxcount / 0.6;
  if(n >= INT_MAX)
    FATAL_ERROR("%d particles on one task leave no room for imbalance; use more tasks\n", maxcount);
  return (int)n;
}

// True when the fullest task would use more than 80 % of the capacity or less than the lower
// fraction; inside that band the storage is left alone, so loads that drift a little cause no
// reallocation.
bool outside_band(int maxcount, int capacity) { return maxcount > 0.8 * capacity || maxcount < 0.39999999999999997 * capacity; }

template <typename T>
void prefetch_record(const T *p)
{
  // Steps through the record in 64-byte strides and asks for write access; a 150-byte record gets
  // prefetches at offsets 0, 64 and 128, so its partial last line is covered too.
  for(size_t off = 0; off < sizeof(T); off += 64)
    __builtin_prefetch(reinterpret_cast<const char *>(p) + off, 1);
}

MPI_Datatype record_type(size_t bytes)
{
  MPI_Datatype t;
  // One record becomes one element, so the counts and offsets given to the exchange count records,
  // not bytes; the caller frees the type after use.
  MPI_Type_contiguous((int)bytes, MPI_BYTE, &t);
  MPI_Type_commit(&t);
  return t;
}

// Moves record j to position Id[j] for all j along the permutation's cycles,
// holding two records aside; save(j) copies record j out, put(j, r) stores r
// there. A cycle jumps through memory from record to record; fetch(j)
// prefetches the record some moves ahead, so that its miss overlaps the moves
// in between.
template <typename Tsave, typename Tput, typename Tfetch>
void permute_in_place(int *Id, int N, Tsave &&save, Tput &&put, Tfetch &&fetch)
{
  const int lookahead = 4;
  // Id[j] is the destination of the record now at j; each slot visited gets Id[d] = d, so a cycle
  // is moved only once and Id ends as the identity. Example Id = {2,0,1}: r0 goes to 2, r2 to 1,
  // r1 to 0, and the cycle closes when d returns to 0.
  for(int j = 0; j < N; j++)
    if(Id[j] != j)
      {
        auto carried = save(j);
        int d        = Id[j];
        // ahead starts lookahead steps past d along the cycle and advances with it, so each record
        // is fetched four moves before it is written.
        int ahead    = d;
        for(int k = 0; k < lookahead; k++)
          ahead = Id[ahead];
        while(true)
          {
            fetch(ahead);
            ahead      = Id[ahead];
            // The record at d is copied out before it is overwritten, and in the next turn it is
            // carried to its own destination.
            auto saved = save(d);
            put(d, carried);
            int next = Id[d];
            Id[d]    = d;
            // Reaching j again means its slot has just taken the cycle's last record, and the copy
            // saved from it is no longer needed.
            if(d == j)
              break;
            carried = saved;
            d       = next;
          }
      }
}
}  // namespace

template <typename partset>
void domain<partset>::domain_countToGo(int *toGoDM, int *toGoSph)
{
  // Counts per destination task, gas and the rest kept apart; a particle's task is the one given
  // to the top leaf its node maps to.
  for(int t = 0; t < NTask; t++)
    toGoDM[t] = toGoSph[t] = 0;

  // the gas is the block of the first NumGas particles
  for(int i = 0; i < Tp->NumGas; i++)
    toGoSph[TaskOfLeaf[n_to_no(i)]]++;
  for(int i = Tp->NumGas; i < Tp->NumPart; i++)
    toGoDM[TaskOfLeaf[n_to_no(i)]]++;
}

template <typename partset>
void domain<partset>::domain_resize_storage(int count_get_total, int count_get_sph, int option_flag)
{
  int load[2] = {count_get_total, count_get_sph}, max_load[2];
  // Global maxima of the loads to receive, so every task picks the same MaxPart and MaxPartSph;
  // each task must make this collective call.
  MPI_Allreduce(load, max_load, 2, MPI_INT, MPI_MAX, Communicator);

  // Example: MaxPart 1000 with a largest load of 850 is above 80 %, so the new capacity is 1416,
  // which puts 850 back near 60 %.
  if(outside_band(max_load[0], Tp->MaxPart))
    {
      int maxpartNew = capacity_for(max_load[0]);
      if(maxpartNew != Tp->MaxPart)
        {
          Tp->reallocate_memory_maxpart(maxpartNew);
          // With option_flag 1, domain_key is kept as large as the particle storage.
          if(option_flag == 1)
            domain_key = (peanokey *)myrealloc_movable(domain_key, Tp->MaxPart * sizeof(peanokey));
        }
    }

  if(outside_band(max_load[1], Tp->MaxPartSph))
    {
      // The gas storage is judged by its own load, apart from the rest.
      int maxpartsphNew = capacity_for(max_load[1]);
      if(maxpartsphNew != Tp->MaxPartSph)
        Tp->reallocate_memory_maxpartsph(maxpartsphNew);
    }
}

template <typename partset>
void domain<partset>::domain_exchange()
{
  double t0 = MPI_Wtime();

  // Every block taken here lies above the particle storage, which is resized
  // while they are in use: all are movable.
  int *toGoDM   = (int *)mymalloc_movable(&toGoDM, "toGoDM", NTask * sizeof(int));
  int *toGoSph  = (int *)mymalloc_movable(&toGoSph, "toGoSph", NTask * sizeof(int));
  int *toGetDM  = (int *)mymalloc_movable(&toGetDM, "toGetDM", NTask * sizeof(int));
  int *toGetSph = (int *)mymalloc_movable(&toGetSph, "toGetSph", NTask * sizeof(int));

  // The counts still include this task's own particles; they are set aside further down.
  domain_countToGo(toGoDM, toGoSph);

  int *toGo  = (int *)mymalloc_movable(&toGo, "toGo", 2 * NTask * sizeof(int));
  int *toGet = (int *)mymalloc_movable(&toGet, "toGet", 2 * NTask * sizeof(int));
  for(int t = 0; t < NTask; t++)
    {
      toGo[2 * t]     = toGoDM[t];
      toGo[2 * t + 1] = toGoSph[t];
    }
  // Both counts travel as one pair per task, so a single collective fills toGet[2t] and
  // toGet[2t+1] from task t.
  MPI_Alltoall(toGo, 2, MPI_INT, toGet, 2, MPI_INT, Communicator);
  for(int t = 0; t < NTask; t++)
    {
      toGetDM[t]  = toGet[2 * t];
      toGetSph[t] = toGet[2 * t + 1];
    }

  long long count_togo = 0, count_togo_sph = 0, count_get = 0, count_get_sph = 0;
  for(int t = 0; t < NTask; t++)
    {
      // Summed in long long, so totals beyond INT_MAX reach the checks below intact.
      count_togo += toGoDM[t] + (long long)toGoSph[t];
      count_togo_sph += toGoSph[t];
      count_get += toGetDM[t] + (long long)toGetSph[t];
      count_get_sph += toGetSph[t];
    }

  long long placed = count_togo - count_togo_sph, tot_placed;
  MPI_Allreduce(&placed, &tot_placed, 1, MPI_LONG_LONG, MPI_SUM, Communicator);
  domain_printf("DOMAIN: exchange of %lld particles\n", tot_placed);

  // Every local particle must have a destination task, this one included.
  if(count_togo != Tp->NumPart)
    FATAL_ERROR("NumPart != count_togo");
  // NumPart and the offsets are int, so the received total must fit in one.
  if(count_get > INT_MAX)
    FATAL_ERROR("task %d would receive %lld particles, more than one task can index\n", ThisTask, count_get);

  int *send_sph_offset = (int *)mymalloc_movable(&send_sph_offset, "send_sph_offset", NTask * sizeof(int));
  int *send_dm_offset  = (int *)mymalloc_movable(&send_dm_offset, "send_dm_offset", NTask * sizeof(int));
  int *recv_sph_offset = (int *)mymalloc_movable(&recv_sph_offset, "recv_sph_offset", NTask * sizeof(int));
  int *recv_dm_offset  = (int *)mymalloc_movable(&recv_dm_offset, "recv_dm_offset", NTask * sizeof(int));

  // The particles that stay are moved within the particle storage instead of
  // through the send buffers, which hold only the ones that leave: a task
  // that keeps most of its particles needs no second copy of them.
  const int stay_sph = toGoSph[ThisTask], stay_dm = toGoDM[ThisTask];
  // Zeroing the own entries leaves this task out of the send buffers and the exchanges; nsend and
  // nsend_sph count only particles that leave.
  toGoSph[ThisTask] = toGoDM[ThisTask] = 0;
  const int nsend_sph = (int)count_togo_sph - stay_sph;
  const int nsend     = (int)count_togo - stay_sph - stay_dm;

  // gas first, then the rest, each in task order
  send_sph_offset[0] = 0;
  // The shared send buffer holds all leaving gas, then all leaving non-gas: with nsend_sph 5, the
  // non-gas for task 0 starts at index 5.
  send_dm_offset[0]  = nsend_sph;
  recv_sph_offset[0] = 0;
  // Received gas fills the front of P and the rest follows, so gas stays the first NumGas entries;
  // toGet still holds the own counts here, so the offsets reserve this task's share. Example:
  // toGetSph {3,2} and toGetDM {4,5} give gas offsets {0,3} and non-gas offsets {5,9}.
  recv_dm_offset[0]  = (int)count_get_sph;
  for(int t = 1; t < NTask; t++)
    {
      send_sph_offset[t] = send_sph_offset[t - 1] + toGoSph[t - 1];
      send_dm_offset[t]  = send_dm_offset[t - 1] + toGoDM[t - 1];
      recv_sph_offset[t] = recv_sph_offset[t - 1] + toGetSph[t - 1];
      recv_dm_offset[t]  = recv_dm_offset[t - 1] + toGetDM[t - 1];
    }

  particle_data *partBuf    = (particle_data *)mymalloc_movable(&partBuf, "partBuf", nsend * sizeof(particle_data));
  sph_particle_data *sphBuf = (sph_particle_data *)mymalloc_movable(&sphBuf, "sphBuf", nsend_sph * sizeof(sph_particle_data));
  peanokey *keyBuf          = (peanokey *)mymalloc_movable(&keyBuf, "keyBuf", nsend * sizeof(peanokey));

  // The send counts become fill cursors; the own entries are never incremented, so after packing
  // they hold the leaving counts again.
  for(int t = 0; t < NTask; t++)
    toGoDM[t] = toGoSph[t] = 0;

  // Staying gas is packed to the front and the staying rest behind it; a
  // record is only ever written to a slot already read.
  int nstay = 0;
  // After this loop nstay equals stay_sph, and after the next one stay_sph + stay_dm; the moves
  // below take these as their source offsets.
  for(int i = 0; i < Tp->NumGas; i++)
    {
      int t = TaskOfLeaf[n_to_no(i)];
      if(t == ThisTask)
        {
          if(nstay != i)
            {
              Tp->P[nstay]    = Tp->P[i];
              Tp->SphP[nstay] = Tp->SphP[i];
              domain_key[nstay] = domain_key[i];
            }
          nstay++;
          continue;
        }
      // The section start for task t plus its cursor keeps each task's records contiguous in the
      // buffer.
      int off      = send_sph_offset[t] + toGoSph[t]++;
      partBuf[off] = Tp->P[i];
      sphBuf[off]  = Tp->SphP[i];
      keyBuf[off]  = domain_key[i];
    }
  for(int i = Tp->NumGas; i < Tp->NumPart; i++)
    {
      int t = TaskOfLeaf[n_to_no(i)];
      if(t == ThisTask)
        {
          if(nstay != i)
            {
              Tp->P[nstay]      = Tp->P[i];
              domain_key[nstay] = domain_key[i];
            }
          nstay++;
          continue;
        }
      int off      = send_dm_offset[t] + toGoDM[t]++;
      partBuf[off] = Tp->P[i];
      keyBuf[off]  = domain_key[i];
    }

  // Sized for everything this task will hold, its own share included; at this point the staying
  // records sit in the first nstay slots.
  domain_resize_storage((int)count_get, (int)count_get_sph, 1);
  domain_key = (peanokey *)myrealloc_movable(domain_key, count_get * sizeof(peanokey));

  // The staying records go where the receive order puts this task's own
  // share: the rest first, as the gas may move over their old slots.
  memmove(static_cast<void *>(Tp->P + recv_dm_offset[ThisTask]), Tp->P + stay_sph, (size_t)stay_dm * sizeof(particle_data));
  memmove(static_cast<void *>(domain_key + recv_dm_offset[ThisTask]), domain_key + stay_sph, (size_t)stay_dm * sizeof(peanokey));
  // The non-gas destinations begin at count_get_sph, which is at least stay_sph, so the gas
  // sources are still intact when these moves run; memmove handles overlap of source and
  // destination.
  memmove(static_cast<void *>(Tp->P + recv_sph_offset[ThisTask]), Tp->P, (size_t)stay_sph * sizeof(particle_data));
  memmove(static_cast<void *>(Tp->SphP + recv_sph_offset[ThisTask]), Tp->SphP, (size_t)stay_sph * sizeof(sph_particle_data));
  memmove(static_cast<void *>(domain_key + recv_sph_offset[ThisTask]), domain_key, (size_t)stay_sph * sizeof(peanokey));
  // Cleared only after the offsets were built, so the exchange neither sends to this task nor
  // writes over the records just moved in.
  toGetSph[ThisTask] = toGetDM[ThisTask] = 0;

  MPI_Datatype tpart = record_type(sizeof(particle_data)), tsph = record_type(sizeof(sph_particle_data)),
               tkey = record_type(sizeof(peanokey));

  // partBuf is sent twice, once with the gas counts and offsets and once with the non-gas ones,
  // and the second lands behind count_get_sph.
  myMPI_Alltoallv_new(partBuf, toGoSph, send_sph_offset, tpart, Tp->P, toGetSph, recv_sph_offset, tpart, Communicator, 1);
  myMPI_Alltoallv_new(partBuf, toGoDM, send_dm_offset, tpart, Tp->P, toGetDM, recv_dm_offset, tpart, Communicator, 1);
  myMPI_Alltoallv_new(sphBuf, toGoSph, send_sph_offset, tsph, Tp->SphP, toGetSph, recv_sph_offset, tsph, Communicator, 1);
  // The keys follow the same two sections as P, so key i stays with particle i.
  myMPI_Alltoallv_new(keyBuf, toGoSph, send_sph_offset, tkey, domain_key, toGetSph, recv_sph_offset, tkey, Communicator, 1);
  myMPI_Alltoallv_new(keyBuf, toGoDM, send_dm_offset, tkey, domain_key, toGetDM, recv_dm_offset, tkey, Communicator, 1);

  MPI_Type_free(&tkey);
  MPI_Type_free(&tsph);
  MPI_Type_free(&tpart);

  // The new counts take effect after all receives; the gas is then the first count_get_sph entries
  // of P.
  Tp->NumPart = (int)count_get;
  Tp->NumGas  = (int)count_get_sph;

  // Released in reverse order of allocation.
  myfree_movable(keyBuf);
  myfree_movable(sphBuf);
  myfree_movable(partBuf);
  myfree_movable(recv_dm_offset);
  myfree_movable(recv_sph_offset);
  myfree_movable(send_dm_offset);
  myfree_movable(send_sph_offset);
  myfree_movable(toGet);
  myfree_movable(toGo);
  myfree_movable(toGetSph);
  myfree_movable(toGetDM);
  myfree_movable(toGoSph);
  myfree_movable(toGoDM);

  domain_printf("DOMAIN: particle exchange done. (took %g sec)\n", MPI_Wtime() - t0);
}

template <typename partset>
void domain<partset>::peano_hilbert_order(peanokey *key)
{
  domain_printf("PEANO: Begin Peano-Hilbert order...\n");
  double t0 = MPI_Wtime();

  // Gas and non-gas are sorted separately, so the gas block stays at the front of P.
  auto order = [&](bool gas, int start, int n) {
    peano_hilbert_data *pmp = (peano_hilbert_data *)mymalloc("pmp", n * sizeof(peano_hilbert_data));
    int *Id                 = (int *)mymalloc("Id", n * sizeof(int));

    // The index is local to the section, while the key is read at start + i.
    for(int i = 0; i < n; i++)
      pmp[i] = peano_hilbert_data{key[start + i], i};
    mycxxsort(pmp, pmp + n, compare_peano_hilbert_data);
    // After the sort pmp[k] holds the k-th smallest key; Id maps each record's current local index
    // to its rank, the destination form permute_in_place expects.
    for(int k = 0; k < n; k++)
      Id[pmp[k].index] = k;

    if(gas)
      reorder_gas(Id);
    else
      reorder_particles(Id, start, n);

    myfree(Id);
    myfree(pmp);
  };

  // An empty section is skipped.
  if(Tp->NumGas > 0)
    order(true, 0, Tp->NumGas);
  if(Tp->NumPart > Tp->NumGas)
    order(false, Tp->NumGas, Tp->NumPart - Tp->NumGas);

  domain_printf("PEANO: done, took %g sec.\n", MPI_Wtime() - t0);
}

template <typename partset>
void domain<partset>::reorder_gas(int *Id)
{
  particle_data *P        = Tp->P;
  sph_particle_data *SphP = Tp->SphP;
  // P and SphP move together as pairs, so entry i of both stays the same particle.
  permute_in_place(
      Id, Tp->NumGas, [&](int j) { return std::make_pair(P[j], SphP[j]); },
      [&](int j, const std::pair<particle_data, sph_particle_data> &r) {
        P[j]    = r.first;
        SphP[j] = r.second;
      },
      [&](int j) {
        prefetch_record(P + j);
        prefetch_record(SphP + j);
      });
}

template <typename partset>
void domain<partset>::reorder_particles(int *Id, int Nstart, int N)
{
  // P is offset by Nstart, so the section-local Id indices address the non-gas block.
  particle_data *P = Tp->P + Nstart;
  permute_in_place(
      Id, N, [&](int j) { return P[j]; }, [&](int j, const particle_data &r) { P[j] = r; }, [&](int j) { prefetch_record(P + j); });
}

template void domain<simparticles>::domain_countToGo(int *, int *);
template void domain<simparticles>::domain_resize_storage(int, int, int);
template void domain<simparticles>::domain_exchange();
template void domain<simparticles>::peano_hilbert_order(peanokey *);
template void domain<simparticles>::reorder_gas(int *);
template void domain<simparticles>::reorder_particles(int *, int, int);
