/*
 * Packs and unpacks pieces, where each field of a piece takes pc elements one after the other.
 * Work goes in chunks of up to PIECE_STRIDE elements, and every field of a chunk is copied before
 * the next chunk starts. While one chunk is copied, prefetch_records asks for the records of the
 * next. A field whose memory size differs from its piece size goes through the shared scratch
 * buffer and is converted with type_cast_data.
 */
#include "io/io_pieces.h"

#include <algorithm>
#include <cstring>

#include "data/macros.h"
#include "io/io.h"

size_t piece_packer::element_bytes(const piece_block *blocks, int nblocks)
{
  // Fields that carry no bytes add nothing, so blocks of 12, 8 and 0 bytes give 20 bytes per
  // element.
  size_t per = 0;
  for(int j = 0; j < nblocks; j++)
    per += blocks[j].bytes;
  return per;
}

char *piece_packer::scratch_for(const piece_block *blocks, int nblocks)
{
  // The scratch buffer holds one chunk at the largest memory element size of these blocks. It only
  // grows, and pack and unpack reuse it for each field in turn.
  size_t need = 0;
  for(int j = 0; j < nblocks; j++)
    need = std::max(need, (size_t)PIECE_STRIDE * io.get_bytes_per_memory_blockelement(blocks[j].blocknr, 0));
  if(scratch.size() < need)
    scratch.resize(need);
  return scratch.data();
}

// The record arrays the fields of a piece live in, with their strides.
int piece_packer::record_arrays(const piece_block *blocks, int nblocks, record_array *out)
{
  int n = 0;
  for(int j = 0; j < nblocks; j++)
    {
      // The base is element 0's record and the stride is the distance to element 1's. Fields
      // without a record array are skipped, and an array met twice is listed once. Arrays past
      // MAX_PIECE_ARRAYS are not prefetched.
      enum arrays a = io.IO_Fields[blocks[j].blocknr].array;
      if(a == A_NONE)
        continue;
      bool seen = false;
      for(int i = 0; i < n; i++)
        seen = seen || out[i].array == a;
      if(seen || n == MAX_PIECE_ARRAYS)
        continue;
      char *base = (char *)io.get_base_address_of_structure(a, 0);
      out[n++]   = {a, base, (size_t)((char *)io.get_base_address_of_structure(a, 1) - base)};
    }
  return n;
}

// Asks for the records of elements first ... first + count - 1 while the
// current ones are being copied; a miss per record line is what bounds the
// field copies otherwise.
void piece_packer::prefetch_records(const record_array *arr, int narr, int first, int count, bool for_write)
{
  for(int a = 0; a < narr; a++)
    {
      const char *p   = arr[a].base + (size_t)first * arr[a].stride;
      const char *end = p + (size_t)count * arr[a].stride;
      // A count of zero or less gives end equal to p, so nothing is asked for.
      for(; p < end; p += 64)
        {
          if(for_write)
            __builtin_prefetch(p, 1, 3);
          else
            __builtin_prefetch(p, 0, 3);
        }
    }
}

// Every field of the piece is taken from the same few hundred records before
// moving on, so each record is brought into the cache once per file rather
// than once per field.
void piece_packer::pack(int type, const piece_block *blocks, int nblocks, int *startindex, int pc, char *buf)
{
  for(int j = 0; j < nblocks; j++)
    if(io.IO_Fields[blocks[j].blocknr].type_in_memory == MEM_MY_FILEOFFSET)
      FATAL_ERROR("ERROR in fill_write_buffer: Type not found!\n");

  char *tmp   = scratch_for(blocks, nblocks);
  bool filter = type < io.TypedGroups;
  int pindex  = *startindex;
  int run_first[PIECE_STRIDE], run_len[PIECE_STRIDE];
  record_array arr[MAX_PIECE_ARRAYS];
  int narr = record_arrays(blocks, nblocks, arr);
  prefetch_records(arr, narr, pindex, std::min(PIECE_STRIDE, pc), false);

  for(int done = 0; done < pc;)
    {
      // For a typed group, find_type_run gives the start and length of the next run of that type,
      // never longer than what is still needed. A chunk may span several runs, and their elements
      // are packed back to back. Without a filter, the chunk is one run of k elements from pindex
      // on.
      int k = std::min(PIECE_STRIDE, pc - done), nruns = 0;
      for(int got = 0; got < k; nruns++)
        {
          int first = pindex, len = k - got;
          if(filter)
            len = io.find_type_run(pindex, type, k - got, &first);
          run_first[nruns] = first;
          run_len[nruns]   = len;
          got += len;
          pindex = first + len;
        }
      // the next elements of this type usually follow on directly
      prefetch_records(arr, narr, pindex, std::min(PIECE_STRIDE, pc - done - k), false);

      // Field j starts after pc elements of each earlier field. With pc = 1000 and fields of 12
      // and 8 bytes, field 1 starts at byte 12000, and the chunk at done = 512 of field 0 starts
      // at byte 6144.
      size_t seg = 0;
      for(int j = 0; j < nblocks; j++)
        {
          const IO_Field *f = &io.IO_Fields[blocks[j].blocknr];
          int B = io.get_bytes_per_memory_blockelement(blocks[j].blocknr, 0), F = blocks[j].bytes;
          char *dst = buf + seg + (size_t)done * F;
          // When the sizes match, the field is copied straight into the piece. Otherwise the
          // memory form goes to scratch first and is converted to F bytes for all k elements.
          char *out = B == F ? dst : tmp;
          for(int r = 0, at = 0; r < nruns; at += run_len[r++])
            f->io_func(&io, run_first[r], run_len[r], out + (size_t)at * B, 0);
          if(B != F)
            io.type_cast_data(tmp, B, dst, F, k, blocks[j].blocknr);
          seg += (size_t)pc * F;
        }
      done += k;
    }

  *startindex = pindex;
}

void piece_packer::unpack(int type, const piece_block *blocks, int nblocks, int first, int pc, long long nprevious, const char *buf)
{
  char *tmp = scratch_for(blocks, nblocks);
  record_array arr[MAX_PIECE_ARRAYS];
  int narr = record_arrays(blocks, nblocks, arr);
  prefetch_records(arr, narr, first, std::min(PIECE_STRIDE, pc), true);

  for(int done = 0; done < pc;)
    {
      int k      = std::min(PIECE_STRIDE, pc - done);
      size_t seg = 0;
      prefetch_records(arr, narr, first + done + k, std::min(PIECE_STRIDE, pc - done - k), true);
      // The chunk's records are prepared before any field is stored into them.
      io.prepare_read_records(first + done, k, type);
      for(int j = 0; j < nblocks; j++)
        {
          const IO_Field *f = &io.IO_Fields[blocks[j].blocknr];
          int B = io.get_bytes_per_memory_blockelement(blocks[j].blocknr, 0), F = blocks[j].bytes;
          const char *src = buf + seg + (size_t)done * F;
          if(f->type_in_memory == MEM_MY_FILEOFFSET)
            {
              // not carried: the position in the type-ordered sequence of the set
              for(int n = 0; n < k; n++)
                {
                  // The field's value is the element's position in the set: nprevious 1000, done
                  // 512 and n 3 give 1515.
                  long long v = nprevious + done + n;
                  memcpy(tmp + (size_t)n * B, &v, sizeof(v));
                }
              src = tmp;
            }
          else if(B != F)
            {
              io.type_cast_data((char *)src, F, tmp, B, k, blocks[j].blocknr);
              src = tmp;
            }
          f->io_func(&io, first + done, k, (void *)src, 1);
          seg += (size_t)pc * F;
        }
      done += k;
    }
}
