// Restart files: writing with backups, reading with checks, resumption with
// changed parameters and a longer timeline.
#include "io/restart.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <gsl/gsl_rng.h>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "logs/logs.h"
#include "main/simulation.h"
#include "mpi_utils/mpi_utils.h"
#include "system/system.h"
#include "time_integration/driftfac.h"

// Leading record of every file. The rest of a file is raw memory, so a file
// is only read back by a build with the same record sizes, on as many tasks.
// The header, and each part of the file after it, is followed by the 64-bit
// checksum of its bytes (the seals); the last one ends the file.
struct restart_file_header
{
  char magic[8];
  int version;
  int ntask, thistask;
  int size_all, size_p, size_sphp, size_topnode, size_rng, size_cpu, timebins;
  long long set_id;
};
static const char RESTART_MAGIC[8] = {'V', 'R', 'T', 'N', 'R', 'S', 'T', '1'};
static const int RESTART_VERSION   = 2;
static_assert(sizeof(restart_file_header) == 56, "the header has no padding: every byte of it is sealed as written");

// Reads the header and its seal from the start of f; false for a file that
// is not a restart file of this layout or whose header is damaged.
static bool read_sealed_header(FILE *f, restart_file_header &h)
{
  uint64_t seal;
  if(fread(&h, sizeof(h), 1, f) != 1 || fread(&seal, sizeof(seal), 1, f) != 1)
    return false;
  return memcmp(h.magic, RESTART_MAGIC, sizeof(h.magic)) == 0 && h.version == RESTART_VERSION &&
         seal == stream_checksum::of(&h, sizeof(h));
}

restart::restart(MPI_Comm comm) : file_turns(comm)
{
  group_line[0] = "RESTART: Writing restart files group #%d out of %d...\n";
  group_line[1] = "RESTART: Loading restart files group #%d out of %d...\n";
}

static void build_name(char *buf, size_t len, const char *fmt, int task)
{
  int n = snprintf(buf, len, fmt, All.OutputDir, "restart", task);
  if(n < 0 || (size_t)n >= len)
    FATAL_ERROR("the name of the restart file of task %d would be longer than %d characters\n", task, (int)len - 1);
}

void restart::restart_name(char *buf, size_t len, int task) { build_name(buf, len, "%s/restartfiles/%s.%d", task); }
void restart::backup_name(char *buf, size_t len, int task) { build_name(buf, len, "%s/restartfiles/bak-%s.%d", task); }
void restart::partial_name(char *buf, size_t len, int task) { build_name(buf, len, "%s/restartfiles/%s.%d.partial", task); }
void restart::backup_partial_name(char *buf, size_t len, int task)
{
  build_name(buf, len, "%s/restartfiles/bak-%s.%d.partial", task);
}

void restart::stop_point(const char *point)
{
  const char *hook = getenv("VORTAN_RESTART_STOP_AT");
  if(!hook)
    return;
  size_t n = strlen(point);
  if(strncmp(hook, point, n) == 0 && hook[n] == ':' && atoi(hook + n + 1) == ThisTask)
    {
      printf("RESTART: test hook: task %d stops at '%s'\n", ThisTask, point);
      fflush(stdout);
      // the others run on as far as they can without this task
      sleep(1);
      _exit(3);
    }
}

// Makes the directory's entries (the renamings of a set) durable.
static void sync_directory(const char *dir)
{
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if(fd < 0)
    return;
  fsync(fd);
  close(fd);
}

void restart::write(sim *Sim_ptr)
{
  Sim = Sim_ptr;
  do_restart(0);
}

