#ifndef VORTAN_IO_INTEGER_FRAME_H
#define VORTAN_IO_INTEGER_FRAME_H

// The integer-position frame of particles read from a file: its centre and
// size from the extent of all positions read, the positions converted into
// it, and the check that the middle half of the particles keeps single
// precision there (one particle far out stretches the grid until the rest
// fall together).

#include <mpi.h>

#include "data/simparticles.h"
#include "mpi_utils/setcomm.h"

class integer_frame : public setcomm
{
 public:
  explicit integer_frame(MPI_Comm comm) : setcomm(comm) {}

  // Collective. The positions as read sit as doubles in the IntPos fields of
  // the local particles and lie within [local_min, local_max] (HUGE_VAL and
  // -HUGE_VAL on a task without particles); they leave as integer coordinates
  // of the frame, which is set in Sp. setname names the files in messages.
  void setup(simparticles *Sp, const double *local_min, const double *local_max, const char *setname);

  // Frame size used when the particles span no volume (a single particle,
  // or all at one point).
  static double minimum_region_size();

 private:
  void check_bulk_precision(simparticles *Sp, long long *hist, const double *xmin, const double *xmax, const char *setname);
};

#endif
