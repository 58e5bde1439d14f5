// Formats 1 and 2: a header record, then one record per field, each record a
// 4-byte length N, N bytes, N again; format 2 puts a 16-byte label record
// (8, label, N + 8, 8) before every record.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "data/macros.h"
#include "io/io.h"
#include "io/io_format.h"
#include "io/plain_files.h"

namespace
{
class record_format : public io_format
{
 public:
  record_format(IO_Def &io, bool labelled)
      : io_format(io), labelled(labelled), data_at((size_t)io.N_IO_Fields * io.N_DataGroups, -1)
  {
  }

  piece_block written_as(int blocknr) const override;
  void check_writable(const long long *ntot_type) override;
  void create(const char *name, const long long *ntot_type) override;
  void add_block(int blocknr, const int *typelist, long long count, const long long *ntot_type) override;
  void write_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, const char *buf) override;
  void close_written(const long long *) override { io.my_fclose(fd); }

  void read_header(const char *fname, header_purpose purpose) override;
  void locate_blocks(const long long *npart, const field_in_file *plan, int *stored) override;
  void read_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, int ahead, char *buf) override;
  void close_read(const long long *) override { fclose(fd); }

  void find_block(const char *label, FILE *fd);
  void index_labels();

 private:
  bool labelled;
  FILE *fd = nullptr;
  // where the elements of a field and group start in the file
  std::vector<long long> data_at;
  // format 2: the label records of the file being read
  struct label_at
  {
    char label[4];
    long long record, data;
  };
  std::vector<label_at> labels;

  long long &at_of(int blocknr, int g) { return data_at[(size_t)blocknr * io.N_DataGroups + g]; }
  void write_block_label(const char *label, int nextblock);
  void read_header_record(FILE *f, const char *fname);
  void skip_record(int blocknr);
  int element_size_from_record(int blocknr, long long N1, long long count);
  long long file_tell();
  void file_seek(long long pos);
  long long file_size_remaining(FILE *f);
};

/* ------------------------------------------------------------------------ */
/* writing                                                                  */
/* ------------------------------------------------------------------------ */

piece_block record_format::written_as(int blocknr) const
{
  return {blocknr, io.get_bytes_per_file_value(blocknr) * io.get_values_per_blockelement(blocknr), false};
}

// Every record is described by a signed 32-bit length (format 2 also stores
// length + 8); refuse a layout that cannot be expressed before any byte is
// written.
void record_format::check_writable(const long long *ntot_type)
{
  long long limit = (long long)INT_MAX - 8;
  for(int blocknr = 0; blocknr < io.N_IO_Fields; blocknr++)
    {
      const IO_Field &f = io.IO_Fields[blocknr];
      if(f.type_in_file_output == FILE_NONE)
        continue;
      int typelist[MAX_DATAGROUPS];
      long long n     = io.get_particles_in_block(blocknr, (long long *)ntot_type, typelist);
      long long bytes = n * written_as(blocknr).bytes;
      if(bytes > limit)
        FATAL_ERROR(
            "block %d (%s) of file '%s' would be %lld bytes long, more than the 32-bit record length of format %d can hold;\n"
            "write the snapshot in more files (NumFilesPerSnapshot) or in format 3\n",
            blocknr, f.datasetname, io.current_fname, bytes, io.file_format);
    }
}

void record_format::write_block_label(const char *label, int nextblock)
{
  int eight = 8;
  io.my_fwrite(&eight, sizeof(int), 1, fd);
  io.my_fwrite(label, 4, 1, fd);
  io.my_fwrite(&nextblock, sizeof(int), 1, fd);
  io.my_fwrite(&eight, sizeof(int), 1, fd);
}

void record_format::create(const char *name, const long long *)
{
  int fdes = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if(fdes < 0 || !(fd = fdopen(fdes, "w")))
    {
      const char *why = strerror(errno);
      FATAL_ERROR("can't open file `%s' for writing.\n%s\n%s", name, why, io.discard_incomplete_file());
    }
  io.discard_on_error = name;

  if(labelled)
    write_block_label("HEAD", io.header_size + 8);
  int blksize = io.header_size;
  io.my_fwrite(&blksize, sizeof(int), 1, fd);
  io.my_fwrite(io.header_buf, io.header_size, 1, fd);
  io.my_fwrite(&blksize, sizeof(int), 1, fd);
}

