/*
 * Keeps the table of fields that a kind of file registers, answers per-block questions (sizes,
 * HDF5 types, which groups carry a block, value conversion), finds runs of elements by type and
 * splits the tasks into one group per file. Each field is registered once through init_field, and
 * the row it gets is the block number every query takes. The queries end the run on a block number
 * outside the table. distribute_file gives each task its file number and the first and last task
 * of that file's group.
 */
#include "io/io.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "data/macros.h"

IO_Def::~IO_Def()
{
  // Max_IO_Fields only becomes positive after a successful realloc, so a positive value means the
  // table came from realloc.
  if(Max_IO_Fields > 0)
    free(IO_Fields);
}

void IO_Def::build_name(char *buf, size_t len, const char *fmt, ...)
{
  va_list l;
  va_start(l, fmt);
  // vsnprintf returns the length the whole name would need. With len 256 and a 300-character name,
  // n is 300: the buffer holds the first 255 characters, which the message prints.
  int n = vsnprintf(buf, len, fmt, l);
  va_end(l);
  if(n < 0 || (size_t)n >= len)
    FATAL_ERROR("file name too long (%d characters, room for %zu): '%s...'\n", n, len - 1, buf);
}

/* ------------------------------------------------------------------------ */
/* field registry                                                           */
/* ------------------------------------------------------------------------ */

void IO_Def::init_field(const io_field_def &def)
{
  // A field with no values per element is dropped without a message and gets no block number.
  if(def.values_per_block < 1)
    return;
  if(!def.io_func)
    FATAL_ERROR("field '%s' has no function that moves its values\n", def.datasetname);

  // The table is a few kilobytes on the ordinary heap: in the block allocator
  // it would sit below the particle storage that reading allocates, and
  // freeing it would move the whole storage down.
  if(Max_IO_Fields == N_IO_Fields)
    {
      // The table grows five rows at a time; realloc keeps the rows already registered, and on an
      // empty table it allocates a new one.
      int grown = Max_IO_Fields + 5;
      auto *t   = (IO_Field *)realloc(IO_Fields, grown * sizeof(IO_Field));
      if(!t)
        FATAL_ERROR("no memory for %d I/O fields\n", grown);
      IO_Fields     = t;
      Max_IO_Fields = grown;
    }

  IO_Field *f = &IO_Fields[N_IO_Fields];
  memset(f, 0, sizeof(IO_Field));

  // strncpy leaves no terminator when the source reaches the limit, so the last byte is set by
  // hand; the label holds 4 characters plus the terminator, the dataset name 256.
  strncpy(f->label, def.label, 4);
  f->label[4] = 0;
  strncpy(f->datasetname, def.datasetname, 256);
  f->datasetname[256] = 0;

  f->type_in_memory      = def.type_in_memory;
  f->type_in_file_output = def.type_in_file_output;
  f->read_flag           = def.read_flag;
  f->values_per_block    = def.values_per_block;
  f->typelist            = def.typelist;
  f->array               = def.array;
  f->io_func             = def.io_func;
  f->compression_on      = false;  // no compression filters in this build

  f->hasunit = def.units.hasunit;
  if(f->hasunit)
    {
      f->a = def.units.a;
      f->h = def.units.h;
      f->L = def.units.L;
      f->M = def.units.M;
      f->V = def.units.V;
      f->c = def.units.to_cgs();
    }

  N_IO_Fields++;
}

#define CHECK_BLOCKNR(blocknr) \
  if(blocknr < 0 || blocknr >= N_IO_Fields) FATAL_ERROR("something is wrong here: blocknr=%d N_IO_Fields=%d", blocknr, N_IO_Fields)

int IO_Def::get_values_per_blockelement(int blocknr)
{
  CHECK_BLOCKNR(blocknr);
  return IO_Fields[blocknr].values_per_block;
}

void IO_Def::get_dataset_name(int blocknr, char *buf)
{
  CHECK_BLOCKNR(blocknr);
  strcpy(buf, IO_Fields[blocknr].datasetname);
}

void IO_Def::get_Tab_IO_Label(int blocknr, char *label)
{
  CHECK_BLOCKNR(blocknr);
  strcpy(label, IO_Fields[blocknr].label);
}

int IO_Def::get_bytes_per_memory_blockelement(int blocknr, int mode)
{
  CHECK_BLOCKNR(blocknr);
  return memory_type_of(IO_Fields[blocknr].type_in_memory).bytes * IO_Fields[blocknr].values_per_block;
}

int IO_Def::get_bytes_per_file_value(int blocknr)
{
  CHECK_BLOCKNR(blocknr);
  return file_type_of(IO_Fields[blocknr].type_in_file_output).bytes;
}

