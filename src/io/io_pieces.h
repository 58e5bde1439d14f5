#ifndef VORTAN_IO_IO_PIECES_H
#define VORTAN_IO_IO_PIECES_H

// Piece packing of the particle-file engine: a piece is a run of elements of
// one group with every field that group carries, packed field after field
// (pc elements of field 0, then pc of field 1, ...). It is the unit that
// travels between the tasks of a file group and between the buffer and the
// file. Packing gathers the fields from the records (writing), unpacking
// scatters them back (reading); both convert between the memory
// representation and the one the piece carries.

#include <vector>

#include "io/io_fields.h"

// Elements handled together by every field of a piece: their records stay in
// the cache while one field after the other is copied.
#define PIECE_STRIDE 512
#define MAX_PIECE_ARRAYS 4

// One field's part of a piece: elements of `bytes` each, in the file's
// representation, or in memory's when HDF5 converts (by_hdf5). A field with
// no bytes is not carried (its values are computed on reading).
struct piece_block
{
  int blocknr;
  int bytes;
  bool by_hdf5;
};

class IO_Def;

class piece_packer
{
 public:
  explicit piece_packer(IO_Def &io) : io(io) {}

  // Packs the next pc elements of group `type` from local element
  // *startindex on into buf and leaves *startindex past the last one used.
  void pack(int type, const piece_block *blocks, int nblocks, int *startindex, int pc, char *buf);
  // Unpacks pc elements into the consecutive local elements first ... first +
  // pc - 1; nprevious is the position of the first of them in the
  // type-ordered sequence of the whole set.
  void unpack(int type, const piece_block *blocks, int nblocks, int first, int pc, long long nprevious, const char *buf);

  // Bytes of one element in a piece of these blocks.
  static size_t element_bytes(const piece_block *blocks, int nblocks);

 private:
  // A record array the fields of a piece live in.
  struct record_array
  {
    enum arrays array;
    const char *base;
    size_t stride;
  };

  IO_Def &io;
  std::vector<char> scratch;

  char *scratch_for(const piece_block *blocks, int nblocks);
  int record_arrays(const piece_block *blocks, int nblocks, record_array *out);
  static void prefetch_records(const record_array *arr, int narr, int first, int count, bool for_write);
};

#endif