void restart::do_restart(int modus)
{
  if(modus != 0 && modus != 1)
    FATAL_ERROR("unknown modus\n");

  Logs.timer_start(CPU_RESTART);
  double t0  = Logs.second();
  byte_count = 0;

  mpi_printf(modus == 1 ? "RESTART: Loading restart files...\n" : "RESTART: Writing restart files.\n");

  if(modus == 0 && ThisTask == 0)
    {
      char dir[MAXLEN_PATH_EXTRA];
      snprintf(dir, sizeof(dir), "%s/restartfiles", All.OutputDir);
      struct stat st;
      if(mkdir(dir, 02755) != 0 && errno != EEXIST)
        FATAL_ERROR("RESTART: cannot create the directory '%s': %s\n", dir, strerror(errno));
      if(stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        FATAL_ERROR("RESTART: '%s' is not a directory; restart files cannot be written there\n", dir);
    }

  MPI_Barrier(Communicator);

  if(All.MaxFilesWithConcurrentIO > NTask)
    {
      mpi_printf("NOTICE: MaxFilesWithConcurrentIO has been reduced to the number of processors\n");
      All.MaxFilesWithConcurrentIO = NTask;
    }
  if(All.MaxFilesWithConcurrentIO < 1)
    {
      mpi_printf("NOTICE: MaxFilesWithConcurrentIO has been set to be equal to the number of processors\n");
      All.MaxFilesWithConcurrentIO = NTask;
    }
  files_concurrent = All.MaxFilesWithConcurrentIO;
  files_groups     = NTask / files_concurrent + (NTask % files_concurrent ? 1 : 0);

  if(modus == 0)
    {
      // tells the files of this pass from those of any other
      set_id = (long long)(stream_checksum::of(&All.Ti_Current, sizeof(All.Ti_Current)) ^ (uint64_t)getpid() << 20 ^
                           (uint64_t)(Logs.second() * 1e6));
      MPI_Bcast(&set_id, 1, MPI_LONG_LONG, 0, Communicator);

      work_files(0);
      // every file is complete and on the disk before any old one is
      // touched; a failure anywhere takes all new files back
      conclude_written_pass("RESTART");
      mpi_printf("RESTART: Backing up restart files...\n");
      backup_restartfiles(ThisTask);
    }
  else
    {
      Sim->NgbTree.restore_begin(&Sim->Sp, &Sim->Domain);
      work_files(1);
      check_set_agrees();
      char set[MAXLEN_PATH_EXTRA];
      snprintf(set, sizeof(set), "%s/restartfiles/restart.*", All.OutputDir);
      Sim->NgbTree.restore_end(set);
    }

  long long bytes = byte_count;
  sumup_longs(1, &bytes, &bytes, Communicator);
  double dt = Logs.timediff(t0, Logs.second());
  double mb = bytes / (1024.0 * 1024.0);
  mpi_printf("RESTART: done. load/save took %g sec, total size %g MB, corresponds to effective I/O rate of %g MB/sec\n", dt, mb,
             dt > 0 ? mb / dt : 0.0);

  Logs.timer_stop(CPU_RESTART);
}

void restart::backup_restartfiles(int task)
{
  char name[MAXLEN_PATH_EXTRA], bak[MAXLEN_PATH_EXTRA], partial[MAXLEN_PATH_EXTRA], bak_partial[MAXLEN_PATH_EXTRA];
  char dir[MAXLEN_PATH_EXTRA];
  restart_name(name, sizeof(name), task);
  backup_name(bak, sizeof(bak), task);
  partial_name(partial, sizeof(partial), task);
  backup_partial_name(bak_partial, sizeof(bak_partial), task);
  snprintf(dir, sizeof(dir), "%s/restartfiles", All.OutputDir);

  // The current set stays under its names while its backup is made as a
  // second name of every file, and the backups replace the older ones only
  // once all exist: until then restart.* is whole; from then on bak-restart.*
  // is, while the new files take the names restart.*.
  stop_point("before-backup");
  struct stat st;
  int exists = lstat(name, &st) == 0;
  int linked = 0;
  if(exists)
    {
      if(unlink(bak_partial) != 0 && errno != ENOENT)
        FATAL_ERROR("RESTART: cannot remove '%s': %s\n", bak_partial, strerror(errno));
      if(link(name, bak_partial) == 0)
        linked = 1;
      else if(errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK && errno != EXDEV)
        FATAL_ERROR("RESTART: cannot make the backup '%s' of '%s': %s\n", bak_partial, name, strerror(errno));
    }
  int counts[2] = {exists, exists && !linked};
  MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, Communicator);
  const int sum = counts[0];

  if(counts[1] == 0)
    {
      if(linked && rename(bak_partial, bak) != 0)
        FATAL_ERROR("RESTART: cannot rename '%s' to '%s': %s\n", bak_partial, bak, strerror(errno));
    }
  else
    {
      // a file system without hard links: the set moves to the backup names
      // file by file, and until all have moved the new set under *.partial
      // is the whole one
      if(linked)
        unlink(bak_partial);
      mpi_printf(
          "RESTART: NOTICE: the file system takes no second names; while the set is renamed, the new files "
          "'%s/restartfiles/restart.*.partial' are the complete set\n",
          All.OutputDir);
      if(exists && rename(name, bak) != 0)
        FATAL_ERROR("RESTART: cannot rename '%s' to '%s': %s\n", name, bak, strerror(errno));
    }
  MPI_Barrier(Communicator);
  if(ThisTask == 0)
    sync_directory(dir);
  MPI_Barrier(Communicator);

  if(sum == NTask)
    mpi_printf("RESTART: done renaming pre-existing restart files to bak files.\n");
  else if(sum > 0)
    mpi_printf("RESTART: some (%d) restart files were renamed to bak, but some (%d) weren't - something is very possibly wrong!", sum,
               NTask - sum);
  else
    mpi_printf("RESTART: no pre-existing restart files for renaming were found.\n");

  stop_point("before-publish");
  if(rename(partial, name) != 0)
    FATAL_ERROR("RESTART: the new restart file '%s' could not be renamed to '%s': %s\n", partial, name, strerror(errno));
  stop_point("after-publish");
  MPI_Barrier(Communicator);
  if(ThisTask == 0)
    sync_directory(dir);
}

void restart::check_count(long long n, long long lo, long long hi, const char *what)
{
  if(n < lo || n > hi)
    FATAL_ERROR("RESTART: Restart file '%s' is corrupt: %s is %lld, outside [%lld, %lld]\n", fname, what, n, lo, hi);
}

