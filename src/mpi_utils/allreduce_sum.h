/*
 * Sums a vector over the tasks in place. Small vectors go through one all-reduce with a custom
 * element-wise sum. Larger ones cut the index range into one block per task. Each non-zero entry
 * goes as an (index, value) pair to the owner of its block, is summed there, and every summed
 * block then goes back to every task. The path and the blocks both depend on N alone, so N must be
 * the same on every task.
 */
#ifndef VORTAN_MPI_UTILS_ALLREDUCE_SUM_H
#define VORTAN_MPI_UTILS_ALLREDUCE_SUM_H

#include <mpi.h>

#include "data/macros.h"
#include "data/mymalloc.h"
#include "mpi_utils/mpi_utils.h"

namespace mpi_utils_detail
{
// The index range 0 .. N-1 cut into one block per task; the first N mod ntask
// blocks are one longer.
struct sparse_blocks
{
  // Example: N=10 and ntask=4 give blk=2, rmd=2 and pivot=6, so the blocks are 0-2, 3-5, 6-7 and
  // 8-9. Then owner(7) = 2 + (7-6)/2 = 2 and start(3) = 6 + 1*2 = 8. With N < ntask, blk is 0 and
  // the last tasks own empty blocks.
  int blk, rmd, pivot;

  sparse_blocks(int N, int ntask) : blk(N / ntask), rmd(N % ntask), pivot((N % ntask) * (N / ntask + 1)) {}

  int owner(int n) const { return n < pivot ? n / (blk + 1) : rmd + (n - pivot) / blk; }
  int size(int task) const { return task < rmd ? blk + 1 : blk; }
  int start(int task) const { return task < rmd ? task * (blk + 1) : pivot + (task - rmd) * blk; }
};

template <typename T>
struct sparse_pair
{
  int index;
  T val;
};

// The operator behind the small-vector path adds in into inout one T at a time. The datatype
// argument goes unused because the type is a byte block of exactly one T.
template <typename T>
void sum_elements(void *in, void *inout, int *len, MPI_Datatype *)
{
  const T *a = static_cast<const T *>(in);
  T *b       = static_cast<T *>(inout);
  for(int i = 0; i < *len; i++)
    b[i] += a[i];
}

// Below this size one all-reduce of the whole vector costs less than the
// rounds of the sparse exchange.
constexpr size_t ALLREDUCE_SUM_DENSE_BYTES = 65536;
}  // namespace mpi_utils_detail

