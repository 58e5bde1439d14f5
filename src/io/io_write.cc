// The write driver: a set of files, each written by the first task of its
// group from the pieces the group's tasks pack, with task 0 starting the
// writers so that at most MaxFilesWithConcurrentIO files are open at once.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "data/macros.h"
#include "data/mymalloc.h"
#include "io/io.h"
#include "io/io_format.h"
#include "io/io_pieces.h"

// Suffix of a file while it is being written; it gets its real name only once
// it is complete, so a failed write never replaces a good file.
#define PARTIAL_SUFFIX ".partial"

void IO_Def::polling(int numfilesperdump)
{
  if(ThisTask != 0 || !seq)
    return;
  if(files_completed >= numfilesperdump)
    return;

  int flag;
  MPI_Status status;
  MPI_Iprobe(MPI_ANY_SOURCE, TAG_IO_DONE, Communicator, &flag, &status);
  if(flag)
    {
      int source;
      MPI_Recv(&source, 1, MPI_INT, status.MPI_SOURCE, TAG_IO_DONE, Communicator, MPI_STATUS_IGNORE);
      files_completed++;
      if(files_started < numfilesperdump)
        {
          int dummy = 0;
          MPI_Ssend(&dummy, 1, MPI_INT, seq[files_started++].thistask, TAG_IO_START, Communicator);
        }
    }
}

void IO_Def::write_multiple_files(char *fname, int numfilesperdump, int append_flag, int chunksize)
{
  if(numfilesperdump < 1)
    FATAL_ERROR("a file set needs at least one file, but %d were asked for\n", numfilesperdump);
  if(numfilesperdump > NTask)
    FATAL_ERROR("%d files cannot be written by %d tasks; use at most one file per task\n", numfilesperdump, NTask);

  if(ThisTask == 0)
    seq = (seq_data *)mymalloc("seq", NTask * sizeof(seq_data));
  void *CommBuffer = mymalloc("CommBuffer", COMMBUFFERSIZE);

  int filenr, masterTask, lastTask;
  distribute_file(numfilesperdump, &filenr, &masterTask, &lastTask);

  char buf[MAXLEN_PATH_EXTRA];
  if(numfilesperdump > 1)
    build_name(buf, sizeof(buf), "%s.%d", fname, filenr);
  else
    build_name(buf, sizeof(buf), "%s", fname);

  // a writer that fails removes the new files of the others with its own
  if(ThisTask == masterTask)
    for(int k = 0; k < numfilesperdump; k++)
      if(k != filenr)
        {
          char other[MAXLEN_PATH_EXTRA + 32];
          build_name(other, sizeof(other), "%s.%d%s%s", fname, k, io_format::extension(file_format), PARTIAL_SUFFIX);
          discard_with_it.push_back(other);
        }

  seq_data seq_loc = {ThisTask == masterTask ? ThisTask : -1, RankInThisNode, ThisNode};
  MPI_Gather(&seq_loc, sizeof(seq_data), MPI_BYTE, seq, sizeof(seq_data), MPI_BYTE, 0, Communicator);

  int max = effective_max_concurrent();

  if(ThisTask == 0)
    {
      int count = NTask;
      for(int i = 0; i < count;)
        if(seq[i].thistask < 0)
          seq[i] = seq[--count];
        else
          i++;
      if(count != numfilesperdump)
        FATAL_ERROR("count=%d != numfilesperdump=%d", count, numfilesperdump);
      std::sort(seq, seq + count);
      if(seq[0].thistask != 0)
        FATAL_ERROR("task 0 is expected to head the writer list, found task %d\n", seq[0].thistask);

      files_started   = 1;
      files_completed = 0;
      int first_wave  = std::min(numfilesperdump, max);
      for(int i = 1; i < first_wave; i++)
        {
          int dummy = 0;
          MPI_Ssend(&dummy, 1, MPI_INT, seq[i].thistask, TAG_IO_START, Communicator);
          files_started++;
        }

      write_file(buf, masterTask, lastTask, CommBuffer, numfilesperdump, chunksize);

      files_completed++;
      if(files_started < numfilesperdump)
        {
          int dummy = 0;
          MPI_Ssend(&dummy, 1, MPI_INT, seq[files_started++].thistask, TAG_IO_START, Communicator);
        }
      while(files_completed < numfilesperdump)
        polling(numfilesperdump);
    }
  else if(ThisTask == masterTask)
    {
      int dummy;
      MPI_Recv(&dummy, 1, MPI_INT, 0, TAG_IO_START, Communicator, MPI_STATUS_IGNORE);
      write_file(buf, masterTask, lastTask, CommBuffer, numfilesperdump, chunksize);
      MPI_Ssend(&ThisTask, 1, MPI_INT, 0, TAG_IO_DONE, Communicator);
    }
  else
    write_file(buf, masterTask, lastTask, CommBuffer, numfilesperdump, chunksize);

  myfree(CommBuffer);
  if(ThisTask == 0)
    {
      myfree(seq);
      seq = nullptr;
    }

  // A set replaces the old one only as a whole. Every failed write ends the
  // run (and takes the set's new files with it), so once all tasks are here,
  // every file of the set is complete on the disk under its temporary name.
  MPI_Barrier(Communicator);
  if(ThisTask == masterTask)
    publish_written_file(written_partial, written_final);
  discard_with_it.clear();
}

