// Loading of particles for the run modes that start from a file.
#include <cstdio>
#include <cstring>

#include "data/allvars.h"
#include "data/macros.h"
#include "io/snap_io.h"
#include "main/simulation.h"

void sim::start_from_file(const char *fname, int snapnum)
{
  // run mode 5 copies the snapshot into another format as it is
  const snap_values values = All.RestartFlag == RST_CONVERTSNAP ? SNAP_PASS_THROUGH : SNAP_RUN_STATE;
  {
    snap_io reader(&Sp, Communicator, All.ICFormat, values);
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

  init(snapnum);
}
