#ifndef VORTAN_IO_IO_FORMAT_H
#define VORTAN_IO_IO_FORMAT_H

// File formats of the particle-file engine. A back-end lays out one file of a
// set and moves pieces (io_pieces.h) between it and the engine's buffer. It
// knows nothing of tasks: the drivers call it on the writer or reader of the
// file, except written_as(), which every task of the file group needs.
// The records of formats 1 and 2 are one back-end (format 2 adds the labels),
// HDF5 (format 3) the other.

#include <memory>

#include "io/io_pieces.h"

class IO_Def;

// How a reading driver wants the field of a block treated in one file.
enum field_in_file : signed char
{
  FIELD_ABSENT,    // not in the file, or no element of it
  FIELD_SKIPPED,   // in the file, but not read
  FIELD_READ,      // read
  FIELD_COMPUTED,  // not in the file; reading computes its values
};

// How a header is read: to find a set (task 0), to count its elements
// (pass 0) or before the data are read (pass 1; the file stays open).
enum header_purpose
{
  HEADER_FIND,
  HEADER_COUNT,
  HEADER_THEN_DATA
};

class io_format
{
 public:
  explicit io_format(IO_Def &io) : io(io) {}
  virtual ~io_format() = default;

  // The back-end of a format number: HDF5 for 3, records for any other (the
  // drivers refuse the numbers they do not know, each with its own message).
  static std::unique_ptr<io_format> make(IO_Def &io, int file_format);
  // Appended to the names of the files of a set.
  static const char *extension(int file_format) { return file_format == 3 ? ".hdf5" : ""; }

  /* writing, on the writer except written_as() */

  // Representation of a field in the pieces sent to the writer.
  virtual piece_block written_as(int blocknr) const = 0;
  // Ends the run, before anything is written, if the counts do not fit the format.
  virtual void check_writable(const long long *ntot_type) {}
  // Creates the file under `name` with the header and the empty groups.
  virtual void create(const char *name, const long long *ntot_type) = 0;
  // Lays out the field in the file: count elements, of the groups marked in typelist.
  virtual void add_block(int blocknr, const int *typelist, long long count, const long long *ntot_type) = 0;
  // Stores a piece of group g whose first element is number `at` of the group in this file.
  virtual void write_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, const char *buf) = 0;
  virtual void close_written(const long long *ntot_type) = 0;

  /* reading, on the reader */

  // Reads the header of the file into the engine's header buffer.
  virtual void read_header(const char *fname, header_purpose purpose) = 0;
  // Finds the fields to be read (plan: one entry per field) after
  // HEADER_THEN_DATA; stored[blocknr * N_DataGroups + g] receives the bytes
  // per element as stored, for the unpacking to convert, or 0 where the
  // back-end delivers the memory representation itself.
  virtual void locate_blocks(const long long *npart, const field_in_file *plan, int *stored) = 0;
  virtual void open_group(int g, const piece_block *blocks, int nblocks, long long n) {}
  // Fetches a piece of group g from element `at` on; `ahead` elements follow
  // it, which the back-end may ask the disk for in the meantime.
  virtual void read_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, int ahead, char *buf) = 0;
  virtual void close_group(int g, const piece_block *blocks, int nblocks) {}
  virtual void close_read(const long long *npart) = 0;

 protected:
  IO_Def &io;
};

std::unique_ptr<io_format> make_record_format(IO_Def &io, bool labelled);
std::unique_ptr<io_format> make_hdf5_format(IO_Def &io);

inline std::unique_ptr<io_format> io_format::make(IO_Def &io, int file_format)
{
  if(file_format == 3)
    return make_hdf5_format(io);
  return make_record_format(io, file_format == 2);
}

#endif