void restart::check_value(long long n, long long lo, long long hi, const char *what)
{
  if(n >= lo && n <= hi)
    return;
  if(!collecting)
    FATAL_ERROR("RESTART: Restart file '%s' is corrupt: %s is %lld, outside [%lld, %lld]\n", fname, what, n, lo, hi);
  if(!problem[0])
    snprintf(problem, sizeof(problem), "%s is %lld, outside [%lld, %lld]", what, n, lo, hi);
}

void restart::seal(int modus, const char *part)
{
  uint64_t sum = checksum.value();
  checksum.reset();
  summing = false;
  if(modus == 0)
    byten(&sum, sizeof(sum), modus);
  else
    {
      uint64_t stored;
      byten(&stored, sizeof(stored), modus);
      if(stored != sum)
        FATAL_ERROR(
            "RESTART: Restart file '%s' is damaged: the checksum of %s does not match (stored %016llx, computed %016llx); the file "
            "is not as it was written\n",
            fname, part, (unsigned long long)stored, (unsigned long long)sum);
    }
  summing = true;
}

void restart::header(int modus)
{
  restart_file_header h = {};
  memcpy(h.magic, RESTART_MAGIC, sizeof(h.magic));
  h.version      = RESTART_VERSION;
  h.ntask        = NTask;
  h.thistask     = ThisTask;
  h.size_all     = (int)All.get_data_size();
  h.size_p       = (int)sizeof(particle_data);
  h.size_sphp    = (int)sizeof(sph_particle_data);
  h.size_topnode = (int)sizeof(domain<simparticles>::topnode_data);
  h.size_rng     = (int)gsl_rng_size(random_generator);
  h.size_cpu     = (int)sizeof(Logs.CPU_Step);
  h.timebins     = TIMEBINS;
  h.set_id       = set_id;

  checksum.reset();
  summing = true;
  if(modus == 0)
    {
      item(h, modus);
      seal(modus, "the header");
      return;
    }

  restart_file_header f;
  item(f, modus);
  if(memcmp(f.magic, h.magic, sizeof(h.magic)) != 0 || f.version != h.version)
    FATAL_ERROR("RESTART: '%s' is not a restart file of this code (or of this version of its layout), or its header is damaged\n",
                fname);
  seal(modus, "the header");
  if(f.ntask != NTask)
    FATAL_ERROR(
        "RESTART: the restart file '%s' was written by a run on %d tasks, but this run has %d tasks: restart files can only be "
        "read by as many tasks as wrote them\n",
        fname, f.ntask, NTask);
  if(f.thistask != ThisTask)
    FATAL_ERROR("RESTART: the restart file '%s' is corrupt: it holds the state of task %d\n", fname, f.thistask);
  if(f.size_all != h.size_all || f.size_p != h.size_p || f.size_sphp != h.size_sphp || f.size_topnode != h.size_topnode ||
     f.size_rng != h.size_rng || f.size_cpu != h.size_cpu || f.timebins != h.timebins)
    FATAL_ERROR(
        "RESTART: the restart file '%s' was written by a build with other record sizes (run data %d, particle %d, gas %d, top node "
        "%d, generator %d, timers %d bytes, %d time bins; this build: %d, %d, %d, %d, %d, %d, %d)\n",
        fname, f.size_all, f.size_p, f.size_sphp, f.size_topnode, f.size_rng, f.size_cpu, f.timebins, h.size_all, h.size_p,
        h.size_sphp, h.size_topnode, h.size_rng, h.size_cpu, h.timebins);
  set_id = f.set_id;
}

