/*
 * Runs a pass in which every task works on its own file, at most files_concurrent at a time.
 * work_files gathers each task's place, task 0 sorts the list and sends turn tokens, and each task
 * calls contents_restart_file when its token comes, then reports back. Task 0 hands each freed
 * slot to the next task in the list, and it keeps polling for reports inside byten while it
 * transfers its own file. A write records its first failure instead of stopping;
 * conclude_written_pass, called by all tasks after the pass, removes every task's file if any task
 * failed.
 */
#include "io/file_turns.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "data/macros.h"
#include "io/plain_files.h"

file_turns::file_turns(MPI_Comm comm) : setcomm(comm) { determine_compute_nodes(); }

void file_turns::hand_out_next(int modus)
{
  // Once every task has had its turn, later completions hand out nothing.
  if(files_started >= NTask)
    return;
  // A group line is printed whenever a new group of files_concurrent turns starts: with
  // files_concurrent 2, at turns 2, 4, ... as groups 2, 3, ...
  if(files_started % files_concurrent == 0 && group_line[modus])
    printf(group_line[modus], files_started / files_concurrent + 1, files_groups);
  int me = ThisTask;
  // A synchronous send completes only once the task has posted its receive, which each task does
  // right after the gather.
  MPI_Ssend(&me, 1, MPI_INT, seq[files_started++].thistask, TAG_TURN_TOKEN, Communicator);
}

void file_turns::polling(int modus)
{
  // Only task 0 hands out turns, and only during a pass (seq is set) while reports are still
  // outstanding; on every other task this returns at once, so byten may call it anywhere.
  if(ThisTask != 0 || !seq || files_completed >= NTask)
    return;
  int flag;
  MPI_Status status;
  // The probe does not block, and at most one report is taken per call, so task 0 goes back to its
  // own transfer quickly.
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
  // Task 0 receives the entries in rank order; seq is null on the other tasks, where the receive
  // buffer is not used.
  MPI_Gather(&seq_loc, sizeof(seq_data), MPI_BYTE, seq, sizeof(seq_data), MPI_BYTE, 0, Communicator);

  // Each task other than 0 blocks here until its turn token arrives, works on its file, and then
  // reports to task 0.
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
  // The first group: task 0 keeps one slot for itself and gives the other files_concurrent - 1 to
  // the next tasks in the list, e.g. files_concurrent 4 gives turns to seq[1] to seq[3].
  for(int i = 1; i < files_concurrent && i < NTask; i++)
    {
      int me = ThisTask;
      MPI_Ssend(&me, 1, MPI_INT, seq[i].thistask, TAG_TURN_TOKEN, Communicator);
      files_started++;
    }

  contents_restart_file(modus);
  // Task 0's own file counts as one completion and frees its slot for the next task.
  files_completed++;
  hand_out_next(modus);

  // Task 0 then probes without pause until every task, itself included, has reported.
  while(files_completed < NTask)
    polling(modus);

  // With seq back at null, polling does nothing until the next pass.
  free(seq);
  seq = nullptr;
}

void file_turns::byten(void *x, size_t n, int modus)
{
  if(!fd)
    return;
  char *p = static_cast<char *>(x);
  // A transfer of 2.5 MiB runs as 1 MiB, poll, 1 MiB, poll, 0.5 MiB; a transfer of exactly one
  // piece gets no poll.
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
    {
      // after a failure the rest of the file is skipped: it is removed anyway
      if(write_failed())
        return;
      if(fwrite(x, n, 1, fd) != 1)
        {
          note_write_error("fwrite", errno);
          return;
        }
      // byte_count grows only by the bytes that fwrite accepted.
      byte_count += n;
    }
  else if(modus == 1)
    my_fread(x, n, 1, fd);
  else
    FATAL_ERROR("unknown modus\n");
  // The checksum sees what the file sees: written bytes only after a successful fwrite, read bytes
  // after the read.
  if(summing)
    checksum.add(x, n);
}

void file_turns::note_write_error(const char *call, int err)
{
  // Only the first failure is kept, and it alone is reported.
  if(!write_failed())
    snprintf(write_error, sizeof(write_error), "I/O error (%s) has occured: %s\nfile: '%s'\n", call, strerror(err), written_name);
}

bool file_turns::create_written_file(const char *name, const char *failure)
{
  // The name is stored before the file is created, so conclude_written_pass can remove this task's
  // file even after a later failure.
  snprintf(written_name, sizeof(written_name), "%s", name);
  write_error[0] = 0;
  if(!(fd = create_plain_file(name)))
    {
      // The reason is taken from errno before the snprintf calls run.
      const char *why = strerror(errno);
      int n           = snprintf(write_error, sizeof(write_error), failure, name);
      // The reason is appended only if the formatted failure fit into write_error.
      if(n >= 0 && (size_t)n < sizeof(write_error))
        snprintf(write_error + n, sizeof(write_error) - n, "%s\n", why);
      return false;
    }
  return true;
}

void file_turns::close_written_file()
{
  if(!fd)
    return;
  // Each step runs only while no failure is kept, except fclose, which runs in every case so the
  // FILE is released.
  if(!write_failed() && fflush(fd) != 0)
    note_write_error("fflush", errno);
  // the file is complete only once it is on the disk; write-back errors that
  // no earlier call reported show up here (files that cannot be synced, such
  // as devices, are left as they are)
  if(!write_failed() && fsync(fileno(fd)) != 0 && errno != EINVAL && errno != EROFS)
    note_write_error("fsync", errno);
  if(fclose(fd) != 0 && !write_failed())
    note_write_error("fclose", errno);
  fd = nullptr;
}

void file_turns::conclude_written_pass(const char *what)
{
  // A task without a failure offers NTask, which is above every rank, so the minimum is the lowest
  // failed rank, or NTask when none failed.
  int first_failed = write_failed() ? ThisTask : NTask;
  MPI_Allreduce(MPI_IN_PLACE, &first_failed, 1, MPI_INT, MPI_MIN, Communicator);
  if(first_failed == NTask)
    return;

  // the report of the first task that failed, with what every task removed
  char report[sizeof(write_error)];
  // Each task copies its own report first; the broadcast then replaces it with the first failed
  // task's report.
  memcpy(report, write_error, sizeof(report));
  MPI_Bcast(report, sizeof(report), MPI_CHAR, first_failed, Communicator);

  int removed = 0;
  // A task that created no file has an empty name and removes nothing; a file that is already gone
  // (ENOENT) is not reported.
  if(written_name[0] && unlink(written_name) == 0)
    removed = 1;
  else if(written_name[0] && errno != ENOENT)
    printf("%s: task %d could not remove its file '%s': %s\n", what, ThisTask, written_name, strerror(errno));
  // The sum gives the number of files removed over all tasks, for the final report.
  MPI_Allreduce(MPI_IN_PLACE, &removed, 1, MPI_INT, MPI_SUM, Communicator);

  // Only the first failed task prints the full report with the count of removed files; the others
  // wait at the barrier.
  if(ThisTask == first_failed)
    FATAL_ERROR("%s: the file of task %d could not be written.\n%sthe files of this pass were removed on every task (%d removed)\n",
                what, first_failed, report, removed);
  // the reporting task ends the run
  MPI_Barrier(Communicator);
  FATAL_ERROR("%s: the file of task %d could not be written.\n%s", what, first_failed, report);
}
