// Restart files: writing with backups, reading with checks, resumption with
// changed parameters and a longer timeline.
#include "io/restart.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
struct restart_file_header
{
  char magic[8];
  int version;
  int ntask, thistask;
  int size_all, size_p, size_sphp, size_topnode, size_rng;
};
static const char RESTART_MAGIC[8] = {'V', 'R', 'T', 'N', 'R', 'S', 'T', '1'};
static const int RESTART_VERSION   = 1;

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
      // every file is complete and on the disk before any old one is touched
      work_files(0);
      MPI_Barrier(Communicator);
      mpi_printf("RESTART: Backing up restart files...\n");
      backup_restartfiles(ThisTask);
    }
  else
    {
      Sim->NgbTree.restore_begin(&Sim->Sp, &Sim->Domain);
      work_files(1);
      check_set_totals();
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
  char name[MAXLEN_PATH_EXTRA], bak[MAXLEN_PATH_EXTRA], partial[MAXLEN_PATH_EXTRA];
  restart_name(name, sizeof(name), task);
  backup_name(bak, sizeof(bak), task);
  partial_name(partial, sizeof(partial), task);

  // the previous set becomes the backup as a whole before any new file takes
  // its name, so a set interrupted here still has a complete backup
  int renamed = 0;
  if(FILE *f = fopen(name, "r"))
    {
      fclose(f);
      if(rename(name, bak) == 0)
        renamed = 1;
      else
        printf("RESTART: NOTICE: task %d could not rename '%s' to '%s': %s\n", ThisTask, name, bak, strerror(errno));
    }

  int sum = renamed;
  MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_INT, MPI_SUM, Communicator);
  if(sum == NTask)
    mpi_printf("RESTART: done renaming pre-existing restart files to bak files.\n");
  else if(sum > 0)
    mpi_printf("RESTART: some (%d) restart files were renamed to bak, but some (%d) weren't - something is very possibly wrong!", sum,
               NTask - sum);
  else
    mpi_printf("RESTART: no pre-existing restart files for renaming were found.\n");

  if(rename(partial, name) != 0)
    FATAL_ERROR("RESTART: the new restart file '%s' could not be renamed to '%s': %s\n", partial, name, strerror(errno));
  MPI_Barrier(Communicator);
}

void restart::check_count(long long n, long long lo, long long hi, const char *what)
{
  if(n < lo || n > hi)
    FATAL_ERROR("RESTART: Restart file '%s' is corrupt: %s is %lld, outside [%lld, %lld]\n", fname, what, n, lo, hi);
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

  if(modus == 0)
    {
      item(h, modus);
      return;
    }

  restart_file_header f;
  item(f, modus);
  if(memcmp(f.magic, h.magic, sizeof(h.magic)) != 0 || f.version != h.version)
    FATAL_ERROR("RESTART: '%s' is not a restart file of this code (or of this version of its layout)\n", fname);
  if(f.ntask != NTask)
    FATAL_ERROR(
        "RESTART: the restart file '%s' was written by a run on %d tasks, but this run has %d tasks: restart files can only be "
        "read by as many tasks as wrote them\n",
        fname, f.ntask, NTask);
  if(f.thistask != ThisTask)
    FATAL_ERROR("RESTART: the restart file '%s' is corrupt: it holds the state of task %d\n", fname, f.thistask);
  if(f.size_all != h.size_all || f.size_p != h.size_p || f.size_sphp != h.size_sphp || f.size_topnode != h.size_topnode ||
     f.size_rng != h.size_rng)
    FATAL_ERROR(
        "RESTART: the restart file '%s' was written by a build with other record sizes (run data %d, particle %d, gas %d, top node "
        "%d, generator %d bytes; this build: %d, %d, %d, %d, %d)\n",
        fname, f.size_all, f.size_p, f.size_sphp, f.size_topnode, f.size_rng, h.size_all, h.size_p, h.size_sphp, h.size_topnode,
        h.size_rng);
}

