// Start-up and orderly end of a run.
#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "gravtree/gravtree.h"
#include "ngbtree/ngbtree.h"
#include "logs/logs.h"
#include "mpi_utils/mpi_utils.h"
#include "system/system.h"
#include "time_integration/driftfac.h"
#include "main/main.h"
#include "main/simulation.h"
#include "main/startup.h"
#include "mpi_utils/shared_mem_handler.h"

// One description per restart flag, printed in print_usage next to the flag value that indexes it.
static const char *const RunModeText[RST_NUM_OPTIONS] = {
    "Read initial conditions and start simulation",
    "Read restart files and resume simulation",
    "Restart from specified snapshot dump and resume simulation",
    "Run FOF and optionally SUBFIND",
    "Calculate a matter power spectrum",
    "Convert snapshot file to different format [input=ICFormat  output=SnapFormat",
    "Create cosmological initial conditions",
    "Calculate descendants/progenitors [connecting group catalogues SnapNum-1 and SnapNum]",
    "Arrange halos in merger trees [using group catalogues up to SnapNum]",
    "Carry out I/O bandwidth test to determine best setting for number of concurrent reads/writes",
    "Rearrange particle-lightcone data in merger tree order <conenr>  <firstnum>  <lastnum>",
    "Rearrange most-bound snapshot data in merger tree order <firstnum>  <lastnum>",
};

void print_usage()
{
  puts("\nParameters are missing.");
  puts("Start as ./Vortan <ParameterFile> [<RestartFlag>] [<SpecialOptions>]");
  puts("");
  puts("   RestartFlag    Action");
  for(int i = 0; i < RST_NUM_OPTIONS; i++)
    printf("      %2d          %s\n", i, RunModeText[i]);
  puts("");
}

void sim::hello()
{
  mpi_printf(
      "\n"
      "  __     __  ___    ____   _____      _      _   _\n"
      "  \\ \\   / / / _ \\  |  _ \\ |_   _|    / \\    | \\ | |\n"
      "   \\ \\ / / | | | | | |_) |  | |     / _ \\   |  \\| |\n"
      "    \\ V /  | |_| | |  _ <   | |    / ___ \\  | |\\  |\n"
      "     \\_/    \\___/  |_| \\_\\  |_|   /_/   \\_\\ |_| \\_|\n"
      "\n");
  mpi_printf("This is Vortan, version %s.\nGit commit %s, %s\n\n", VORTAN_VERSION, GIT_COMMIT, GIT_DATE);
  mpi_printf("Code was compiled with the following compiler and flags:\n%s\n\n\n", compiler_flags);
  mpi_printf("Code was compiled with the following settings:\n");
  // Called on task 0 only.
  if(ThisTask == 0)
    output_compile_time_options();
  mpi_printf("\n\nRunning on %d MPI tasks.\n\n", NTask);
  mpi_printf("\n");
  mpi_printf("BEGRUN: Size of particle structure       %4d  [bytes]\n", (int)sizeof(particle_data));
  mpi_printf("BEGRUN: Size of sph particle structure   %4d  [bytes]\n", (int)sizeof(sph_particle_data));
  // no group finder in this build
  mpi_printf("BEGRUN: Size of gravity tree node        %4d  [bytes]\n", (int)sizeof(gravnode));
  mpi_printf("BEGRUN: Size of neighbour tree node      %4d  [bytes]\n", (int)sizeof(ngbnode));
  // Always prints 0.
  mpi_printf("BEGRUN: Size of subfind auxiliary data   %4d  [bytes]\n", 0);
  mpi_printf("\n");
}

// Creates a directory and any missing parents; false (errno set) on failure,
// EEXIST when a file of another kind has the name.
static bool make_directories(const char *path)
{
  // Example for "run/out/": the loop creates "run" and then "run/out" at each '/', then the final
  // mkdir of "run/out/" fails with EEXIST and the stat finds a directory, so true is returned.
  // Starting at buf+1 skips a leading '/'; existing parts are accepted.
  char buf[MAXLEN_PATH];
  snprintf(buf, sizeof(buf), "%s", path);
  for(char *p = buf + 1; *p; p++)
    if(*p == '/')
      {
        *p = 0;
        if(mkdir(buf, 02755) != 0 && errno != EEXIST)
          return false;
        *p = '/';
      }
  if(mkdir(buf, 02755) == 0)
    return true;
  struct stat st;
  if(errno == EEXIST && stat(buf, &st) == 0 && S_ISDIR(st.st_mode))
    return true;
  // A path component that is a file makes mkdir fail with ENOTDIR, which is kept; any other
  // failure at the last step is reported as EEXIST, which begrun1 reads as a file having the name.
  if(errno != ENOTDIR)
    errno = EEXIST;
  return false;
}