// The record is laid out around a gap that the pieces fill, group by group.
void record_format::add_block(int blocknr, const int *typelist, long long count, const long long *ntot_type)
{
  int F       = written_as(blocknr).bytes;
  int blksize = (int)(count * F);  // range checked in check_writable
  if(labelled)
    write_block_label(io.IO_Fields[blocknr].label, blksize + 8);
  io.my_fwrite(&blksize, sizeof(int), 1, fd);
  long long at = file_tell();
  for(int g = 0; g < io.N_DataGroups; g++)
    if(typelist[g])
      {
        at_of(blocknr, g) = at;
        at += ntot_type[g] * F;
      }
  file_seek(at);
  io.my_fwrite(&blksize, sizeof(int), 1, fd);
}

void record_format::write_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, const char *buf)
{
  for(int j = 0; j < nblocks; j++)
    {
      file_seek(at_of(blocks[j].blocknr, g) + at * blocks[j].bytes);
      io.my_fwrite(buf, blocks[j].bytes, pc, fd);
      buf += (size_t)blocks[j].bytes * pc;
    }

  // Hands the pieces written so far to the disk without waiting for them, so
  // that the final fsync has little left to wait for. Only a hint: errors
  // surface at that fsync.
  if(fflush(fd) != 0)
    FATAL_ERROR("I/O error (fflush) has occured: %s\nfile: '%s'\n%s", strerror(errno), io.current_fname, io.discard_incomplete_file());
  sync_file_range(fileno(fd), 0, 0, SYNC_FILE_RANGE_WRITE);
}

long long record_format::file_tell()
{
  off_t pos = ftello(fd);
  if(pos < 0)
    FATAL_ERROR("cannot tell the position in file '%s': %s\n", io.current_fname, strerror(errno));
  return (long long)pos;
}

// Buffered bytes reach the file before the position moves; a failure to
// write them is reported as what it is.
void record_format::file_seek(long long pos)
{
  if(fflush(fd) != 0)
    FATAL_ERROR("I/O error (fflush) has occured: %s\nfile: '%s'\n%s", strerror(errno), io.current_fname, io.discard_incomplete_file());
  if(fseeko(fd, (off_t)pos, SEEK_SET) != 0)
    FATAL_ERROR("I/O error (fseek) has occured: %s\nfile: '%s'\n%s", strerror(errno), io.current_fname, io.discard_incomplete_file());
}

/* ------------------------------------------------------------------------ */
/* reading                                                                  */
/* ------------------------------------------------------------------------ */

long long record_format::file_size_remaining(FILE *f)
{
  long pos = ftell(f);
  struct stat st;
  if(pos < 0 || fstat(fileno(f), &st) != 0)
    FATAL_ERROR("cannot determine the size of file '%s': %s\n", io.current_fname, strerror(errno));
  return (long long)st.st_size - pos;
}

// Reads the (optionally labelled) header record and checks its length words.
void record_format::read_header_record(FILE *f, const char *fname)
{
  if(labelled)
    {
      int blksize;
      char label[4];
      int nextblock;
      io.my_fread(&blksize, sizeof(int), 1, f);
      io.my_fread(label, 4, 1, f);
      io.my_fread(&nextblock, sizeof(int), 1, f);
      io.my_fread(&blksize, sizeof(int), 1, f);
    }

  int blksize1, blksize2;
  if(file_size_remaining(f) < (long long)io.header_size + 8)
    FATAL_ERROR("file '%s' is truncated: expected a header record of %d bytes\n", fname, io.header_size + 8);
  io.my_fread(&blksize1, sizeof(int), 1, f);
  io.my_fread(io.header_buf, io.header_size, 1, f);
  io.my_fread(&blksize2, sizeof(int), 1, f);
  if(blksize1 != io.header_size || blksize2 != io.header_size)
    FATAL_ERROR("incorrect VORTAN2 header format, blksize1=%d blksize2=%d  header_size=%d\nfile: '%s'\n", blksize1, blksize2,
                io.header_size, fname);
}