// The items of a file, in order. A field that the run object gains is one
// more line here (item for a fixed-size variable, records for an array whose
// count comes earlier in the file).
void restart::contents_restart_file(int modus)
{
  if(modus == 0)
    {
      partial_name(fname, sizeof(fname), ThisTask);
      // the name is created anew: nothing is written through a link left there
      if(!create_written_file(fname, "RESTART: Restart file '%s' cannot be opened.\n"))
        return;
    }
  else if(modus == 1)
    {
      restart_name(fname, sizeof(fname), ThisTask);
      if(!(fd = fopen(fname, "r")))
        {
          char partial[MAXLEN_PATH_EXTRA];
          partial_name(partial, sizeof(partial), ThisTask);
          struct stat st;
          FATAL_ERROR("RESTART: Restart file '%s' not found.\n%s\n%s", fname, strerror(errno),
                      stat(partial, &st) == 0 ? "The run stopped while it replaced its restart files: see README, \"Stopping and "
                                                "resuming a run\", for the set to resume from.\n"
                                              : "");
        }
      problem[0] = 0;
    }
  else
    FATAL_ERROR("unknown modus\n");
  stream_name = fname;

  simparticles &Sp = Sim->Sp;
  auto &Domain     = Sim->Domain;

  header(modus);

  byten(All.get_data_ptr(), All.get_data_size(), modus);
  item(Sp.FacIntToCoord, modus);
  item(Sp.FacCoordToInt, modus);
  item(Sp.RegionLen, modus);
  item(Sp.RegionCorner, modus);
  item(Sp.RegionCenter, modus);
  item(Sp.MaxPart, modus);
  item(Sp.MaxPartSph, modus);
  item(Sp.TotNumPart, modus);
  item(Sp.TotNumGas, modus);
  seal(modus, "the run data, the position frame and the particle totals");

  // region offset up to which blocks had reached before the particle storage
  const size_t fresh = Mem.fresh_offset();
  if(modus == 1)
    {
      check_count(Sp.MaxPart, 1, 0x7fffffff, "MaxPart");
      check_count(Sp.MaxPartSph, 0, Sp.MaxPart, "MaxPartSph");
      check_count(Sp.TotNumGas, 0, Sp.TotNumPart, "TotNumGas");
      // the records read are written in full; only the rest is cleared below
      Sp.allocate_memory_cleared_from(Sp.MaxPart, Sp.MaxPartSph);
    }

  // Up to the next seal the counts only bound what is read into storage
  // already there; what the records say is checked as they pass, but a record
  // out of range is reported only once the checksums have shown that the file
  // is as written.
  collecting = modus == 1;

  item(Sp.NumPart, modus);
  records(Sp.P, Sp.NumPart, Sp.MaxPart, "NumPart", modus, [this](const particle_data *p, long long n) { check_particles(p, n); });
  item(Sp.NumGas, modus);
  records(Sp.SphP, Sp.NumGas, std::min(Sp.MaxPartSph, Sp.NumPart), "NumGas", modus);
  if(modus == 1)
    {
      Mem.clear_bytes(Sp.P + Sp.NumPart, (size_t)(Sp.MaxPart - Sp.NumPart) * sizeof(particle_data), fresh);
      Mem.clear_bytes(Sp.SphP + Sp.NumGas, (size_t)(Sp.MaxPartSph - Sp.NumGas) * sizeof(sph_particle_data), fresh);
    }

  byten(gsl_rng_state(random_generator), gsl_rng_size(random_generator), modus);

  item(Logs.CPU_Step, modus);
  item(Logs.CPU_Step_Stored, modus);
  item(Logs.CPU_Sum, modus);

  item(Sp.TimeBinSynchronized, modus);
  TimeBinData *lists[2] = {&Sp.TimeBinsHydro, &Sp.TimeBinsGravity};
  const int members[2]  = {Sp.NumGas, Sp.NumPart};
  for(TimeBinData *tb : lists)
    item(tb->NActiveParticles, modus);
  for(TimeBinData *tb : lists)
    item(tb->GlobalNActiveParticles, modus);
  for(int l = 0; l < 2; l++)
    records(lists[l]->ActiveParticleList, lists[l]->NActiveParticles, *lists[l]->MaxPart, "NActiveParticles", modus,
            [&](const int *a, long long n) { check_indices(a, n, -1, members[l] - 1, "an entry of the active list"); });
  for(int l = 0; l < 2; l++)
    records(lists[l]->NextInTimeBin, members[l], *lists[l]->MaxPart, "the length of NextInTimeBin", modus,
            [&](const int *a, long long n) { check_indices(a, n, -1, members[l] - 1, "a time-bin list link"); });
  for(int l = 0; l < 2; l++)
    records(lists[l]->PrevInTimeBin, members[l], *lists[l]->MaxPart, "the length of PrevInTimeBin", modus,
            [&](const int *a, long long n) { check_indices(a, n, -1, members[l] - 1, "a time-bin list link"); });
  for(TimeBinData *tb : lists)
    item(tb->TimeBinCount, modus);
  for(TimeBinData *tb : lists)
    item(tb->FirstInTimeBin, modus);
  for(TimeBinData *tb : lists)
    item(tb->LastInTimeBin, modus);
  item(Sp.TimeBinSfr, modus);

  item(Domain.NTopleaves, modus);
  item(Domain.NTopnodes, modus);
  seal(modus, "the particles, their time-bin lists and the sizes of the domain");
  collecting = false;

  if(modus == 1)
    {
      check_count(Domain.NTopnodes, 1, 0x7fffffff, "NTopnodes");
      check_count(Domain.NTopleaves, 1, Domain.NTopnodes, "NTopleaves");
      Domain.domain_allocate(Domain.NTopnodes);
    }
  records(Domain.TopNodes, Domain.NTopnodes, Domain.MaxTopNodes, "NTopnodes", modus);
  records(Domain.TaskOfLeaf, Domain.NTopleaves, Domain.MaxTopNodes, "NTopleaves", modus);
  records(Domain.ListOfTopleaves, Domain.NTopleaves, Domain.MaxTopNodes, "NTopleaves", modus);
  records(Domain.FirstTopleafOfTask, NTask, NTask, "NTask", modus);
  records(Domain.NumTopleafOfTask, NTask, NTask, "NTask", modus);
  seal(modus, "the domain's top-level tree");

  Sim->NgbTree.restart_items(
      modus, [&](auto &x) { item(x, modus); },
      [&](auto *p, long long n, long long capacity, const char *what) { records(p, n, capacity, what, modus); },
      [&](long long v, long long lo, long long hi, const char *what) { check_count(v, lo, hi, what); });
  seal(modus, "the neighbour tree");
  summing = false;

  if(modus == 0)
    {
      close_written_file();
      stop_point("written");
    }
  else
    {
      if(fgetc(fd) != EOF)
        FATAL_ERROR("RESTART: Restart file '%s' is corrupt: it goes on after its last item\n", fname);
      fclose(fd);
      fd = nullptr;
      if(problem[0])
        FATAL_ERROR("RESTART: Restart file '%s' is corrupt: %s\n", fname, problem);
      check_file_contents();
    }
  stream_name = nullptr;
}