// Two runs writing into one output directory would overwrite each other's
// snapshots and logs, so the second is refused. Task 0 holds a lock on a file
// there for the life of the process; the system releases it however the
// process ends, so a run that died leaves no lock behind.
static void lock_output_directory()
{
  char path[MAXLEN_PATH_EXTRA];
  snprintf(path, sizeof(path), "%s%s", All.OutputDir, OUTPUT_LOCK_FILE);
  // O_NOFOLLOW refuses a symbolic link as the lock file; O_CLOEXEC keeps the descriptor out of any
  // program this process starts.
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if(fd < 0)
    FATAL_ERROR("cannot open the lock file '%s' of the output directory: %s\n", path, strerror(errno));

  // A zeroed start and length lock the whole file.
  struct flock lock = {};
  lock.l_type       = F_WRLCK;
  lock.l_whence     = SEEK_SET;
  // F_SETLK does not wait; a lock held by another process fails at once with EACCES or EAGAIN.
  if(fcntl(fd, F_SETLK, &lock) != 0)
    {
      if(errno != EACCES && errno != EAGAIN)
        FATAL_ERROR("cannot lock '%s': %s\n", path, strerror(errno));
      char holder[300] = "";
      // The holder's note, cut at its first newline, goes into the message; an empty or unreadable
      // file adds nothing.
      ssize_t n        = pread(fd, holder, sizeof(holder) - 1, 0);
      holder[n > 0 ? n : 0] = 0;
      holder[strcspn(holder, "\n")] = 0;
      FATAL_ERROR("another run is writing into the output directory '%s' (it holds the lock '%s'%s%s); two runs must not share an "
                  "output directory\n",
                  All.OutputDir, path, holder[0] ? ": " : "", holder);
    }

  // The last byte stays zero, so host is terminated even if the name is cut short.
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  char text[400];
  int len = snprintf(text, sizeof(text), "process %d on host %s\n", (int)getpid(), host);
  // Truncating first means a longer note from an earlier holder leaves no tail behind.
  if(ftruncate(fd, 0) != 0 || pwrite(fd, text, len, 0) != len)
    RUN_WARNING("cannot note this run in the lock file '%s': %s\n", path, strerror(errno));
  // the descriptor stays open: closing it would release the lock
}

// Ends every rank after a parameter-file error without MPI_Abort, but with a
// failure status: a run that did not start is not a success. The listeners
// have been told to stop by the start broadcast already.
[[noreturn]] static void stop_for_parameter_error(setcomm &sc)
{
  sc.mpi_printf("\nWe stop because of an error in the parameterfile.\n\n");
  fflush(stdout);
  finish_processes();
  exit(1);
}

void sim::begrun1(const char *parameterFile)
{
  // Parameters must be registered before the file is read.
  All.register_parameters();

  int errorFlag = All.read_parameter_file(parameterFile);

  // Validation, directory creation and locking happen on task 0 only; the other ranks learn the
  // outcome through the broadcast below.
  if(ThisTask == 0)
    {
      if(!errorFlag)
        errorFlag = All.validate_values();
      if(!errorFlag && !All.terminate_outputdir())
        {
          printf("Error in parameter file: OutputDir '%s' is too long to take a trailing '/'\n", All.OutputDir);
          errorFlag = 1;
        }
      // An empty OutputDir skips creation.
      if(!errorFlag && All.OutputDir[0] && !make_directories(All.OutputDir))
        {
          if(errno == EEXIST || errno == ENOTDIR)
            {
              char dir[MAXLEN_PATH];
              snprintf(dir, sizeof(dir), "%s", All.OutputDir);
              // Example: "run/out/" becomes "run/out", so lstat looks at the name itself; if that
              // exists and is not a directory (a symbolic link counts as not one), the message
              // blames it, otherwise a part of its path.
              dir[strlen(dir) - 1] = 0;  // the '/' that was appended
              struct stat st;
              bool itself = lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode);
              printf("Error in parameter file: OutputDir '%s' cannot be a directory: %s is a file\n", All.OutputDir,
                     itself ? "it" : "a part of its path");
              errorFlag = 1;
            }
          else
            FATAL_ERROR("cannot create output directory '%s': %s", All.OutputDir, strerror(errno));
        }
      if(!errorFlag)
        lock_output_directory();
    }

  // Every rank, the listeners included, learns whether the run goes on before
  // anything is sized from the parameters or written to the output directory.
  MPI_Bcast(&errorFlag, 1, MPI_INT, 0, Communicator);
  // The listeners get 0 to stop or 1 to go.
  Shmem.announce_start(errorFlag ? 0 : 1);
  if(errorFlag)
    stop_for_parameter_error(*this);

  // Memory is set up only after the go, so a refused start allocates nothing.
  start_memory(Communicator, true);

  if(All.OutputListOn)
    All.read_outputlist(All.OutputListFilename);
  else
    All.OutputListLength = 0;

  All.write_used_parameters(All.OutputDir, "parameters-usedvalues");
  // The file count as read is kept before some_parameter_checks runs.
  NumFilesPerSnapshotGiven = All.NumFilesPerSnapshot;
  All.some_parameter_checks();

  set_units();
  CoolSfr.set_units_sfr();

  my_mpi_types_init();
  // Turns off HDF5's automatic error printing on the default error stack.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

  start_particles(Sp);

  All.set_current_time(All.TimeBegin);

  CoolSfr.InitCool();
  CoolSfr.init_clouds();

  init_rng(ThisTask);

  Logs.open_logfiles();

  // The restart-file clock starts from this run's CPU time so far.
  All.TimeLastRestartFile = Logs.CPUThisRun;
}

