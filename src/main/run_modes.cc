// Command line and dispatch on the run mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "io/restart.h"
#include "io/test_io_bandwidth.h"
#include "logs/logs.h"
#include "main/main.h"
#include "time_integration/driftfac.h"
#include "main/simulation.h"
#include "main/startup.h"

// Parses a whole decimal integer; false for anything else.
static bool parse_int(const char *s, int &out)
{
  char *end;
  long v = strtol(s, &end, 10);
  // strtol skips leading blanks and takes a sign. end == s refuses an empty or digit-free string,
  // *end != 0 refuses trailing characters such as "3x", and the bounds keep the cast to int exact,
  // so "3000000000" is refused.
  if(end == s || *end != 0 || v < -2147483647L || v > 2147483647L)
    return false;
  out = static_cast<int>(v);
  return true;
}

void sim::run_from_command_line(int argc, char **argv)
{
  Logs.initcomm(Communicator);
  All.initcomm(Communicator);

  hello();

  Logs.init_cpu_log(&Sp);
  pin_to_core_set(this);
  mpi_report_comittable_memory();
  Mem.MemoryOnNode       = MemoryOnNode;
  Mem.SharedMemoryOnNode = SharedMemoryOnNode;

  // Without a parameter file there is nothing to run: task 0 prints the usage and every task ends.
  if(argc < 2)
    {
      if(ThisTask == 0)
        print_usage();
      endrun();
    }

  int flag = RST_BEGIN, snapnum = -1;
  // With only the parameter file given, the mode stays RST_BEGIN. A mode that is not a whole
  // number, or that lies outside 0 to RST_NUM_OPTIONS-1, prints the usage beside the message and
  // exits with status 1.
  if(argc >= 3 && (!parse_int(argv[2], flag) || flag < 0 || flag >= RST_NUM_OPTIONS))
    {
      if(ThisTask == 0)
        {
          printf("\nUnknown run mode '%s': it must be a number from 0 to %d.\n", argv[2], RST_NUM_OPTIONS - 1);
          print_usage();
        }
      fflush(stdout);
      finish_processes();
      exit(1);
    }
  // snapnum stays -1 when absent, which the modes listed below refuse.
  if(argc >= 4 && !parse_int(argv[3], snapnum))
    FATAL_ERROR("The snapshot number '%s' is not an integer.\n", argv[3]);
  All.RestartFlag = static_cast<restart_options>(flag);

  if((flag == RST_FOF || flag == RST_POWERSPEC || flag == RST_CONVERTSNAP || flag == RST_CALCDESC || flag == RST_MAKETREES) &&
     snapnum < 0)
    FATAL_ERROR("Need to give the snapshot number for the chosen option.\n");

  begrun1(argv[1]);

  switch(All.RestartFlag)
    {
      case RST_CALCDESC:
      case RST_MAKETREES:
        FATAL_ERROR("Compile with option MERGERTREE for this option");
      case RST_LCREARRANGE:
      case RST_SNPREARRANGE:
        FATAL_ERROR("need to compile with REARRANGE_OPTION for this option to work\n");
      case RST_RESUME:
        {
          restart files(Communicator);
          files.load(this);
          // end_of_run_tick is computed from the TimeMax just read, so a restart set at the old
          // end continues only once TimeMax has grown.
          if(All.Ti_Current >= end_of_run_tick())
            {
              mpi_printf("RESTART: the run has reached TimeMax=%g already; a larger TimeMax in the parameter file continues it.\n",
                         All.TimeMax);
              endrun();
            }
          // the neighbour tree came with the files
          begrun2();
          // a set written at the end of the timeline stops after the last
          // forces; the step that now follows has not been opened or counted
          if(files.resumes_finished_run)
            {
              begin_next_step();
              All.NumCurrentTiStep++;
            }
        }
        run();
        endrun();
      case RST_IOBANDWIDTH:
        {
          test_io_bandwidth test(Communicator);
          test.measure_io_bandwidth();
        }
        endrun();
      default:
        break;
    }

  char fname[MAXLEN_PATH_EXTRA];
  int len;
  // With OutputDir "out/", base "snap" and snapnum 5, a single-file snapshot is read from
  // "out/snap_005". Starting from the initial conditions, or with no number given, reads
  // InitCondFile instead.
  if(All.RestartFlag == RST_BEGIN || snapnum < 0)
    len = snprintf(fname, sizeof(fname), "%s", All.InitCondFile);
  else if(NumFilesPerSnapshotGiven > 1)
    len = snprintf(fname, sizeof(fname), "%s/snapdir_%03d/%s_%03d", All.OutputDir, snapnum, All.SnapshotFileBase, snapnum);
  else
    len = snprintf(fname, sizeof(fname), "%s%s_%03d", All.OutputDir, All.SnapshotFileBase, snapnum);
  // snprintf reports the full length it needed, so len >= the buffer size means the name was cut
  // short. The run stops rather than open a truncated name.
  if(len < 0 || len >= (int)sizeof(fname))
    FATAL_ERROR("the name of the input file would be longer than %d characters\n", (int)sizeof(fname) - 1);

  // A restart from a snapshot reads files in the format this run writes, not the initial-condition
  // format.
  if(All.RestartFlag == RST_STARTFROMSNAP)
    All.ICFormat = All.SnapFormat;

  start_from_file(fname, snapnum);

  begrun2();
  run();
  endrun();
}