void record_format::read_header(const char *fname, header_purpose purpose)
{
  bool not_regular;
  FILE *f = open_input_file(fname, &not_regular);
  if(!f && not_regular)
    FATAL_ERROR("the particle file `%s' is not a regular file\n", fname);
  if(!f)
    FATAL_ERROR("can't open file `%s' for reading initial conditions.\n", fname);
  if(purpose == HEADER_COUNT && labelled)
    {
      int blksize, nextblock;
      char label[4];
      io.my_fread(&blksize, sizeof(int), 1, f);
      io.my_fread(label, 4, 1, f);
      io.my_fread(&nextblock, sizeof(int), 1, f);
      printf("%s Reading header => '%c%c%c%c' (%d byte)\n", io.info, label[0], label[1], label[2], label[3], nextblock);
      io.my_fread(&blksize, sizeof(int), 1, f);
      fseek(f, 0, SEEK_SET);
    }
  read_header_record(f, fname);
  if(purpose == HEADER_THEN_DATA)
    fd = f;
  else
    fclose(f);
}

// A legacy file has no labels, so a block that is not wanted must still be
// stepped over, or every later block would be taken from the wrong record.
void record_format::skip_record(int blocknr)
{
  int N1, N2;
  io.my_fread(&N1, sizeof(int), 1, fd);
  if(N1 < 0 || N1 > file_size_remaining(fd) - 4)
    FATAL_ERROR("file '%s' is truncated or corrupt: block %d (%s) claims %d bytes, %lld remain\n", io.current_fname, blocknr,
                io.IO_Fields[blocknr].datasetname, N1, file_size_remaining(fd));
  fseek(fd, N1, SEEK_CUR);
  io.my_fread(&N2, sizeof(int), 1, fd);
  if(N1 != N2)
    FATAL_ERROR("incorrect block-sizes detected!\n Task=%d   blocknr=%d  blksize1=%d  blksize2=%d\nfile: '%s'\n", io.ThisTask,
                blocknr, N1, N2, io.current_fname);
}

// The record length must describe exactly `count` elements of a representation
// this code can convert; anything else means the header and the data disagree.
int record_format::element_size_from_record(int blocknr, long long N1, long long count)
{
  const IO_Field &f = io.IO_Fields[blocknr];
  int vpb           = f.values_per_block;
  long long F       = (N1 > 0 && N1 % count == 0) ? N1 / count : 0;
  long long S       = F % vpb == 0 ? F / vpb : 0;
  bool ok           = memory_type_of(f.type_in_memory).integer ? (S == 4 || S == 8) : (S == 2 || S == 4 || S == 8);
  if(!ok)
    FATAL_ERROR(
        "file '%s', block %d (%s): record length %lld does not fit %lld elements of %d values of a supported size (header and data "
        "disagree)\n",
        io.current_fname, blocknr, f.datasetname, N1, count, vpb);
  return (int)F;
}

// The label records of a format-2 file, walked once from the start: every
// label must be there once, or which of two blocks to read is a guess.
void record_format::index_labels()
{
  rewind(fd);
  labels.clear();
  while(true)
    {
      long long at = file_tell();
      unsigned int blksize;
      if(fread(&blksize, 4, 1, fd) != 1)
        break;
      if(blksize != 8)
        FATAL_ERROR("Incorrect Format (blksize=%u)!\nfile: '%s'\n", blksize, io.current_fname);

      char blocklabel[4];
      int skip;
      io.my_fread(blocklabel, 4, 1, fd);
      io.my_fread(&skip, 4, 1, fd);
      io.my_fread(&blksize, 4, 1, fd);
      io.byte_count -= 12;  // searching is not reading data

      for(const label_at &l : labels)
        if(memcmp(l.label, blocklabel, 4) == 0)
          FATAL_ERROR("file '%s': block '%c%c%c%c' appears twice (label records at bytes %lld and %lld); the file is corrupt\n",
                      io.current_fname, blocklabel[0], blocklabel[1], blocklabel[2], blocklabel[3], l.record, at);
      label_at l;
      memcpy(l.label, blocklabel, 4);
      l.record = at;
      l.data   = at + 16;
      labels.push_back(l);

      long long remain = file_size_remaining(fd);
      if(skip < 8 || skip > remain)
        FATAL_ERROR("file '%s': block '%c%c%c%c' claims %d bytes to the next label, but %lld remain; the file is truncated or corrupt\n",
                    io.current_fname, blocklabel[0], blocklabel[1], blocklabel[2], blocklabel[3], skip, remain);
      fseek(fd, skip, SEEK_CUR);
    }
}