// The items of a file, in order. A field that the run object gains is one
// more line here (item for a fixed-size variable, records for an array whose
// count comes earlier in the file).
void restart::contents_restart_file(int modus)
{
  if(modus == 0)
    {
      partial_name(fname, sizeof(fname), ThisTask);
      if(!(fd = fopen(fname, "w")))
        FATAL_ERROR("RESTART: Restart file '%s' cannot be opened.\n%s\n", fname, strerror(errno));
      // a failed write leaves no half file behind: the previous set stays as it is
      discard_on_error = fname;
    }
  else if(modus == 1)
    {
      restart_name(fname, sizeof(fname), ThisTask);
      if(!(fd = fopen(fname, "r")))
        FATAL_ERROR("RESTART: Restart file '%s' not found.\n%s\n", fname, strerror(errno));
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

  if(modus == 1)
    {
      check_count(Sp.MaxPart, 1, 0x7fffffff, "MaxPart");
      check_count(Sp.MaxPartSph, 0, Sp.MaxPart, "MaxPartSph");
      check_count(Sp.TotNumGas, 0, Sp.TotNumPart, "TotNumGas");
      // the records read are written in full; only the rest is cleared below
      Sp.allocate_memory_cleared_from(Sp.MaxPart, Sp.MaxPartSph);
    }

  item(Sp.NumPart, modus);
  records(Sp.P, Sp.NumPart, Sp.MaxPart, "NumPart", modus, [this](const particle_data *p, long long n) { check_particles(p, n); });
  item(Sp.NumGas, modus);
  records(Sp.SphP, Sp.NumGas, std::min(Sp.MaxPartSph, Sp.NumPart), "NumGas", modus);
  if(modus == 1)
    {
      memset(static_cast<void *>(Sp.P + Sp.NumPart), 0, (size_t)(Sp.MaxPart - Sp.NumPart) * sizeof(particle_data));
      memset(static_cast<void *>(Sp.SphP + Sp.NumGas), 0, (size_t)(Sp.MaxPartSph - Sp.NumGas) * sizeof(sph_particle_data));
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

  Sim->NgbTree.restart_items(
      modus, [&](auto &x) { item(x, modus); },
      [&](auto *p, long long n, long long capacity, const char *what) { records(p, n, capacity, what, modus); },
      [&](long long v, long long lo, long long hi, const char *what) { check_count(v, lo, hi, what); });

  if(modus == 0)
    {
      my_fclose(fd);
      fd = nullptr;
      my_fsync_file(fname);
      discard_on_error = nullptr;
    }
  else
    {
      if(fgetc(fd) != EOF)
        FATAL_ERROR("RESTART: Restart file '%s' is corrupt: it goes on after its last item\n", fname);
      fclose(fd);
      fd = nullptr;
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
      check_count(a[i], lo, hi, what);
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
        check_count(p[i].getType(), 0, NTYPES - 1, "a particle type");
        check_count(p[i].TimeBinGrav, 0, TIMEBINS - 1, "a gravity time bin");
        if(p[i].getType() == 0)
          check_count(p[i].TimeBinHydro, 0, TIMEBINS - 1, "a hydro time bin");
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

// The files of a set must agree with each other; collective.
void restart::check_set_totals()
{
  simparticles &Sp = Sim->Sp;
  auto &Domain     = Sim->Domain;

  char set[MAXLEN_PATH_EXTRA];
  snprintf(set, sizeof(set), "%s/restartfiles/restart.*", All.OutputDir);

  // task 0's view, against which every task compares its own
  struct
  {
    double time;
    integertime ti;
    long long totpart, totgas, glob_hydro, glob_grav;
    int ntopnodes, ntopleaves;
  } mine = {All.Time, All.Ti_Current, Sp.TotNumPart, Sp.TotNumGas, Sp.TimeBinsHydro.GlobalNActiveParticles,
            Sp.TimeBinsGravity.GlobalNActiveParticles, Domain.NTopnodes, Domain.NTopleaves},
    first = mine;
  MPI_Bcast(&first, sizeof(first), MPI_BYTE, 0, Communicator);
  if(first.time != mine.time)
    FATAL_ERROR("The restart file on task=%d is not consistent with the one on task=0\n", ThisTask);
  if(first.ti != mine.ti || first.totpart != mine.totpart || first.totgas != mine.totgas || first.glob_hydro != mine.glob_hydro ||
     first.glob_grav != mine.glob_grav || first.ntopnodes != mine.ntopnodes || first.ntopleaves != mine.ntopleaves)
    FATAL_ERROR("RESTART: the restart files %s are corrupt: the file of task %d disagrees with that of task 0 on the run totals\n",
                set, ThisTask);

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
  for(int k = 0; k < 3; k++)
    if(sum[k] != want[k])
      FATAL_ERROR("RESTART: the restart files %s are corrupt: they hold %lld %s in all, but the run totals say %lld\n", set, sum[k],
                  what[k], want[k]);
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
          if(fread(&h, sizeof(h), 1, f) == 1 && memcmp(h.magic, RESTART_MAGIC, sizeof(h.magic)) == 0 && h.ntask != NTask)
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

void restart::update_changeable_parameters(const char *copy)
{
  char *base        = static_cast<char *>(All.get_data_ptr());
  const size_t size = All.get_data_size();

  for(int i = 0; i < All.NParameters; i++)
    {
      if(!All.ParametersChangeable[i])
        continue;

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
      // a number read with the run state (now) gives way to the one kept
      // from the parameter file (was), said aloud when they differ
      auto keep_number = [&](auto type, const char *message) {
        decltype(type) a, b;
        memcpy(&a, now, sizeof a);
        memcpy(&b, was, sizeof b);
        if(a != b)
          {
            mpi_printf(message, All.ParametersTag[i], a, b, All.Time);
            memcpy(now, &b, sizeof b);
          }
      };
      switch(All.ParametersType[i])
        {
          case PARAM_DOUBLE:
            keep_number(double(), "RESTART: %s modified from %g to %g while restarting at Time=%g\n");
            break;
          case PARAM_INT:
            keep_number(int(), "RESTART: %s modified from %d to %d while restarting at Time=%g\n");
            break;
          case PARAM_STRING:
            // both values are terminated within the field, whatever the file held
            now[len - 1] = 0;
            if(strcmp(now, was) != 0)
              {
                mpi_printf("RESTART: %s modified from '%s' to '%s' while restarting at Time=%g\n", All.ParametersTag[i], now, was,
                           All.Time);
                memcpy(now, was, len);
                now[len - 1] = 0;
              }
            break;
        }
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