// One unsigned comparison per entry: the scans run over every particle.
void restart::check_indices(const int *a, long long n, int lo, int hi, const char *what)
{
  const unsigned span = (unsigned)hi - (unsigned)lo;
  unsigned bad        = 0;
  for(long long i = 0; i < n; i++)
    bad |= (unsigned)a[i] - (unsigned)lo > span;
  if(bad)
    for(long long i = 0; i < n; i++)
      check_value(a[i], lo, hi, what);
}

void restart::check_particles(const particle_data *p, long long n)
{
  unsigned bad = 0;
  for(long long i = 0; i < n; i++)
    {
      bad |= (unsigned)p[i].getType() >= NTYPES;
      bad |= (unsigned)p[i].TimeBinGrav >= TIMEBINS;
      bad |= p[i].getType() == 0 && (unsigned)p[i].TimeBinHydro >= TIMEBINS;
    }
  if(bad)
    for(long long i = 0; i < n; i++)
      {
        check_value(p[i].getType(), 0, NTYPES - 1, "a particle type");
        check_value(p[i].TimeBinGrav, 0, TIMEBINS - 1, "a gravity time bin");
        if(p[i].getType() == 0)
          check_value(p[i].TimeBinHydro, 0, TIMEBINS - 1, "a hydro time bin");
      }
}

// The small tables of the file; the arrays over the particles are checked as
// they are read.
void restart::check_file_contents()
{
  simparticles &Sp = Sim->Sp;
  auto &Domain     = Sim->Domain;

  TimeBinData *lists[2] = {&Sp.TimeBinsHydro, &Sp.TimeBinsGravity};
  const int members[2]  = {Sp.NumGas, Sp.NumPart};
  for(int l = 0; l < 2; l++)
    {
      TimeBinData &tb = *lists[l];
      long long total = 0;
      check_indices(tb.TimeBinCount, TIMEBINS, 0, members[l], "a time-bin count");
      check_indices(tb.FirstInTimeBin, TIMEBINS, -1, members[l] - 1, "the head of a time-bin list");
      check_indices(tb.LastInTimeBin, TIMEBINS, -1, members[l] - 1, "the tail of a time-bin list");
      for(int b = 0; b < TIMEBINS; b++)
        total += tb.TimeBinCount[b];
      check_count(total, 0, members[l], "the sum of the time-bin counts");
    }

  for(int n = 0; n < Domain.NTopnodes; n++)
    {
      const auto &t = Domain.TopNodes[n];
      if(t.Daughter >= 0)
        check_count(t.Daughter, 1, Domain.NTopnodes - 8, "the first child of a top-level node");
      else
        check_count(t.Leaf, 0, Domain.NTopleaves - 1, "the leaf of a top-level node");
    }
  check_indices(Domain.TaskOfLeaf, Domain.NTopleaves, 0, NTask - 1, "the task of a top-level leaf");
  check_indices(Domain.ListOfTopleaves, Domain.NTopleaves, 0, Domain.NTopleaves - 1, "an entry of the list of top-level leaves");
  for(int t = 0; t < NTask; t++)
    {
      check_count(Domain.FirstTopleafOfTask[t], 0, Domain.NTopleaves, "the first leaf of a task");
      check_count(Domain.NumTopleafOfTask[t], 0, Domain.NTopleaves - Domain.FirstTopleafOfTask[t], "the leaf count of a task");
    }
}

// Names the field of the run data at byte off: a parameter by its tag, a
// few fields of the run's state by name, anything else by its place.
static void name_of_run_data_field(size_t off, char *buf, size_t len)
{
  const char *base = static_cast<const char *>(All.get_data_ptr());
  for(int i = 0; i < All.NParameters; i++)
    {
      size_t at   = static_cast<const char *>(All.ParametersValue[i]) - base;
      size_t size = All.ParametersType[i] == PARAM_STRING ? All.ParametersSize[i]
                    : All.ParametersType[i] == PARAM_INT  ? sizeof(int)
                                                          : sizeof(double);
      if(off >= at && off < at + size)
        {
          snprintf(buf, len, "the parameter %s", All.ParametersTag[i]);
          return;
        }
    }
  static const struct
  {
    const char *name;
    size_t at, size;
  } fields[] = {
      {"Time", offsetof(global_data_run, Time), sizeof(double)},
      {"Ti_Current", offsetof(global_data_run, Ti_Current), sizeof(integertime)},
      {"Timebase_interval", offsetof(global_data_run, Timebase_interval), sizeof(double)},
      {"NumCurrentTiStep", offsetof(global_data_run, NumCurrentTiStep), sizeof(int)},
      {"Ti_begstep", offsetof(global_data_run, Ti_begstep), sizeof(All.Ti_begstep)},
      {"MassTable", offsetof(global_data_run, MassTable), sizeof(All.MassTable)},
      {"MaxID", offsetof(global_data_run, MaxID), sizeof(MyIDType)},
  };
  for(const auto &f : fields)
    if(off >= f.at && off < f.at + f.size)
      {
        snprintf(buf, len, "%s", f.name);
        return;
      }
  snprintf(buf, len, "byte %zu of the record", off);
}

