#ifndef VORTAN_IO_TEST_IO_BANDWIDTH_H
#define VORTAN_IO_TEST_IO_BANDWIDTH_H

#include <mpi.h>

#include "io/file_turns.h"

// Run mode 9: every task writes one file of 10 MiB through the turn scheme of
// the restart files, for NTask, NTask/2, ... (down to 2) files at a time, and
// the rate of each level is printed. The files are removed again.
class test_io_bandwidth : public file_turns
{
 public:
  explicit test_io_bandwidth(MPI_Comm comm) : file_turns(comm) {}

  static constexpr size_t TEST_BYTES = 10485760;

  void measure_io_bandwidth();
  void write_test_data();

 protected:
  void contents_restart_file(int modus) override;

 private:
  char fname[4200] = "";
};

#endif
