// The read driver: finds a set of files, assigns them to readers (one task
// alone per file while there are more files than tasks, then groups of tasks
// per file) and hands every task an even share of each group of each file,
// in two passes: headers only (counting), then the data.
#include <sys/stat.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "data/macros.h"
#include "data/mymalloc.h"
#include "io/io.h"
#include "io/io_format.h"
#include "io/io_pieces.h"

// Only the reader of a file has read its header; the other tasks of its group
// take it from there.
void IO_Def::share_header_in_group(int readTask, int lastTask)
{
  if(ThisTask == readTask)
    for(int task = readTask + 1; task <= lastTask; task++)
      MPI_Ssend(header_buf, header_size, MPI_BYTE, task, TAG_IO_HEADER, Communicator);
  else
    MPI_Recv(header_buf, header_size, MPI_BYTE, readTask, TAG_IO_HEADER, Communicator, MPI_STATUS_IGNORE);
}

int IO_Def::find_files(const char *fname, const char *fname_multiple)
{
  char buf[MAXLEN_PATH_EXTRA], buf1[MAXLEN_PATH_EXTRA];
  const char *ext = io_format::extension(file_format);
  build_name(buf, sizeof(buf), "%s.%d%s", fname_multiple, 0, ext);
  build_name(buf1, sizeof(buf1), "%s%s", fname, ext);

  memset(header_buf, 0, header_size);
  std::unique_ptr<io_format> format = io_format::make(*this, file_format);

  const char *names[2] = {buf, buf1};
  int found            = 0;
  for(int attempt = 0; attempt < 2; attempt++)
    {
      if(ThisTask == 0)
        {
          struct stat st;
          if(stat(names[attempt], &st) == 0)
            {
              strcpy(current_fname, names[attempt]);
              stream_name = current_fname;
              format->read_header(names[attempt], HEADER_FIND);
              if(attempt == 1)
                set_filenr_in_header(1);
              found = 1;
            }
        }

      MPI_Bcast(header_buf, header_size, MPI_BYTE, 0, Communicator);
      MPI_Bcast(&found, 1, MPI_INT, 0, Communicator);

      int nfiles = get_filenr_from_header();
      if(found && nfiles > MAX_FILES_PER_SET)
        FATAL_ERROR("file '%s' says the set has %d files, more than the %d this code accepts; the header is corrupt\n",
                    names[attempt], nfiles, MAX_FILES_PER_SET);
      if(nfiles > 0)
        return nfiles;
    }

  // a lone file was given num_files = 1 above, so only the first file of a set gets here
  if(found)
    FATAL_ERROR("Have found IC files, but number of files in header seems to be zero\nfile: '%s' says num_files=%d\n", buf,
                get_filenr_from_header());
  FATAL_ERROR("\nCan't find files, neither as '%s'\nnor as '%s'\n", buf, buf1);
}

void IO_Def::read_files_driver(const char *fname, int rep, int num_files)
{
  if(num_files < 1)
    FATAL_ERROR("a file set needs at least one file, header of '%s' says %d\n", fname, num_files);
  if(N_DataGroups > MAX_DATAGROUPS)
    FATAL_ERROR("N_DataGroups=%d exceeds MAX_DATAGROUPS=%d", N_DataGroups, MAX_DATAGROUPS);

  // Small (files x groups) and needed across both passes, while the particle
  // storage is allocated between them; so it is kept off the block stack.
  if(rep == 0)
    ntype_in_files = new long long[(size_t)num_files * N_DataGroups]();
  NumFilesInSet = num_files;

  void *CommBuffer = mymalloc("CommBuffer", COMMBUFFERSIZE);
  int max          = effective_max_concurrent();
  const char *ext  = io_format::extension(file_format);
  char buf[MAXLEN_PATH_EXTRA];

  int rest = num_files;
  while(rest > NTask)
    {
      build_name(buf, sizeof(buf), "%s.%d%s", fname, rest - NTask + ThisTask, ext);
      int ngroups = (NTask + max - 1) / max;
      for(int gr = 0; gr < ngroups; gr++)
        {
          if(ThisTask % ngroups == gr)
            {
              if(rep == 0)
                share_particle_number_in_file(buf, rest - NTask + ThisTask, ThisTask, ThisTask);
              else
                read_file(buf, rest - NTask + ThisTask, ThisTask, ThisTask, CommBuffer);
            }
          MPI_Barrier(Communicator);
        }
      rest -= NTask;
    }

  if(rest > 0)
    {
      int filenr, masterTask, lastTask;
      distribute_file(rest, &filenr, &masterTask, &lastTask);

      if(num_files > 1)
        build_name(buf, sizeof(buf), "%s.%d%s", fname, filenr, ext);
      else
        build_name(buf, sizeof(buf), "%s%s", fname, ext);

      int ngroups = (rest + max - 1) / max;
      for(int gr = 0; gr < ngroups; gr++)
        {
          if(filenr / max == gr)
            {
              if(rep == 0)
                share_particle_number_in_file(buf, filenr, masterTask, lastTask);
              else
                read_file(buf, filenr, masterTask, lastTask, CommBuffer);
            }
          MPI_Barrier(Communicator);
        }
    }

  myfree(CommBuffer);

  if(rep == 0)
    MPI_Allreduce(MPI_IN_PLACE, ntype_in_files, num_files * N_DataGroups, MPI_LONG_LONG, MPI_SUM, Communicator);
  else
    {
      delete[] ntype_in_files;
      ntype_in_files = nullptr;
    }
}