void sim::begrun2()
{
  char contfile[MAXLEN_PATH_EXTRA];
  snprintf(contfile, sizeof(contfile), "%scont", All.OutputDir);
  // A leftover "cont" file in OutputDir is removed; a missing one is ignored.
  unlink(contfile);

  // The other run modes open the logs again; open_logfiles closes open handles first, so none
  // leak.
  if(All.RestartFlag != RST_BEGIN && All.RestartFlag != RST_RESUME && All.RestartFlag != RST_STARTFROMSNAP)
    Logs.open_logfiles();

  if(All.ComovingIntegrationOn)
    {
      Driftfac.init_drift_table();
      // The drift table is built here, and All is then sent to the listener.
      Shmem.send_to_listener(TAG_DRIFT_INIT, All.get_data_ptr(), All.get_data_size());
    }

  // The search for the next output starts 100 integer time units after Ti_Current on a start from
  // a snapshot, 1 unit after it on a resume, and at Ti_Current otherwise.
  integertime ti = All.Ti_Current;
  if(All.RestartFlag == RST_STARTFROMSNAP)
    ti += 100;
  else if(All.RestartFlag == RST_RESUME)
    ti += 1;
  All.Ti_nextoutput = find_next_outputtime(ti);

  All.TimeLastRestartFile = Logs.CPUThisRun;

  // The listener gets All only after Ti_nextoutput and TimeLastRestartFile are set.
  Shmem.send_to_listener(TAG_ALL_UPDATE, All.get_data_ptr(), All.get_data_size());

#ifndef SELFGRAVITY
  report_particles_without_forces();
#endif
}

// Without self-gravity nothing acts on collisionless particles; a user who
// gave some should know at once that they only coast.
void sim::report_particles_without_forces()
{
  long long count[NTYPES] = {};
  for(int i = 0; i < Sp.NumPart; i++)
    count[Sp.P[i].getType()]++;
  // Summed in place, so every rank holds the global counts per type.
  MPI_Allreduce(MPI_IN_PLACE, count, NTYPES, MPI_LONG_LONG, MPI_SUM, Communicator);

  char list[NTYPES * 40] = "";
  size_t len = 0;
  // Type 0 is skipped; 1000 of type 1 and 5 of type 4 build " type 1 (1000), type 4 (5)".
  for(int t = 1; t < NTYPES; t++)
    if(count[t] > 0)
      len += snprintf(list + len, sizeof(list) - len, "%s type %d (%lld)", len ? "," : "", t, count[t]);
  if(len > 0)
    mpi_printf("NOTICE: This build has no self-gravity. Collisionless particles found:%s; they move without forces.\n", list);
}

void sim::endrun()
{
  mpi_printf("endrun called, calling MPI_Finalize()\nbye!\n\n");
  fflush(stdout);
  my_mpi_types_free();
  finish_processes();
  // Exit status 0, unlike the status 1 of stop_for_parameter_error.
  exit(0);
}

void sim::set_units()
{
  // derive_units sets the internal constants printed below.
  All.derive_units();

  mpi_printf("BEGRUN: Hubble (internal units)  = %g\n", All.Hubble);
  mpi_printf("BEGRUN: h                        = %g\n", All.HubbleParam);
  mpi_printf("BEGRUN: G (internal units)       = %g\n", All.G);
  mpi_printf("BEGRUN: UnitMass_in_g            = %g\n", All.UnitMass_in_g);
  mpi_printf("BEGRUN: UnitLenth_in_cm          = %g\n", All.UnitLength_in_cm);
  mpi_printf("BEGRUN: UnitTime_in_s            = %g\n", All.UnitTime_in_s);
  mpi_printf("BEGRUN: UnitVelocity_in_cm_per_s = %g\n", All.UnitVelocity_in_cm_per_s);
  mpi_printf("BEGRUN: UnitDensity_in_cgs       = %g\n", All.UnitDensity_in_cgs);
  mpi_printf("BEGRUN: UnitEnergy_in_cgs        = %g\n", All.UnitEnergy_in_cgs);
  mpi_printf("\n");
}
