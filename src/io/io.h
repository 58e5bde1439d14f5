#ifndef VORTAN_IO_IO_H
#define VORTAN_IO_IO_H

// Generic field-block engine for particle files. A derived class (a kind of
// file) registers its fields from a table, supplies the header, says where
// elements live and which groups its selectors pick; the engine writes and
// reads sets of files in the legacy (1), block-labelled (2) and HDF5 (3)
// formats with grouped writers and readers. It knows nothing of the kind of
// file beyond what the derived class tells it here.
//
// Its parts, each using only those below it:
//   io_write.cc, io_read.cc   the write and read drivers: file sets, task groups, messages
//   io_format*                the format back-ends: records (1, 2) and HDF5 (3)
//   io_pieces                 packing the fields of a run of elements
//   io.cc                     the registry of this class and the task grouping
//   io_fields                 the field table, the type table and the conversions

#include <hdf5.h>
#include <mpi.h>
#include <climits>
#include <cstdio>
#include <string>

#include "data/constants.h"
#include "data/dtypes.h"
#include "io/io_fields.h"
#include "io/io_streamcount.h"
#include "io/io_tags.h"
#include "io/writer_order.h"
#include "mpi_utils/setcomm.h"

#define COMMBUFFERSIZE (32 * 1024LL * 1024LL)

// Bytes of one piece, the unit read or written and handed between tasks.
// Small enough that a piece is still in the cache when it is copied between
// the file and the records; large enough that the calls per piece do not count.
#define PIECE_BYTES (4 * 1024LL * 1024LL)

// Sanity limit for the file count of a set read from a header.
#define MAX_FILES_PER_SET 100000

// Upper bound for N_DataGroups; the per-file count arrays live on the stack.
#define MAX_DATAGROUPS 16


class IO_Def : public io_streamcount, public setcomm
{
 public:
  IO_Def(MPI_Comm comm, int format) : setcomm(comm), file_format(format) {}
  virtual ~IO_Def();

  int N_DataGroups = 0;
  int N_IO_Fields = 0;
  int Max_IO_Fields = 0;
  int header_size = 0;
  void *header_buf = nullptr;
  long long *ntype_in_files = nullptr;
  char info[100] = "";
  enum file_contents type_of_file = FILE_IS_SNAPSHOT;
  IO_Field *IO_Fields = nullptr;
  int files_started = 0, files_completed = 0;
  int file_format;
  seq_data *seq = nullptr;

  // Concurrency limit for this object; below 1 means all tasks.
  int MaxFilesWithConcurrentIO = 0;
  // Name of the file being read or written, for the messages.
  char current_fname[MAXLEN_PATH_EXTRA] = "";
  int NumFilesInSet                     = 0;

  // While a piece is unpacked: its group, and the position within that group
  // of the file of its first element, local element unpack_first.
  int unpack_group = -1, unpack_first = 0;
  long long unpack_first_in_file = 0;
  long long element_in_file(int index) const { return unpack_first_in_file + (index - unpack_first); }

  /* Rules of the kind of file, set by the derived class. */

  // The elements of groups 0 ... TypedGroups - 1 are told apart by
  // get_type_of_element, and reading sets their type; a higher group takes
  // the elements in storage order.
  int TypedGroups = 0;
  // On reading, the number of leading fields a format-1 file holds (older
  // files of a kind may hold fewer fields than are registered); < 0: all.
  int FieldsInFormat1Files = -1;

  virtual void fill_file_header(int writeTask, int lastTask, long long *nloc_part, long long *npart) = 0;
  virtual void read_file_header(const char *fname, int filenr, int readTask, int lastTask, long long *nloc_part, long long *npart,
                                int *nstart)                                                                = 0;
  virtual void get_datagroup_name(int grnr, char *gname)                                                   = 0;
  virtual void write_header_fields(hid_t)                                                                  = 0;
  virtual void read_header_fields(const char *fname)                                                       = 0;
  virtual void read_increase_numbers(int type, int n_for_this_task)                                        = 0;
  virtual int get_filenr_from_header()                                                                     = 0;
  virtual void set_filenr_in_header(int)                                                                   = 0;
  virtual void *get_base_address_of_structure(enum arrays array, int index)                                = 0;
  virtual int get_type_of_element(int index)                                                               = 0;
  virtual void set_type_of_element(int index, int type)                                                    = 0;

  // Whether group g carries a field whose typelist is the selector `typelist`
  // (< 0); selectors are rules of the kind of file. None by default.
  virtual bool selector_selects(int typelist, int g) { return false; }

  // Run of consecutive elements of the given type: skips to the first element
  // of that type at or after index from, stores it in *first and returns the
  // run length, at most limit (>= 1). The element must exist; no element past
  // the returned run is looked at. Overriding lets the scan avoid one virtual
  // call per element.
  virtual int find_type_run(int from, int type, int limit, int *first);
  // Called on reading before the fields of elements first ... first+count-1
  // are stored; sets their type (type < 0: no types) and, where the storage
  // was handed out uncleared (records_cleared_on_read), clears them.
  virtual void prepare_read_records(int first, int count, int type);
  bool records_cleared_on_read = false;

  // Field registry.
  void init_field(const io_field_def &def);

  int get_values_per_blockelement(int blocknr);
  void get_dataset_name(int blocknr, char *buf);
  void get_Tab_IO_Label(int blocknr, char *label);
  int get_bytes_per_memory_blockelement(int blocknr, int mode);
  int get_bytes_per_file_value(int blocknr);
  hid_t get_hdf5_outputtype_of_block(int blocknr);
  hid_t get_hdf5_memorytype_of_block(int blocknr);
  int get_particles_in_block(int blocknr, long long *npart_file, int *typelist);
  void type_cast_data(char *src, int src_bytes_per_element, char *target, int target_bytes_per_element, int len, int blocknr);

  // Task groups of a set of nfiles files; also used for reading.
  void distribute_file(int nfiles, int *filenr, int *master, int *last);

  // Writing (io_write.cc).
  void write_multiple_files(char *fname, int numfilesperdump, int append_flag = 0, int chunksize = 0);
  void write_file(char *fname, int writeTask, int lastTask, void *CommBuffer, int numfilesperdump, int chunksize);
  void rename_file_to_bak_if_it_exists(const char *fname);
  void polling(int numfilesperdump);

  // Reading (io_read.cc).
  int find_files(const char *fname, const char *fname_multiple);
  void read_files_driver(const char *fname, int rep, int numfiles);
  void share_particle_number_in_file(const char *fname, int filenr, int readTask, int lastTask);
  void read_file(const char *fname, int filenr, int readTask, int lastTask, void *CommBuffer);

  // Share of element count n for task readTask + i of a group of m tasks.
  static long long share_of(long long n, int i, int m) { return n / m + (i < n % m ? 1 : 0); }

 protected:
  // Builds a file name into buf, ending the run if it does not fit.
  static void build_name(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

 private:
  int effective_max_concurrent() const;
  void clear_partial_name(const char *partial_name);
  void publish_written_file(const std::string &partial_name, const std::string &final_name);
  // the file this task has written, complete, under its temporary name
  std::string written_partial, written_final;
  void share_header_in_group(int readTask, int lastTask);
};

#endif