// The layout of a file follows from the counts alone, so it is laid out
// first: one record per block (formats 1 and 2, written around a gap that the
// pieces fill) or one dataset per block and group (format 3). The pieces then
// carry every field of a run of elements, and each field's part goes to its
// own place in the file.
void IO_Def::write_file(char *fname, int writeTask, int lastTask, void *CommBuffer, int numfilesperdump, int chunksize)
{
  if(N_DataGroups > MAX_DATAGROUPS)
    FATAL_ERROR("N_DataGroups=%d exceeds MAX_DATAGROUPS=%d", N_DataGroups, MAX_DATAGROUPS);

  long long n_type[MAX_DATAGROUPS], ntot_type[MAX_DATAGROUPS];
  int typelist[MAX_DATAGROUPS];
  fill_file_header(writeTask, lastTask, n_type, ntot_type);

  char final_name[MAXLEN_PATH_EXTRA], partial_name[MAXLEN_PATH_EXTRA + 16];
  build_name(final_name, sizeof(final_name), "%s%s", fname, io_format::extension(file_format));
  build_name(partial_name, sizeof(partial_name), "%s%s", final_name, PARTIAL_SUFFIX);
  strcpy(current_fname, final_name);
  stream_name = current_fname;

  std::unique_ptr<io_format> format = io_format::make(*this, file_format);

  if(ThisTask == writeTask)
    {
      format->check_writable(ntot_type);
      mpi_printf("%s file: '%s' (file 1 of %d)\n", info, fname, numfilesperdump);
      if(file_format < 1 || file_format > 3)
        FATAL_ERROR("unknown file format %d for file '%s'\n", file_format, final_name);
      clear_partial_name(partial_name);
      format->create(partial_name, ntot_type);
    }

  const int G = N_DataGroups;
  std::vector<std::vector<piece_block>> group_blocks(G);
  for(int blocknr = 0; blocknr < N_IO_Fields; blocknr++)
    {
      IO_Field *f = &IO_Fields[blocknr];
      if(f->type_in_file_output == FILE_NONE)
        continue;
      long long np = get_particles_in_block(blocknr, ntot_type, typelist);
      if(np == 0)
        continue;

      mpi_printf("%s block %d (%s)...\n", info, blocknr, f->datasetname);

      piece_block as = format->written_as(blocknr);
      for(int g = 0; g < G; g++)
        if(typelist[g])
          group_blocks[g].push_back(as);

      if(ThisTask == writeTask)
        format->add_block(blocknr, typelist, np, ntot_type);
    }

  piece_packer packer(*this);
  for(int g = 0; g < G; g++)
    {
      const std::vector<piece_block> &blocks = group_blocks[g];
      if(blocks.empty())
        continue;
      int nb     = (int)blocks.size();
      size_t per = piece_packer::element_bytes(blocks.data(), nb);
      int maxlen = (int)std::max<size_t>(1, PIECE_BYTES / per);

      long long pcsum = 0;
      int startindex  = 0;
      for(int task = writeTask; task <= lastTask; task++)
        {
          int n_for_this_task = 0;
          if(ThisTask == task)
            {
              n_for_this_task = (int)n_type[g];
              for(int p = writeTask; p <= lastTask; p++)
                if(p != task)
                  MPI_Send(&n_for_this_task, 1, MPI_INT, p, TAG_IO_COUNT, Communicator);
            }
          else
            MPI_Recv(&n_for_this_task, 1, MPI_INT, task, TAG_IO_COUNT, Communicator, MPI_STATUS_IGNORE);

          while(n_for_this_task > 0)
            {
              polling(numfilesperdump);
              int pc = std::min(n_for_this_task, maxlen);

              if(ThisTask == task)
                packer.pack(g, blocks.data(), nb, &startindex, pc, (char *)CommBuffer);

              if(ThisTask == writeTask && task != writeTask)
                MPI_Recv(CommBuffer, (int)(per * pc), MPI_BYTE, task, TAG_IO_PIECE, Communicator, MPI_STATUS_IGNORE);

              if(ThisTask != writeTask && task == ThisTask)
                MPI_Ssend(CommBuffer, (int)(per * pc), MPI_BYTE, writeTask, TAG_IO_PIECE, Communicator);

              if(ThisTask == writeTask)
                {
                  format->write_piece(g, blocks.data(), nb, pcsum, pc, (const char *)CommBuffer);
                  pcsum += pc;
                }

              n_for_this_task -= pc;
            }
        }
    }

  if(ThisTask == writeTask)
    {
      format->close_written(ntot_type);
      // the old file is given up only once the new one is on the disk
      my_fsync_file(partial_name);
      discard_on_error = nullptr;
      written_partial  = partial_name;
      written_final    = final_name;
    }

  stream_name = nullptr;
}

