#ifndef VORTAN_MPI_UTILS_MPI_UTILS_H
#define VORTAN_MPI_UTILS_MPI_UTILS_H

#include <mpi.h>

#include <cstddef>

#include "data/dtypes.h"

// Point-to-point tags of the helpers below, on the caller's communicator.
// Their messages are all received before a helper returns.
enum mpi_utils_tags : int
{
  TAG_ALLTOALL_BYTES    = 12, // first round of the pairwise path of myMPI_Alltoallv; round i uses TAG_ALLTOALL_BYTES + i
  TAG_SPARSE_SUM_BLOCKS = 35, // allreduce_sum: the summed blocks to every task
  TAG_SPARSE_SUM_PAIRS  = 36, // allreduce_sum: (index, value) pairs to the owner of their block
  TAG_ALLTOALL          = 42, // myMPI_Alltoallv_new, methods 1 and 2
};

// Datatype and element-wise min/max operators for integer positions, created
// once at start-up by my_mpi_types_init() and released at the end of the run.
extern MPI_Datatype MPI_MyIntPosType;
extern MPI_Op MPI_MIN_MyIntPosType;
extern MPI_Op MPI_MAX_MyIntPosType;
extern MPI_Op MPI_MIN_MySignedIntPosType;
extern MPI_Op MPI_MAX_MySignedIntPosType;

void my_mpi_types_init(void);
void my_mpi_types_free(void);

namespace mpi_utils_detail
{
// Releases a record type when MPI_Finalize frees MPI_COMM_SELF's attributes.
inline int free_record_type(MPI_Comm, int, void *type, void *)
{
  MPI_Type_free(static_cast<MPI_Datatype *>(type));
  return MPI_SUCCESS;
}
}  // namespace mpi_utils_detail

// One record of T as a contiguous MPI type, so that messages of records are
// counted in records and not in bytes (which would pass 2^31 far sooner).
// Created on first use and kept until MPI_Finalize.
template <typename T>
MPI_Datatype mpi_record_type()
{
  static MPI_Datatype type = MPI_DATATYPE_NULL;
  if(type == MPI_DATATYPE_NULL)
    {
      MPI_Type_contiguous(static_cast<int>(sizeof(T)), MPI_BYTE, &type);
      MPI_Type_commit(&type);
      int keyval;
      MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, mpi_utils_detail::free_record_type, &keyval, nullptr);
      MPI_Comm_set_attr(MPI_COMM_SELF, keyval, &type);
      MPI_Comm_free_keyval(&keyval);
    }
  return type;
}

// Sums and minima that cannot overflow 32 bits; sumup_longs and
// minimum_large_ints work in place when src == res.
void sumup_large_ints(int n, int *src, long long *res, MPI_Comm comm);
void sumup_longs(int n, long long *src, long long *res, MPI_Comm comm);
void minimum_large_ints(int n, long long *src, long long *res, MPI_Comm comm);

// MPI_Allreduce that first checks that every task passes the same count.
int myMPI_Allreduce(const void *sendbuf, void *recvbuf, int count, MPI_Datatype datatype, MPI_Op op, MPI_Comm comm);

// MPI_Sendrecv with 64-bit counts; no single message exceeds 200 MiB. dest must
// equal source. Types must be contiguous.
int myMPI_Sendrecv(void *sendb, size_t sendcount, MPI_Datatype sendtype, int dest, int sendtag, void *recvb, size_t recvcount,
                   MPI_Datatype recvtype, int source, int recvtag, MPI_Comm comm, MPI_Status *status);

// Personalised all-to-all. method: 0 MPI_Alltoallv, 1 hypercube pairs with
// MPI_Sendrecv, 2 non-blocking pairs, 10 one-sided gets. Types must be contiguous.
void myMPI_Alltoallv_new(void *sendbuf, int *sendcnt, int *sdispls, MPI_Datatype sendtype, void *recvbuf, int *recvcnt, int *rdispls,
                         MPI_Datatype recvtype, MPI_Comm comm, int method);

// Fills recvcnt from everybody's sendcnt (and rdispls as prefix sums when not
// null); returns the number of elements to receive.
int myMPI_Alltoallv_new_prep(int *sendcnt, int *recvcnt, int *rdispls, MPI_Comm comm, int method);

// Byte-wise all-to-all; counts and displacements in units of len bytes. Falls
// back to the pairwise path by itself when a byte count or offset does not fit
// a 32-bit MPI argument on any task.
void myMPI_Alltoallv(void *sendb, size_t *sendcounts, size_t *sdispls, void *recvb, size_t *recvcounts, size_t *rdispls, int len,
                     int big_flag, MPI_Comm comm);
void my_int_MPI_Alltoallv(void *sendb, int *sendcounts, int *sdispls, void *recvb, int *recvcounts, int *rdispls, int len,
                          int big_flag, MPI_Comm comm);

// glob = sum over tasks of loc; cheap when each task has few non-zero entries.
void allreduce_sparse_double_sum(double *loc, double *glob, int N, MPI_Comm Communicator);

namespace mpi_utils_detail
{
// Pairwise exchange in rounds of at most byte_limit bytes (myMPI_Sendrecv uses
// 200 MiB); separate so the splitting can be exercised with small data.
int sendrecv_in_rounds(void *sendb, size_t sendcount, MPI_Datatype sendtype, int dest, int sendtag, void *recvb, size_t recvcount,
                       MPI_Datatype recvtype, int source, int recvtag, MPI_Comm comm, MPI_Status *status, size_t byte_limit);

// True when every count*len and displ*len (and their sums) fits a signed 32-bit int.
bool byte_layout_fits_int(int ntask, const size_t *counts, const size_t *displs, size_t len);

// Smallest power of two not below n.
inline int hypercube_size(int n)
{
  int p = 1;
  while(p < n)
    p <<= 1;
  return p;
}
}  // namespace mpi_utils_detail

#endif