// The files of a set must agree with each other on what every task holds
// alike; collective. The lowest task that finds a difference reports it.
void restart::check_set_agrees()
{
  simparticles &Sp = Sim->Sp;
  auto &Domain     = Sim->Domain;

  char first_file[MAXLEN_PATH_EXTRA], set[MAXLEN_PATH_EXTRA];
  restart_name(first_file, sizeof(first_file), 0);
  snprintf(set, sizeof(set), "%s/restartfiles/restart.*", All.OutputDir);
  char finding[3 * MAXLEN_PATH_EXTRA] = "";
  auto differ = [&](const char *what) {
    if(!finding[0])
      snprintf(finding, sizeof(finding),
               "The restart file on task=%d is not consistent with the one on task=0\nRESTART: '%s' and '%s' differ in %s: the "
               "files of a set hold it alike, so they are damaged or not of one set\n",
               ThisTask, fname, first_file, what);
  };

  struct
  {
    long long set_id;
    double time;
  } mine = {set_id, All.Time}, first = mine;
  MPI_Bcast(&first, sizeof(first), MPI_BYTE, 0, Communicator);
  if(first.set_id != mine.set_id)
    snprintf(finding, sizeof(finding),
             "The restart file on task=%d is not consistent with the one on task=0\nRESTART: '%s' (written at Time=%g) and '%s' "
             "(written at Time=%g) are not files of the same set\n",
             ThisTask, fname, mine.time, first_file, first.time);

  // the run data, but for the one field that only task 0 keeps
  const size_t size = All.get_data_size();
  char *ref         = static_cast<char *>(malloc(2 * size));
  if(!ref)
    FATAL_ERROR("RESTART: no memory for a copy of the run data (%zu bytes)\n", 2 * size);
  char *own = ref + size;
  memcpy(ref, All.get_data_ptr(), size);
  memcpy(own, All.get_data_ptr(), size);
  MPI_Bcast(ref, size, MPI_BYTE, 0, Communicator);
  const size_t local_only = offsetof(global_data_run, TimeLastRestartFile);
  memcpy(own + local_only, ref + local_only, sizeof(double));
  for(size_t off = 0; off < size; off++)
    if(own[off] != ref[off])
      {
        char field[200], what[300];
        name_of_run_data_field(off, field, sizeof(field));
        snprintf(what, sizeof(what), "the run data (%s)", field);
        differ(what);
        break;
      }
  free(ref);

  double frame[9] = {Sp.FacIntToCoord, Sp.FacCoordToInt, Sp.RegionLen};
  for(int k = 0; k < 3; k++)
    frame[3 + k] = Sp.RegionCorner[k], frame[6 + k] = Sp.RegionCenter[k];
  double frame0[9];
  memcpy(frame0, frame, sizeof(frame));
  MPI_Bcast(frame0, 9, MPI_DOUBLE, 0, Communicator);
  if(memcmp(frame, frame0, sizeof(frame)) != 0)
    differ("the integer-position frame");

  struct
  {
    long long totpart, totgas, glob_hydro, glob_grav;
    int ntopnodes, ntopleaves;
    int synchronized[TIMEBINS];
  } tot, tot0;
  memset(&tot, 0, sizeof(tot));  // the padding is compared too
  tot.totpart    = Sp.TotNumPart;
  tot.totgas     = Sp.TotNumGas;
  tot.glob_hydro = Sp.TimeBinsHydro.GlobalNActiveParticles;
  tot.glob_grav  = Sp.TimeBinsGravity.GlobalNActiveParticles;
  tot.ntopnodes  = Domain.NTopnodes;
  tot.ntopleaves = Domain.NTopleaves;
  memcpy(tot.synchronized, Sp.TimeBinSynchronized, sizeof(tot.synchronized));
  tot0 = tot;
  MPI_Bcast(&tot0, sizeof(tot0), MPI_BYTE, 0, Communicator);
  if(memcmp(&tot, &tot0, sizeof(tot)) != 0)
    differ("the run totals (particle counts, active counts, synchronised bins, size of the top-level tree)");

  // a node's Leaf holds something only at a leaf
  stream_checksum top;
  for(int n = 0; n < Domain.NTopnodes; n++)
    {
      const auto &t = Domain.TopNodes[n];
      int node[2]   = {t.Daughter, t.Daughter < 0 ? t.Leaf : -1};
      top.add(node, sizeof(node));
    }
  top.add(Domain.TaskOfLeaf, sizeof(int) * Domain.NTopleaves);
  top.add(Domain.ListOfTopleaves, sizeof(int) * Domain.NTopleaves);
  top.add(Domain.FirstTopleafOfTask, sizeof(int) * NTask);
  top.add(Domain.NumTopleafOfTask, sizeof(int) * NTask);
  unsigned long long tree = top.value(), tree0 = tree;
  MPI_Bcast(&tree0, 1, MPI_UNSIGNED_LONG_LONG, 0, Communicator);
  if(tree != tree0)
    differ("the domain's top-level tree");

  int reporter = finding[0] ? ThisTask : NTask;
  MPI_Allreduce(MPI_IN_PLACE, &reporter, 1, MPI_INT, MPI_MIN, Communicator);

  // gas turned into stars leaves the gas block only at the next
  // decomposition, so gas is counted by type
  long long gas = 0;
  for(int i = 0; i < Sp.NumGas; i++)
    gas += Sp.P[i].getType() == 0;
  long long local[3] = {Sp.NumPart, gas, Domain.NumTopleafOfTask[ThisTask]};
  long long sum[3];
  MPI_Allreduce(local, sum, 3, MPI_LONG_LONG, MPI_SUM, Communicator);
  const long long want[3] = {Sp.TotNumPart, Sp.TotNumGas, Domain.NTopleaves};
  const char *what[3]     = {"particles", "gas particles", "top-level leaves"};
  // the same on every task once the files agree: task 0 reports
  for(int k = 0; k < 3; k++)
    if(sum[k] != want[k] && reporter == NTask)
      {
        snprintf(finding, sizeof(finding),
                 "RESTART: the restart files %s are corrupt: they hold %lld %s in all, but the run totals say %lld\n", set, sum[k],
                 what[k], want[k]);
        reporter = 0;
      }
  if(reporter == NTask)
    return;
  if(reporter == ThisTask)
    FATAL_ERROR("%s", finding);
  // the reporting task ends the run
  MPI_Barrier(Communicator);
  FATAL_ERROR("RESTART: the restart files %s do not agree (see the report of task %d)\n", set, reporter);
}

