/*
 * Measures how fast the ranks can write through the turn scheme of file_turns. Task 0 first
 * creates a testdata directory under OutputDir. write_test_data then runs once for each allowed
 * count of concurrent files, halving that count after each pass. In each pass every task writes
 * TEST_BYTES of patterned bytes to its own file through contents_restart_file(0), the byte counts
 * are summed over all tasks, the rate is printed and each task deletes its file.
 */
#include "io/test_io_bandwidth.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"

void test_io_bandwidth::measure_io_bandwidth()
{
  if(ThisTask == 0)
    {
      char dir[MAXLEN_PATH_EXTRA];
      snprintf(dir, sizeof(dir), "%s/testdata", All.OutputDir);
      // An existing directory is accepted, so a rerun reuses it; the set-group-ID bit in 02755
      // makes files created inside take the directory's group.
      if(mkdir(dir, 02755) != 0 && errno != EEXIST)
        FATAL_ERROR("TEST: cannot create the directory '%s': %s\n", dir, strerror(errno));
    }
  // No task may open its file before task 0 has created the directory.
  MPI_Barrier(Communicator);

  All.MaxFilesWithConcurrentIO = NTask;
  // With NTask = 8 the passes use 8, 4 and 2 concurrent files; with a single task no pass runs at
  // all.
  while(All.MaxFilesWithConcurrentIO > 1)
    {
      write_test_data();
      All.MaxFilesWithConcurrentIO /= 2;
    }

  mpi_printf("\n\nTEST: Completed.\n");
  fflush(stdout);
}

void test_io_bandwidth::write_test_data()
{
  files_concurrent = All.MaxFilesWithConcurrentIO;
  double t0        = Logs.second();
  byte_count       = 0;

  mpi_printf("TEST: Writing test data...\n");
  work_files(0);
  conclude_written_pass("TEST");

  long long bytes = byte_count;
  // byte_count, reset at the start of this pass, is summed over all tasks, so the printed size and
  // rate cover the whole run.
  sumup_longs(1, &bytes, &bytes, Communicator);
  double dt = Logs.timediff(t0, Logs.second());
  double mb = bytes / (1024.0 * 1024.0);
  mpi_printf(
      "TEST: done.  MaxFilesWithConcurrentIO=%6d   load/save took %g sec, total size %g MB, corresponds to effective I/O rate of %g "
      "MB/sec\n",
      All.MaxFilesWithConcurrentIO, dt, mb, dt > 0 ? mb / dt : 0.0);

  // fname still holds this task's own path, set in contents_restart_file.
  if(unlink(fname) != 0)
    RUN_WARNING("TEST: the test file '%s' could not be removed: %s\n", fname, strerror(errno));
  MPI_Barrier(Communicator);
}

void test_io_bandwidth::contents_restart_file(int modus)
{
  int n = snprintf(fname, sizeof(fname), "%s/testdata/%s.%d", All.OutputDir, "testdata", ThisTask);
  if(n < 0 || n >= (int)sizeof(fname))
    FATAL_ERROR("the name of the test file of task %d would be too long\n", ThisTask);

  if(modus == 0)
    {
      // the name is created anew: nothing is written through a link left there
      if(!create_written_file(fname, "TEST: File '%s' cannot be opened.\n"))
        return;
    }
  else if(modus == 1)
    {
      if(!(fd = fopen(fname, "r")))
        FATAL_ERROR("TEST: File '%s' not found.\n%s\n", fname, strerror(errno));
    }
  else
    FATAL_ERROR("unknown modus\n");
  stream_name = fname;

  char *p = static_cast<char *>(mymalloc("p", TEST_BYTES));
  // defined bytes: the rate of writing uninitialised memory says nothing
  // about the file system, and the file must not carry stale memory
  if(modus == 0)
    for(size_t i = 0; i < TEST_BYTES; i++)
      p[i] = static_cast<char>(i * 131 + ThisTask);

  byten(p, TEST_BYTES, modus);
  myfree(p);

  if(modus == 0)
    close_written_file();
  else
    fclose(fd);
  fd          = nullptr;
  stream_name = nullptr;
}