hid_t IO_Def::get_hdf5_outputtype_of_block(int blocknr)
{
  CHECK_BLOCKNR(blocknr);
  return file_type_of(IO_Fields[blocknr].type_in_file_output).hdf5();
}

hid_t IO_Def::get_hdf5_memorytype_of_block(int blocknr)
{
  CHECK_BLOCKNR(blocknr);
  enum types_in_memory t = IO_Fields[blocknr].type_in_memory;
  if(t < MEM_INT || t > MEM_MY_FILEOFFSET)
    FATAL_ERROR("undefined type");
  return memory_type_of(t).hdf5();
}

int IO_Def::get_particles_in_block(int blocknr, long long *npart_file, int *typelist)
{
  CHECK_BLOCKNR(blocknr);
  long long npart = 0;
  int tl          = IO_Fields[blocknr].typelist;

  for(int g = 0; g < N_DataGroups; g++)
    {
      // A typelist of 0 or more is a bit mask: 5 selects groups 0 and 2. A negative typelist is a
      // selector, which the derived class decides.
      bool sel    = tl >= 0 ? (tl & (1 << g)) != 0 : selector_selects(tl, g);
      typelist[g] = 0;
      if(sel && npart_file[g] > 0)
        {
          typelist[g] = 1;
          npart += npart_file[g];
        }
    }

  // The count is returned as an int, so one file can hold at most INT_MAX elements of a block.
  if(npart > INT_MAX)
    FATAL_ERROR("block %d (%s) holds %lld elements in one file, more than a file of this set can describe; use more files\n",
                blocknr, IO_Fields[blocknr].datasetname, npart);
  return (int)npart;
}

void IO_Def::type_cast_data(char *src, int src_bytes_per_element, char *target, int target_bytes_per_element, int len, int blocknr)
{
  const IO_Field &f = IO_Fields[blocknr];
  long long bad     = convert_field_values(f, src, src_bytes_per_element, target, target_bytes_per_element, len);
  if(bad >= 0)
    {
      long long w = 0;
      // bad counts values, not elements. Narrowing only happens from 8-byte to 4-byte integers, so
      // the offending value is read back at 8 * bad.
      memcpy(&w, src + 8 * bad, 8);
      FATAL_ERROR("file '%s', block %d (%s): value %lld does not fit into 32 bits (64-bit values in the file, 32-bit in memory?)\n",
                  current_fname, blocknr, f.datasetname, w);
    }
}

/* ------------------------------------------------------------------------ */
/* elements                                                                 */
/* ------------------------------------------------------------------------ */

int IO_Def::find_type_run(int from, int type, int limit, int *first)
{
  // This loop has no upper bound and relies on an element of this type existing at or after from.
  while(get_type_of_element(from) != type)
    from++;
  *first  = from;
  // The count starts at 1 for the element just found and stops at limit.
  int len = 1;
  while(len < limit && get_type_of_element(from + len) == type)
    len++;
  return len;
}

void IO_Def::prepare_read_records(int first, int count, int type)
{
  if(type >= 0)
    for(int n = 0; n < count; n++)
      set_type_of_element(first + n, type);
}

/* ------------------------------------------------------------------------ */
/* task groups                                                              */
/* ------------------------------------------------------------------------ */

int IO_Def::effective_max_concurrent() const
{
  // A value below 1 or above NTask means that all tasks may do I/O at once.
  int max = MaxFilesWithConcurrentIO;
  if(max < 1 || max > NTask)
    max = NTask;
  return max;
}

void IO_Def::distribute_file(int nfiles, int *filenr, int *master, int *last)
{
  if(nfiles < 1 || nfiles > NTask)
    FATAL_ERROR("cannot spread %d files over %d tasks\n", nfiles, NTask);

  // In an even split with 8 tasks and 4 files, g is 2, and task 5 gets file 2 with tasks 4 to 5.
  if(NTask % nfiles == 0)
    {
      int g   = NTask / nfiles;
      *filenr = ThisTask / g;
      *master = *filenr * g;
      *last   = (*filenr + 1) * g - 1;
      return;
    }

  // With 10 tasks and 4 files, tpf is 2.5 and the groups are 0-2, 3-5, 6-7 and 8-9. In the last
  // group the truncated 10 reaches NTask and is pulled back to 9.
  double tpf = ((double)NTask) / nfiles;
  *last      = -1;
  for(int k = 0; k < nfiles; k++)
    {
      *master = *last + 1;
      *last   = (int)((k + 1) * tpf);
      if(*last >= NTask)
        *last = *last - 1;
      if(*last < *master)
        FATAL_ERROR("last < master");
      // The last group always ends at the final task, so rounding cannot leave any task without a
      // file.
      if(k == nfiles - 1)
        *last = NTask - 1;
      if(ThisTask >= *master && ThisTask <= *last)
        {
          *filenr = k;
          return;
        }
    }
}
