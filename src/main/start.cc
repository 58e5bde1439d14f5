// Loading of particles for the run modes that start from a file.
#include <cstdio>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "io/snap_io.h"
#include "main/simulation.h"

namespace
{
// What each run mode makes of the file it starts from: initial conditions
// (the legacy format holds their fields only) take the start time of the
// parameter file, everything else that of the file; the group finder reads
// the star-formation rates too.
snap_read_options read_options_of(restart_options mode)
{
  snap_read_options o;
  o.initial_conditions = mode == RST_BEGIN;
  o.read_derived       = mode == RST_FOF;
  o.time_from_file     = mode != RST_BEGIN && mode != RST_RESUME && mode != RST_CREATEICS;
  return o;
}
}  // namespace

void sim::start_from_file(const char *fname, int snapnum)
{
  // run mode 5 copies the snapshot into another format as it is
  const snap_values values = All.RestartFlag == RST_CONVERTSNAP ? SNAP_PASS_THROUGH : SNAP_RUN_STATE;
  {
    snap_io reader(&Sp, Communicator, All.ICFormat, values, read_options_of(All.RestartFlag));
    reader.init_basic(&Sp);
    reader.read_ic(fname);
  }

  if(All.RestartFlag == RST_CONVERTSNAP)
    {
      size_t len = strlen(All.SnapshotFileBase);
      if(len + strlen("_converted") >= sizeof(All.SnapshotFileBase))
        FATAL_ERROR("SnapshotFileBase='%s' is too long to append \"_converted\"\n", All.SnapshotFileBase);
      strcat(All.SnapshotFileBase, "_converted");
      mpi_printf("Start writing file %s\nSnapNum %d\n", All.SnapshotFileBase, snapnum);

      snap_io writer(&Sp, Communicator, All.SnapFormat, values);
      writer.init_basic(&Sp);
      writer.write_snapshot(snapnum, NORMAL_SNAPSHOT);
      endrun();
    }

  if(All.RestartFlag == RST_STARTFROMSNAP)
    check_run_from_snapshot(fname);

  init(snapnum);
}

// The start time of a run from a snapshot is the snapshot's; the timeline
// from there to TimeMax must exist and hold the largest step.
void sim::check_run_from_snapshot(const char *fname)
{
  if(!(All.TimeMax > All.TimeBegin))
    FATAL_ERROR("the snapshot '%s' is at time %g, which is not before TimeMax=%g: there is no run left to do\n", fname, All.TimeBegin,
                All.TimeMax);
  if(All.ComovingIntegrationOn && !(All.TimeBegin > 0))
    FATAL_ERROR("the snapshot '%s' is at scale factor %g; a comoving run needs a positive one\n", fname, All.TimeBegin);
  if(All.MaxSizeTimestep >= All.run_span(All.TimeBegin))
    FATAL_ERROR("MaxSizeTimestep=%g is not smaller than the run from the snapshot '%s' at time %g to TimeMax=%g%s\n", All.MaxSizeTimestep,
                fname, All.TimeBegin, All.TimeMax, All.ComovingIntegrationOn ? " (in the comoving run a step is a step in ln a)" : "");
}