// glob = sum over the tasks of glob, in place, for a long vector of which each
// task holds few non-zero entries: only (index, value) pairs of non-zero
// entries travel to the owner of their block, and only summed blocks travel
// back. Used for doubles and 64-bit counts. Collective.
template <typename T>
void allreduce_sum(T *glob, int N, MPI_Comm comm)
{
  using pair = mpi_utils_detail::sparse_pair<T>;

  int ntask, thistask;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &thistask);

  // At most 65536 bytes, which is 8192 doubles, use one all-reduce. The type and the operator are
  // created and freed on every call.
  if((size_t)N * sizeof(T) <= mpi_utils_detail::ALLREDUCE_SUM_DENSE_BYTES)
    {
      MPI_Datatype type;
      MPI_Type_contiguous(sizeof(T), MPI_BYTE, &type);
      MPI_Type_commit(&type);
      MPI_Op op;
      MPI_Op_create(mpi_utils_detail::sum_elements<T>, 1, &op);
      MPI_Allreduce(MPI_IN_PLACE, glob, N, type, op, comm);
      MPI_Op_free(&op);
      MPI_Type_free(&type);
      return;
    }

  const mpi_utils_detail::sparse_blocks blocks(N, ntask);

  int *blocksize  = (int *)mymalloc("blocksize", ntask * sizeof(int));
  int *blockstart = (int *)mymalloc("blockstart", ntask * sizeof(int));
  for(int t = 0; t < ntask; t++)
    {
      blocksize[t]  = blocks.size(t);
      blockstart[t] = blocks.start(t);
    }

  int *send_count  = (int *)mymalloc_clear("send_count", ntask * sizeof(int));
  int *send_offset = (int *)mymalloc("send_offset", ntask * sizeof(int));
  int *recv_count  = (int *)mymalloc("recv_count", ntask * sizeof(int));
  int *recv_offset = (int *)mymalloc("recv_offset", ntask * sizeof(int));

  // The first pass counts the non-zero entries per owner. Entries that are exactly zero are never
  // sent, and loc_data starts cleared, so they come back as zero.
  for(int n = 0; n < N; n++)
    if(glob[n] != 0)
      send_count[blocks.owner(n)]++;

  MPI_Alltoall(send_count, 1, MPI_INT, recv_count, 1, MPI_INT, comm);

  int nexport = 0, nimport = 0;
  for(int t = 0; t < ntask; t++)
    {
      send_offset[t] = nexport;
      recv_offset[t] = nimport;
      nexport += send_count[t];
      nimport += recv_count[t];
    }

  pair *export_data = (pair *)mymalloc("export_data", nexport * sizeof(pair));
  pair *import_data = (pair *)mymalloc("import_data", nimport * sizeof(pair));

  // send_count is reset and reused as the write cursor of each destination, so the pairs are
  // stored grouped by owner, starting at send_offset.
  for(int t = 0; t < ntask; t++)
    send_count[t] = 0;
  for(int n = 0; n < N; n++)
    if(glob[n] != 0)
      {
        int t                                        = blocks.owner(n);
        export_data[send_offset[t] + send_count[t]++] = pair{n, glob[n]};
      }

  const int ncube = mpi_utils_detail::hypercube_size(ntask);
  // Round i pairs this task with thistask XOR i, so every pair of tasks meets in exactly one
  // round, and round 0 is the exchange with itself. Partners beyond ntask in the padded hypercube
  // are skipped.
  for(int i = 0; i < ncube; i++)
    {
      int partner = thistask ^ i;
      if(partner < ntask && (send_count[partner] > 0 || recv_count[partner] > 0))
        myMPI_Sendrecv(export_data + send_offset[partner], send_count[partner] * sizeof(pair), MPI_BYTE, partner,
                       TAG_SPARSE_SUM_PAIRS, import_data + recv_offset[partner], recv_count[partner] * sizeof(pair), MPI_BYTE,
                       partner, TAG_SPARSE_SUM_PAIRS, comm, MPI_STATUS_IGNORE);
    }

  T *loc_data = (T *)mymalloc_clear("loc_data", blocksize[thistask] * sizeof(T));

  for(int i = 0; i < nimport; i++)
    {
      int j = import_data[i].index - blockstart[thistask];
      if(j < 0 || j >= blocksize[thistask])
        FATAL_ERROR("j=%d < 0 || j>= blocksize[thistask]=%d", j, blocksize[thistask]);
      loc_data[j] += import_data[i].val;
    }

  // Each task receives the summed block of every task, its own included, straight into its place
  // in glob. This overwrites all N entries.
  for(int i = 0; i < ncube; i++)
    {
      int partner = thistask ^ i;
      if(partner < ntask && (blocksize[thistask] > 0 || blocksize[partner] > 0))
        myMPI_Sendrecv(loc_data, blocksize[thistask] * sizeof(T), MPI_BYTE, partner, TAG_SPARSE_SUM_BLOCKS,
                       glob + blockstart[partner], blocksize[partner] * sizeof(T), MPI_BYTE, partner, TAG_SPARSE_SUM_BLOCKS, comm,
                       MPI_STATUS_IGNORE);
    }

  myfree(loc_data);
  myfree(import_data);
  myfree(export_data);
  myfree(recv_offset);
  myfree(recv_count);
  myfree(send_offset);
  myfree(send_count);
  myfree(blockstart);
  myfree(blocksize);
}

#endif
