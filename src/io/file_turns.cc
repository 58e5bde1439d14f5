#include "io/file_turns.h"

#include <algorithm>
#include <cstdlib>

#include "data/macros.h"

file_turns::file_turns(MPI_Comm comm) : setcomm(comm) { determine_compute_nodes(); }

void file_turns::hand_out_next(int modus)
{
  if(files_started >= NTask)
    return;
  if(files_started % files_concurrent == 0 && group_line[modus])
    printf(group_line[modus], files_started / files_concurrent + 1, files_groups);
  int me = ThisTask;
  MPI_Ssend(&me, 1, MPI_INT, seq[files_started++].thistask, TAG_TURN_TOKEN, Communicator);
}

void file_turns::polling(int modus)
{
  if(ThisTask != 0 || !seq || files_completed >= NTask)
    return;
  int flag;
  MPI_Status status;
  MPI_Iprobe(MPI_ANY_SOURCE, TAG_TURN_DONE, Communicator, &flag, &status);
  if(flag)
    {
      int source;
      MPI_Recv(&source, 1, MPI_INT, status.MPI_SOURCE, TAG_TURN_DONE, Communicator, MPI_STATUS_IGNORE);
      files_completed++;
      hand_out_next(modus);
    }
}

void file_turns::work_files(int modus)
{
  // the system allocator: the block allocator's stack is being filled by a reader
  if(ThisTask == 0)
    if(!(seq = static_cast<seq_data *>(malloc(NTask * sizeof(seq_data)))))
      FATAL_ERROR("can't allocate seq_data");

  seq_data seq_loc = {ThisTask, RankInThisNode, ThisNode};
  MPI_Gather(&seq_loc, sizeof(seq_data), MPI_BYTE, seq, sizeof(seq_data), MPI_BYTE, 0, Communicator);

  if(ThisTask != 0)
    {
      int token;
      MPI_Recv(&token, 1, MPI_INT, 0, TAG_TURN_TOKEN, Communicator, MPI_STATUS_IGNORE);
      contents_restart_file(modus);
      MPI_Ssend(&ThisTask, 1, MPI_INT, 0, TAG_TURN_DONE, Communicator);
      return;
    }

  std::sort(seq, seq + NTask);
  files_started = files_completed = 0;
  if(group_line[modus])
    printf(group_line[modus], 1, files_groups);

  // position 0 is task 0 itself: rankinnode 0 of node 0
  files_started = 1;
  for(int i = 1; i < files_concurrent && i < NTask; i++)
    {
      int me = ThisTask;
      MPI_Ssend(&me, 1, MPI_INT, seq[i].thistask, TAG_TURN_TOKEN, Communicator);
      files_started++;
    }

  contents_restart_file(modus);
  files_completed++;
  hand_out_next(modus);

  while(files_completed < NTask)
    polling(modus);

  free(seq);
  seq = nullptr;
}

void file_turns::byten(void *x, size_t n, int modus)
{
  if(!fd)
    return;
  char *p = static_cast<char *>(x);
  while(n > PIECE)
    {
      byten_doit(p, PIECE, modus);
      polling(modus);
      p += PIECE;
      n -= PIECE;
    }
  if(n > 0)
    byten_doit(p, n, modus);
}

void file_turns::byten_doit(void *x, size_t n, int modus)
{
  if(!fd || n == 0)
    return;
  if(modus == 0)
    my_fwrite(x, n, 1, fd);
  else if(modus == 1)
    my_fread(x, n, 1, fd);
  else
    FATAL_ERROR("unknown modus\n");
}
