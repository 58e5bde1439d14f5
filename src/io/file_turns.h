#ifndef VORTAN_IO_FILE_TURNS_H
#define VORTAN_IO_FILE_TURNS_H

#include <mpi.h>
#include <cstddef>
#include <cstdio>

#include "data/constants.h"
#include "io/checksum.h"
#include "io/io_streamcount.h"
#include "io/writer_order.h"
#include "mpi_utils/setcomm.h"

// Tags of the turn scheme, on the communicator of the object.
enum file_turn_tags
{
  TAG_TURN_TOKEN = 10, // task 0 -> a task: it may now work on its file (one int)
  TAG_TURN_DONE  = 14, // a task -> task 0: its file is finished (one int)
};

// One file per task, at most files_concurrent of them open at a time. Task 0
// hands out the turns in writer-list order (first task of every node, then
// the second, ...) and keeps doing so while it works on its own file, by
// polling after every piece of 1 MiB. Nothing inside contents_restart_file
// may be collective: the tasks are there at different times.
class file_turns : public io_streamcount, public setcomm
{
 public:
  explicit file_turns(MPI_Comm comm);
  virtual ~file_turns() = default;

  static constexpr size_t PIECE = 1048576;

  FILE *fd              = nullptr;
  seq_data *seq         = nullptr;
  int files_started     = 0;
  int files_completed   = 0;
  int files_concurrent  = 1;
  int files_groups      = 1;
  // "RESTART: Writing restart files group #%d out of %d...\n" and its reading
  // counterpart; null: no group lines.
  const char *group_line[2] = {nullptr, nullptr};

  // Each task calls contents_restart_file once, in its turn.
  void work_files(int modus);
  // Task 0: takes a finished file's report, if there is one, and hands out the next turn.
  void polling(int modus);
  // Transfers n bytes in pieces of at most 1 MiB with a poll after each full
  // piece; nothing when fd is null.
  void byten(void *x, size_t n, int modus);
  void byten_doit(void *x, size_t n, int modus);
  void in(int *x, int modus) { byten(x, sizeof(int), modus); }

  // Every byte transferred while summing is on goes into checksum.
  stream_checksum checksum;
  bool summing = false;

 protected:
  virtual void contents_restart_file(int modus) = 0;

  // Writing does not end the run on the first failure: the failure is kept,
  // the rest of the file skipped, and conclude_written_pass then takes every
  // task's file of the pass back before the run ends, so that no task leaves
  // a file behind (the others cannot clean up after an abort).
  //
  // Creates this task's file of the pass (whatever was at the name is
  // replaced, never written through); false if that failed, with failure
  // (a format with the name) as the report.
  bool create_written_file(const char *name, const char *failure);
  // Flushes, syncs and closes it; failures are kept like those of the writes.
  void close_written_file();
  // Collective after the pass: returns if every task's file is complete and
  // on the disk; otherwise every task removes its file and the run ends with
  // the first failure.
  void conclude_written_pass(const char *what);
  bool write_failed() const { return write_error[0] != 0; }
  void note_write_error(const char *call, int err);

 private:
  void hand_out_next(int modus);

  char write_error[MAXLEN_PATH_EXTRA + 256] = "";
  char written_name[MAXLEN_PATH_EXTRA]      = "";
};

#endif
