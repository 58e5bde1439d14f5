#ifndef VORTAN_IO_IO_FIELDS_H
#define VORTAN_IO_IO_FIELDS_H

// The field table of the particle-file engine: what a per-element quantity is
// called, how it is held in memory and stored in a file, which groups carry
// it, and the conversions between its representations. Knows nothing of
// files, tasks or the kind of file.

#include <hdf5.h>

enum arrays
{
  A_NONE,
  A_SPHP,
  A_P,
  A_PS,
  A_G,
  A_S,
  A_ID,
  A_DESC,
  A_PROG,
  A_MTRP,
  A_H,
  A_TT,
  A_CT,
  A_TL,
  A_LC,
  A_MM,
  A_IDS,
  A_TID
};

enum file_contents
{
  FILE_IS_SNAPSHOT,
  FILE_IS_GROUPCAT,
  FILE_IS_DESCCAT,
  FILE_IS_PROGCAT,
  FILE_IS_TREECAT,
  FILE_IS_TREELINK,
  FILE_IS_LIGHTCONE,
  FILE_IS_MOSTBOUND,
  FILE_IS_GALSNAP
};

enum types_in_file
{
  FILE_NONE,
  FILE_INT,
  FILE_INT64,
  FILE_MY_IO_FLOAT,
  FILE_HALF,
  FILE_MY_ID_TYPE,
  FILE_MY_INTPOS_TYPE,
  FILE_DOUBLE,
  FILE_FLOAT
};

// MEM_MY_FILEOFFSET is not stored in files: reading gives each element its
// position in the type-ordered sequence of the whole set.
enum types_in_memory
{
  MEM_INT,
  MEM_INT64,
  MEM_MY_ID_TYPE,
  MEM_MY_INTPOS_TYPE,
  MEM_FLOAT,
  MEM_DOUBLE,
  MEM_MY_FLOAT,
  MEM_MY_DOUBLE,
  MEM_MY_FILEOFFSET
};

// READ_REQUIRED: a field without which the elements cannot be set up; a file
// that lacks it is refused rather than zero-filled.
enum read_flags
{
  READ_IF_PRESENT,
  SKIP_ON_READ,
  READ_REQUIRED
};

class IO_Def;

// Moves the values of elements first ... first + count - 1 between their
// records and a packed buffer in the memory representation: mode 0 packs
// (writing), mode 1 unpacks (reading). Every field moves this way, one call
// per run of consecutive elements.
typedef void (*io_func_t)(IO_Def *io, int first, int count, void *buffer, int mode);

// Record and value type of a pointer to a data member, for the io_func
// templates that move a record member as it is held.
template <class>
struct io_member_of;
template <class Record, class Value>
struct io_member_of<Value Record::*>
{
  using record = Record;
  using value  = Value;
};

// Physical units of a stored value: exponents of the scale factor a, of the
// Hubble parameter h and of the length, mass and velocity units, and the
// factor from internal units to cgs (evaluated when the field is registered,
// as the units are run data).
struct io_units
{
  bool hasunit;
  double a, h, L, M, V;
  double (*to_cgs)();
};

// One row of a field table, as a kind of file lists its fields.
struct io_field_def
{
  const char *label;        // format 2 block label, 4 characters
  const char *datasetname;  // HDF5 dataset name
  enum types_in_memory type_in_memory;
  enum types_in_file type_in_file_output;  // FILE_NONE: never written
  enum read_flags read_flag;
  int values_per_block;
  int typelist;         // groups carrying the field: bit mask, or a selector < 0 of the kind of file
  enum arrays array;    // the records the field lives in
  io_func_t io_func;
  io_units units;
};

struct IO_Field
{
  enum types_in_memory type_in_memory;
  enum types_in_file type_in_file_output;
  enum read_flags read_flag;
  int values_per_block;
  int write_block;
  int read_block;
  char label[5];
  char datasetname[257];
  io_func_t io_func;
  int typelist;
  bool compression_on;
  enum arrays array;

  char hasunit;
  double a, h, L, M, V, c;
};

// The type table: one row per representation.
struct io_memory_type
{
  int bytes;
  bool integer;
  bool is_unsigned;
  hid_t (*hdf5)();
};

struct io_file_type
{
  int bytes;
  bool integer;
  hid_t (*hdf5)();
};

// Both end the run for a representation they do not know ("ERROR: Type not
// found!" and "undefined type"; FILE_NONE has no file type).
const io_memory_type &memory_type_of(enum types_in_memory t);
const io_file_type &file_type_of(enum types_in_file t);

// Converts len elements of a field between two representations of
// src_bytes_per_element and target_bytes_per_element bytes (widening or
// narrowing integers, float, double and half precision). Returns -1, or the
// index of the first integer value that does not fit the target, which is
// then left incomplete.
long long convert_field_values(const IO_Field &f, const char *src, int src_bytes_per_element, char *target,
                               int target_bytes_per_element, int len);

#endif