void restart::load(sim *Sim_ptr)
{
  Sim = Sim_ptr;

  // the values of the parameter file and output list just read
  char *copy = static_cast<char *>(malloc(All.get_data_size()));
  if(!copy)
    FATAL_ERROR("RESTART: no memory for a copy of the run data (%zu bytes)\n", All.get_data_size());
  memcpy(copy, All.get_data_ptr(), All.get_data_size());
  const global_data_run &C = *reinterpret_cast<const global_data_run *>(copy);

  // a set from another number of tasks is told apart before any task reads
  // (a missing file would otherwise be all that shows)
  if(ThisTask == 0)
    {
      restart_name(fname, sizeof(fname), 0);
      if(FILE *f = fopen(fname, "r"))
        {
          restart_file_header h;
          if(read_sealed_header(f, h) && h.ntask != NTask)
            FATAL_ERROR(
                "RESTART: the restart files '%s/restartfiles/restart.*' were written by a run on %d tasks, but this run has %d "
                "tasks: restart files can only be read by as many tasks as wrote them\n",
                All.OutputDir, h.ntask, NTask);
          fclose(f);
        }
    }

  do_restart(1);

  // not a parameter, but what this start is
  All.RestartFlag = C.RestartFlag;

  update_changeable_parameters(copy);
  resumes_finished_run = All.Ti_Current >= Sim->end_of_run_tick();

  All.OutputListLength = C.OutputListLength;
  memcpy(All.OutputListTimes, C.OutputListTimes, sizeof(All.OutputListTimes));
  memcpy(All.OutputListFlag, C.OutputListFlag, sizeof(All.OutputListFlag));

  if(All.TimeMax != C.TimeMax)
    readjust_timebase(All.TimeMax, C.TimeMax);

  free(copy);
}

// A parameter's two values as text, with as many digits as tell them apart.
static void two_values(const char *fmt_short, const char *fmt_full, double a, double b, char *ta, char *tb, size_t len)
{
  snprintf(ta, len, fmt_short, a);
  snprintf(tb, len, fmt_short, b);
  if(strcmp(ta, tb) == 0)
    {
      snprintf(ta, len, fmt_full, a);
      snprintf(tb, len, fmt_full, b);
    }
}