void record_format::find_block(const char *label, FILE *fd)
{
  for(const label_at &l : labels)
    if(strncmp(label, l.label, 4) == 0)
      {
        file_seek(l.data);
        return;
      }
  FATAL_ERROR("Block '%c%c%c%c' not found !\nfile: '%s'\n", label[0], label[1], label[2], label[3], io.current_fname);
}

// Walks the records once, checking each length word against the header
// counts before any data is read, and notes where each field's data start
// and how many bytes an element takes there.
void record_format::locate_blocks(const long long *npart, const field_in_file *plan, int *stored)
{
  int typelist[MAX_DATAGROUPS];
  if(labelled)
    index_labels();
  for(int blocknr = 0; blocknr < io.N_IO_Fields; blocknr++)
    {
      if(plan[blocknr] != FIELD_READ && plan[blocknr] != FIELD_SKIPPED)
        continue;
      const IO_Field &f = io.IO_Fields[blocknr];
      long long np      = io.get_particles_in_block(blocknr, (long long *)npart, typelist);

      if(plan[blocknr] == FIELD_SKIPPED)
        {
          if(!labelled)
            skip_record(blocknr);
          continue;
        }

      if(labelled)
        find_block(f.label, fd);
      int N1;
      io.my_fread(&N1, sizeof(int), 1, fd);
      int F            = element_size_from_record(blocknr, N1, np);
      long long remain = file_size_remaining(fd);
      if((long long)N1 + 4 > remain)
        FATAL_ERROR("file '%s' is truncated: block %d (%s) needs %lld bytes, only %lld remain\n", io.current_fname, blocknr,
                    f.datasetname, (long long)N1 + 4, remain);
      long long at = file_tell();
      file_seek(at + N1);
      int N2;
      io.my_fread(&N2, sizeof(int), 1, fd);
      if(N1 != N2)
        FATAL_ERROR("incorrect block-sizes detected!\n Task=%d   blocknr=%d  blksize1=%d  blksize2=%d\n%sfile: '%s'\n", io.ThisTask,
                    blocknr, N1, N2, blocknr == 2 ? "Possible mismatch of 32bit and 64bit ID's in IC file and VORTAN compilation !\n" : "",
                    io.current_fname);

      for(int g = 0; g < io.N_DataGroups; g++)
        {
          stored[(size_t)blocknr * io.N_DataGroups + g] = F;
          if(typelist[g])
            {
              at_of(blocknr, g) = at;
              at += npart[g] * F;
            }
        }
    }
}

void record_format::read_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, int ahead, char *buf)
{
  // the disk can fetch the next piece while this one is handed out
  for(int j = 0; j < nblocks; j++)
    if(blocks[j].bytes > 0)
      posix_fadvise(fileno(fd), (off_t)(at_of(blocks[j].blocknr, g) + (at + pc) * blocks[j].bytes), (off_t)ahead * blocks[j].bytes,
                    POSIX_FADV_WILLNEED);

  for(int j = 0; j < nblocks; j++)
    {
      const piece_block &b = blocks[j];
      if(b.bytes == 0)
        continue;
      file_seek(at_of(b.blocknr, g) + at * b.bytes);
      io.my_fread(buf, b.bytes, pc, fd);
      buf += (size_t)pc * b.bytes;
    }
}
}  // namespace

std::unique_ptr<io_format> make_record_format(IO_Def &io, bool labelled) { return std::make_unique<record_format>(io, labelled); }