// A file or link left at the temporary name (by a run that failed, or by
// someone else) is removed, never followed; the back-ends then create the
// name exclusively.
void IO_Def::clear_partial_name(const char *partial_name)
{
  if(unlink(partial_name) != 0 && errno != ENOENT && errno != ENOTDIR)
    {
      const char *why = strerror(errno);
      FATAL_ERROR("cannot remove '%s', which is in the way of the file being written: %s\n%s", partial_name, why,
                  discard_incomplete_file());
    }
}

// The one place where a complete new file takes the place of the old one:
// the old one is kept as backup (unless an older backup exists, which is kept
// instead) and the new one gets its name.
void IO_Def::publish_written_file(const std::string &partial_name, const std::string &final_name)
{
  rename_file_to_bak_if_it_exists(final_name.c_str());
  if(rename(partial_name.c_str(), final_name.c_str()) != 0)
    FATAL_ERROR("could not rename the completed file '%s' to '%s': %s\n", partial_name.c_str(), final_name.c_str(), strerror(errno));
}

void IO_Def::rename_file_to_bak_if_it_exists(const char *fname)
{
  char fin[MAXLEN_PATH_EXTRA], buf[MAXLEN_PATH_EXTRA + 8];
  build_name(fin, sizeof(fin), "%s", fname);

  char *p = strrchr(fin, '/');
  if(p)
    {
      *p = 0;
      build_name(buf, sizeof(buf), "%s/bak-%s", fin, p + 1);
    }
  else
    build_name(buf, sizeof(buf), "bak-%s", fname);

  struct stat st;
  if(lstat(fname, &st) == 0 && lstat(buf, &st) != 0)
    {
      mpi_printf("%s rename '%s' to '%s'\n", info, fname, buf);
      if(rename(fname, buf) != 0)
        RUN_WARNING("could not keep '%s' as the backup '%s' (%s); it will be replaced\n", fname, buf, strerror(errno));
    }
}