void restart::update_changeable_parameters(const char *copy)
{
  char *base        = static_cast<char *>(All.get_data_ptr());
  const size_t size = All.get_data_size();

  for(int i = 0; i < All.NParameters; i++)
    {
      size_t len;
      switch(All.ParametersType[i])
        {
          case PARAM_DOUBLE:
            len = sizeof(double);
            break;
          case PARAM_INT:
            len = sizeof(int);
            break;
          case PARAM_STRING:
            len = All.ParametersSize[i];
            break;
          default:
            FATAL_ERROR("parameter '%s' has the unknown type %d\n", All.ParametersTag[i], All.ParametersType[i]);
        }

      // the whole value must lie inside the record
      long long off = static_cast<char *>(All.ParametersValue[i]) - base;
      if(off < 0 || len == 0 || (unsigned long long)off + len > size)
        FATAL_ERROR("Invalid parameter pointer: '%s'  i=%d off=%lld\n", All.ParametersTag[i], i, off);

      char *now       = base + off;
      const char *was = copy + off;
      const bool changeable = All.ParametersChangeable[i];
      // TimeMax is fixed, but a larger one extends the run (readjust_timebase)
      if(!changeable && strcmp(All.ParametersTag[i], "TimeMax") == 0)
        continue;

      // A value read with the run state (now) gives way to the one kept from
      // the parameter file (was), said aloud when they differ; a fixed one
      // stays, and the user who changed it is told so.
      char a[MAXLEN_PATH + 64], b[MAXLEN_PATH + 64];
      bool differs = false;
      switch(All.ParametersType[i])
        {
          case PARAM_DOUBLE:
            {
              double x, y;
              memcpy(&x, now, sizeof x);
              memcpy(&y, was, sizeof y);
              differs = x != y;
              two_values("%g", "%.17g", x, y, a, b, sizeof(a));
              break;
            }
          case PARAM_INT:
            {
              int x, y;
              memcpy(&x, now, sizeof x);
              memcpy(&y, was, sizeof y);
              differs = x != y;
              snprintf(a, sizeof(a), "%d", x);
              snprintf(b, sizeof(b), "%d", y);
              break;
            }
          case PARAM_STRING:
            // both values are terminated within the field, whatever the file held
            now[len - 1] = 0;
            differs = strcmp(now, was) != 0;
            snprintf(a, sizeof(a), "'%.*s'", (int)MAXLEN_PATH, now);
            snprintf(b, sizeof(b), "'%.*s'", (int)MAXLEN_PATH, was);
            break;
        }
      if(!differs)
        continue;
      if(!changeable)
        {
          mpi_printf("RESTART: %s is fixed for a run; the value of the restart files is kept: %s (the parameter file has %s)\n",
                     All.ParametersTag[i], a, b);
          continue;
        }
      mpi_printf("RESTART: %s modified from %s to %s while restarting at Time=%g\n", All.ParametersTag[i], a, b, All.Time);
      memcpy(now, was, len);
      if(All.ParametersType[i] == PARAM_STRING)
        now[len - 1] = 0;
    }
}

void restart::readjust_timebase(double TimeMax_old, double TimeMax_new)
{
  simparticles &Sp = Sim->Sp;

  mpi_printf("\nRESTART: All.TimeMax has been changed in the parameterfile from %g to %g. Need to adjust integer timeline.\n",
             TimeMax_old, TimeMax_new);

  if(TimeMax_old > TimeMax_new)
    FATAL_ERROR("\nIt is not allowed to reduce All.TimeMax\n");

  long long ti_end;
  if(All.ComovingIntegrationOn)
    ti_end = (long long)(log(TimeMax_new / All.TimeBegin) / All.Timebase_interval);
  else
    ti_end = (long long)((TimeMax_new - All.TimeBegin) / All.Timebase_interval);

  while(ti_end > TIMEBASE)
    {
      // a tick twice as long: every integer time halves and every step keeps
      // its length in time by moving one bin down
      All.Timebase_interval *= 2.0;
      ti_end /= 2;
      All.Ti_Current /= 2;
      All.Ti_lastoutput /= 2;

      for(int i = 0; i < Sp.NumPart; i++)
        {
          Sp.P[i].set_Ti_Current(Sp.P[i].get_Ti_Current() / 2);
          if(Sp.P[i].TimeBinGrav > 0)
            {
              Sp.P[i].TimeBinGrav--;
              if(Sp.P[i].TimeBinGrav <= 0)
                FATAL_ERROR("Error in readjust_timebase(). Minimum Timebin for particle %d reached.\n", i);
            }
          if(Sp.P[i].getType() == 0 && Sp.P[i].TimeBinHydro != 0)
            {
              Sp.P[i].TimeBinHydro--;
              if(Sp.P[i].TimeBinHydro == 0)
                FATAL_ERROR("Error in readjust_timebase(). Minimum Timebin (hydro) for sph particle %d reached.\n", i);
            }
        }

      // the per-bin records follow their particles one bin down
      for(int b = 1; b < TIMEBINS - 1; b++)
        {
          All.Ti_begstep[b]          = All.Ti_begstep[b + 1] / 2;
          Sp.TimeBinSynchronized[b]  = Sp.TimeBinSynchronized[b + 1];
        }
      const integertime top                = static_cast<integertime>(1) << (TIMEBINS - 1);
      All.Ti_begstep[TIMEBINS - 1]         = All.Ti_Current / top * top;
      Sp.TimeBinSynchronized[TIMEBINS - 1] = All.Ti_Current % top == 0;
      All.Ti_begstep[0]                    = All.Ti_Current;

      Sim->NgbTree.halve_node_times();

      int *bins[] = {&All.LowestActiveTimeBin,       &All.HighestActiveTimeBin,       &All.LowestOccupiedTimeBin,
                     &All.HighestOccupiedTimeBin,    &All.LowestOccupiedGravTimeBin, &All.HighestOccupiedGravTimeBin,
                     &All.SmallestTimeBinWithDomainDecomposition};
      for(int *b : bins)
        if(*b > 0 && *b < TIMEBINS)
          (*b)--;
    }

  All.TimeMax = TimeMax_new;

  // The lists follow the new bins. Not through reconstruct_timebins: that
  // drifts the active particles, and the drift tables of the new tick are
  // only built in begrun2.
  Sp.link_timebins();
}
