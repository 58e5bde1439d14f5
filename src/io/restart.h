#ifndef VORTAN_IO_RESTART_H
#define VORTAN_IO_RESTART_H

#include <mpi.h>
#include <cstddef>

#include "data/constants.h"
#include "data/particle_data.h"
#include "io/file_turns.h"

class sim;

// Restart files: one file per task with the memory image of the run object,
// enough for a run on the same number of tasks and the same build to go on
// exactly where the writer stopped. A set is first written under temporary
// names and takes the place of the previous one (which becomes the backup)
// only once every task's file is complete and on the disk; at every moment of
// the exchange a whole set lies under restart.* or under bak-restart.*.
//
// A file is sealed in parts by checksums, each checked as soon as its part is
// read and before any of it is used, and the files of a set must agree on what
// every task holds alike (the set they belong to, the run data, the position
// frame, the totals, the domain's top-level tree).
class restart : public file_turns
{
 public:
  explicit restart(MPI_Comm comm);

  sim *Sim = nullptr;
  // load: the set was written at the end of the timeline, which a larger
  // TimeMax has moved
  bool resumes_finished_run = false;

  void write(sim *Sim_ptr);
  // Run mode 1, after begrun1: the run object from the files, the changeable
  // parameters from the parameter file just read.
  void load(sim *Sim_ptr);
  void do_restart(int modus);
  void readjust_timebase(double TimeMax_old, double TimeMax_new);
  // The changeable parameters take their values from copy, the run data as
  // the parameter file gave it; the others keep what the files held, and a
  // change of one of them is announced.
  void update_changeable_parameters(const char *copy);
  // Collective, once every task's new file is complete: the current set
  // becomes the backup and the new one takes its names.
  void backup_restartfiles(int task);

  // Names of task t's file, its backup, the file being written and the backup
  // being made.
  static void restart_name(char *buf, size_t len, int task);
  static void backup_name(char *buf, size_t len, int task);
  static void partial_name(char *buf, size_t len, int task);
  static void backup_partial_name(char *buf, size_t len, int task);

 protected:
  void contents_restart_file(int modus) override;

 private:
  char fname[MAXLEN_PATH_EXTRA] = "";
  // the pass a file belongs to: the same in every file of a set
  long long set_id = 0;
  // reading: the first record found out of range, reported only once the
  // file's checksums have shown that it is the file as written
  char problem[512] = "";

  // Transfers one variable or a fixed-size array.
  template <typename T>
  void item(T &x, int modus)
  {
    byten(&x, sizeof(T), modus);
  }
  // Transfers n records of an array. On reading n has come from the file
  // and is checked against the capacity first, and every piece of records is
  // handed to check(first, count) while it is still in the cache.
  template <typename T, typename Check>
  void records(T *p, long long n, long long capacity, const char *what, int modus, Check check)
  {
    if(modus == 1)
      check_count(n, 0, capacity, what);
    if(n <= 0 || !fd)
      return;
    if(modus != 1)
      {
        byten(p, sizeof(T) * (size_t)n, modus);
        return;
      }
    const long long per = PIECE / sizeof(T) > 0 ? (long long)(PIECE / sizeof(T)) : 1;
    for(long long i = 0; i < n; i += per)
      {
        long long k = n - i < per ? n - i : per;
        if(i > 0)
          polling(modus);
        byten(p + i, sizeof(T) * (size_t)k, modus);
        check(p + i, k);
      }
  }
  template <typename T>
  void records(T *p, long long n, long long capacity, const char *what, int modus)
  {
    records(p, n, capacity, what, modus, [](const T *, long long) {});
  }
  // Reading: every entry of a[0 .. n-1] lies in [lo, hi], else the file is
  // refused as corrupt.
  void check_indices(const int *a, long long n, int lo, int hi, const char *what);
  void check_particles(const particle_data *p, long long n);
  // Reading: lo <= n <= hi, else the file is refused as corrupt. A count
  // that bounds what is read is checked at once; a value of a record
  // (check_value) while collecting only at the end of the file.
  void check_count(long long n, long long lo, long long hi, const char *what);
  void check_value(long long n, long long lo, long long hi, const char *what);
  bool collecting = false;
  void header(int modus);
  // Ends a part of the file: writes the checksum of the bytes since the last
  // seal, or reads it and refuses the file if the part does not match.
  void seal(int modus, const char *part);
  void check_file_contents();
  void check_set_agrees();
  // Test hook: VORTAN_RESTART_STOP_AT=<point>:<task> makes that task end
  // without any clean-up at the named point of writing a set, as a crash
  // would; the others go on until they wait for it.
  void stop_point(const char *point);
};

#endif