void IO_Def::share_particle_number_in_file(const char *fname, int filenr, int readTask, int lastTask)
{
  long long n_type[MAX_DATAGROUPS], npart[MAX_DATAGROUPS];
  build_name(current_fname, sizeof(current_fname), "%s", fname);
  stream_name = current_fname;

  if(ThisTask == readTask)
    {
      if(file_format < 1 || file_format > 3)
        FATAL_ERROR("illegal format");
      io_format::make(*this, file_format)->read_header(fname, HEADER_COUNT);
    }
  share_header_in_group(readTask, lastTask);

  read_file_header(fname, filenr, readTask, lastTask, n_type, npart, nullptr);

  if(ThisTask == readTask)
    {
      mpi_printf("READIC: Reading file `%s' on task=%d and distribute it to %d to %d.\n", fname, ThisTask, readTask, lastTask);
      myflush(stdout);
    }

  for(int g = 0; g < N_DataGroups; g++)
    {
      // only the reader records the file's counts; the table is summed over tasks
      if(ThisTask == readTask)
        ntype_in_files[(size_t)filenr * N_DataGroups + g] = npart[g];
      read_increase_numbers(g, (int)share_of(npart[g], ThisTask - readTask, lastTask - readTask + 1));
    }
}

void IO_Def::read_file(const char *fname, int filenr, int readTask, int lastTask, void *CommBuffer)
{
  long long n_type[MAX_DATAGROUPS], npart[MAX_DATAGROUPS];
  build_name(current_fname, sizeof(current_fname), "%s", fname);
  stream_name = current_fname;

  std::unique_ptr<io_format> format = io_format::make(*this, file_format);
  if(ThisTask == readTask)
    {
      if(file_format < 1 || file_format > 3)
        FATAL_ERROR("unknown ICFormat");
      format->read_header(fname, HEADER_THEN_DATA);
    }
  share_header_in_group(readTask, lastTask);

  int nstart;
  read_file_header(fname, filenr, readTask, lastTask, n_type, npart, &nstart);

  const int G     = N_DataGroups;
  int ntask_group = lastTask - readTask + 1;

  // What becomes of each field in this file; the fields past those a format-1
  // file of this kind holds are not in it.
  std::vector<field_in_file> plan(N_IO_Fields, FIELD_ABSENT);
  std::vector<int> typelists((size_t)N_IO_Fields * G, 0);
  for(int blocknr = 0; blocknr < N_IO_Fields; blocknr++)
    {
      IO_Field *f = &IO_Fields[blocknr];
      if(f->type_in_file_output == FILE_NONE)
        continue;
      if(file_format == 1 && FieldsInFormat1Files >= 0 && blocknr >= FieldsInFormat1Files)
        break;
      if(get_particles_in_block(blocknr, npart, &typelists[(size_t)blocknr * G]) == 0)
        continue;
      if(f->type_in_memory == MEM_MY_FILEOFFSET)
        plan[blocknr] = FIELD_COMPUTED;
      else
        plan[blocknr] = f->read_flag == SKIP_ON_READ ? FIELD_SKIPPED : FIELD_READ;
    }

  // The tasks of the group convert what they receive, so they need the
  // element sizes the reader found in the file.
  std::vector<int> stored((size_t)N_IO_Fields * G, 0);
  if(ThisTask == readTask)
    format->locate_blocks(npart, plan.data(), stored.data());
  if(ntask_group > 1)
    {
      if(ThisTask == readTask)
        for(int task = readTask + 1; task <= lastTask; task++)
          MPI_Ssend(stored.data(), (int)stored.size(), MPI_INT, task, TAG_IO_ELEMENT_SIZES, Communicator);
      else
        MPI_Recv(stored.data(), (int)stored.size(), MPI_INT, readTask, TAG_IO_ELEMENT_SIZES, Communicator, MPI_STATUS_IGNORE);
    }

  // Every field of a group travels in one piece.
  std::vector<std::vector<piece_block>> group_blocks(G);
  for(int blocknr = 0; blocknr < N_IO_Fields; blocknr++)
    {
      if(plan[blocknr] != FIELD_READ && plan[blocknr] != FIELD_COMPUTED)
        continue;
      if(filenr == 0)
        mpi_printf("READIC: reading block %d (%s)...\n", blocknr, IO_Fields[blocknr].datasetname);

      for(int g = 0; g < G; g++)
        if(typelists[(size_t)blocknr * G + g])
          {
            int as_stored = stored[(size_t)blocknr * G + g];
            if(plan[blocknr] == FIELD_COMPUTED)
              group_blocks[g].push_back({blocknr, 0, false});
            else if(as_stored > 0)
              group_blocks[g].push_back({blocknr, as_stored, false});
            else
              group_blocks[g].push_back({blocknr, get_bytes_per_memory_blockelement(blocknr, 0), true});
          }
    }

  // Elements of typed groups share one storage, group after group; an untyped
  // group has storage of its own, from nstart on, as on writing.
  piece_packer packer(*this);
  int offset = 0;
  for(int g = 0; g < G; g++)
    {
      const std::vector<piece_block> &blocks = group_blocks[g];
      int nb                                 = (int)blocks.size();
      int type                               = g < TypedGroups ? g : -1;
      if(type < 0)
        offset = 0;
      if(npart[g] == 0)
        continue;
      if(nb == 0)
        {
          int n = (int)share_of(npart[g], ThisTask - readTask, ntask_group);
          prepare_read_records(nstart + offset, n, type);
          offset += n;
          continue;
        }

      // position of this file's group-g elements in the type-ordered sequence
      // of the whole set
      long long nprevious = 0;
      if(ntype_in_files)
        {
          for(int ff = 0; ff < NumFilesInSet; ff++)
            for(int gg = 0; gg < g; gg++)
              nprevious += ntype_in_files[(size_t)ff * G + gg];
          for(int ff = 0; ff < filenr; ff++)
            nprevious += ntype_in_files[(size_t)ff * G + g];
        }

      size_t per = piece_packer::element_bytes(blocks.data(), nb);
      int maxlen = (int)std::min<size_t>(INT_MAX, PIECE_BYTES / std::max<size_t>(per, 1));

      if(ThisTask == readTask)
        format->open_group(g, blocks.data(), nb, npart[g]);

      long long pcsum = 0;  // position in the file of the piece, on every task
      for(int task = readTask; task <= lastTask; task++)
        {
          int n_for_this_task = (int)share_of(npart[g], task - readTask, ntask_group);

          while(n_for_this_task > 0)
            {
              int pc = std::min(n_for_this_task, maxlen);

              if(ThisTask == readTask)
                format->read_piece(g, blocks.data(), nb, pcsum, pc, maxlen, (char *)CommBuffer);

              if(ThisTask == readTask && task != readTask)
                MPI_Ssend(CommBuffer, (int)(per * pc), MPI_BYTE, task, TAG_IO_PIECE, Communicator);
              if(ThisTask != readTask && task == ThisTask)
                MPI_Recv(CommBuffer, (int)(per * pc), MPI_BYTE, readTask, TAG_IO_PIECE, Communicator, MPI_STATUS_IGNORE);

              if(ThisTask == task)
                {
                  unpack_group         = g;
                  unpack_first         = nstart + offset;
                  unpack_first_in_file = pcsum;
                  packer.unpack(type, blocks.data(), nb, nstart + offset, pc, nprevious, (const char *)CommBuffer);
                  offset += pc;
                }

              pcsum += pc;
              n_for_this_task -= pc;
              nprevious += pc;
            }
        }

      if(ThisTask == readTask)
        format->close_group(g, blocks.data(), nb);
    }

  for(int g = 0; g < G; g++)
    read_increase_numbers(g, (int)share_of(npart[g], ThisTask - readTask, ntask_group));

  if(ThisTask == readTask)
    format->close_read(npart);
  stream_name = nullptr;
}
