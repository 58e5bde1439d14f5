#include "io/integer_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/allvars.h"
#include "data/macros.h"

double integer_frame::minimum_region_size() { return All.BoxSize > 0 ? All.BoxSize : 1.0; }

namespace
{
constexpr unsigned BINADES = 4096;

// Binades of the doubles in the order of their values: the sign, exponent
// and no mantissa bits of the value, with the bits of negative values
// flipped so that larger unsigned keys mean larger values.
inline unsigned binade_key(double x)
{
  uint64_t b;
  memcpy(&b, &x, sizeof(b));
  b = (b >> 63) ? ~b : (b | (uint64_t(1) << 63));
  return (unsigned)(b >> 52);
}

// The values of a binade lie in [lo, hi].
void binade_bounds(unsigned u, double *lo, double *hi)
{
  if(u >= 2048)
    {
      int e = (int)u - 2048;
      *lo   = e ? std::ldexp(1.0, e - 1023) : 0.0;
      *hi   = std::ldexp(1.0, e - 1022);
    }
  else
    {
      int e = 2047 - (int)u;
      *lo   = -std::ldexp(1.0, e - 1022);
      *hi   = e ? -std::ldexp(1.0, e - 1023) : 0.0;
    }
}

// The binade that holds the value of the given rank (from 0).
unsigned binade_of_rank(const long long *hist, long long rank)
{
  long long below = 0;
  for(unsigned u = 0; u < BINADES; u++)
    {
      below += hist[u];
      if(below > rank)
        return u;
    }
  return BINADES - 1;
}
}  // namespace

void integer_frame::setup(simparticles *Sp, const double *local_min, const double *local_max, const char *setname)
{
  double xmin[3], xmax[3];
  for(int k = 0; k < 3; k++)
    {
      xmin[k] = local_min[k];
      xmax[k] = local_max[k];
    }
  MPI_Allreduce(MPI_IN_PLACE, xmin, 3, MPI_DOUBLE, MPI_MIN, Communicator);
  MPI_Allreduce(MPI_IN_PLACE, xmax, 3, MPI_DOUBLE, MPI_MAX, Communicator);

  mpi_printf("READIC: Region covered with particles: (%g %g %g) -> (%g %g %g)\n", xmin[0], xmin[1], xmin[2], xmax[0], xmax[1],
             xmax[2]);

  double len = 0;
  for(int k = 0; k < 3; k++)
    len = std::max(len, xmax[k] - xmin[k]);
  len *= 4;
  if(!(len > 0))
    len = minimum_region_size();  // one particle, or all at one point
  mpi_printf("READIC: Initial root node size: %g\n", len);

  double center[3];
  for(int k = 0; k < 3; k++)
    center[k] = 0.5 * (xmin[k] + xmax[k]);
  Sp->set_region(center, len);

  // The coordinates are counted per binade on their way into the frame: the
  // middle half of the particles must keep single precision in it.
  std::vector<long long> binades(3 * BINADES, 0);
  long long *hist  = binades.data();
  particle_data *P = Sp->P;
  for(int i = 0; i < Sp->NumPart; i++)
    {
      __builtin_prefetch(&P[i + 16], 1, 3);
      double pos[3];
      memcpy(pos, P[i].IntPos, sizeof(pos));
      for(int k = 0; k < 3; k++)
        hist[k * BINADES + binade_key(pos[k])]++;
      Sp->pos_to_intpos(pos, P[i].IntPos);
    }

  if(xmax[0] > xmin[0] || xmax[1] > xmin[1] || xmax[2] > xmin[2])
    check_bulk_precision(Sp, hist, xmin, xmax, setname);
}

// One particle far from all others stretches the frame, and with it the
// spacing of the integer grid, until the rest fall together. The spread of
// the middle half of the particles (from the binades of their first and
// third quartiles, so at most twice what it is) must be resolved to single
// precision: at least 2^24 grid steps.
void integer_frame::check_bulk_precision(simparticles *Sp, long long *hist, const double *xmin, const double *xmax, const char *setname)
{
  MPI_Allreduce(MPI_IN_PLACE, hist, 3 * BINADES, MPI_LONG_LONG, MPI_SUM, Communicator);
  long long n = 0;
  for(unsigned u = 0; u < BINADES; u++)
    n += hist[u];

  const double grid = Sp->RegionLen / intposconvert::TWO_POW_64;
  double spread = 0, bulk_lo[3], bulk_hi[3];
  for(int k = 0; k < 3; k++)
    {
      unsigned q1 = binade_of_rank(hist + k * BINADES, (n - 1) / 4), q3 = binade_of_rank(hist + k * BINADES, 3 * (n - 1) / 4);
      double lo, hi, dummy;
      binade_bounds(q1, &lo, &dummy);
      binade_bounds(q3, &dummy, &hi);
      bulk_lo[k] = lo;
      bulk_hi[k] = hi;
      // a middle half at exactly zero has no spread to lose
      bool at_zero = (q1 == 2047 || q1 == 2048) && (q3 == 2047 || q3 == 2048);
      spread       = std::max(spread, at_zero ? HUGE_VAL : hi - lo);
    }
  if(spread >= grid * 16777216.0)
    return;

  // The particle farthest from the middle half names the problem.
  int axis = 0, side = 1;
  double far = -1;
  for(int k = 0; k < 3; k++)
    for(int s = 0; s < 2; s++)
      {
        double d = s ? xmax[k] - bulk_hi[k] : bulk_lo[k] - xmin[k];
        if(d > far)
          far = d, axis = k, side = s;
      }
  MyIntPosType extreme = side ? 0 : ~MyIntPosType(0);
  int holder           = -1;
  for(int i = 0; i < Sp->NumPart; i++)
    if(side ? Sp->P[i].IntPos[axis] >= extreme : Sp->P[i].IntPos[axis] <= extreme)
      extreme = Sp->P[i].IntPos[axis], holder = i;
  MyIntPosType global = extreme;
  MPI_Allreduce(&extreme, &global, 1, MPI_UINT64_T, side ? MPI_MAX : MPI_MIN, Communicator);
  if(holder >= 0 && extreme == global)
    {
      double pos[3];
      Sp->intpos_to_pos(Sp->P[holder].IntPos, pos);
      FATAL_ERROR(
          "'%s': particle ID %u (type %d) at (%g %g %g) lies far from the rest: the particles span %g, but half of them lie within "
          "(%g %g %g) -> (%g %g %g), which the integer frame would resolve to less than single precision\n",
          setname, (unsigned)Sp->P[holder].ID.get(), Sp->P[holder].getType(), pos[0], pos[1], pos[2],
          std::max(xmax[0] - xmin[0], std::max(xmax[1] - xmin[1], xmax[2] - xmin[2])),
          bulk_lo[0], bulk_lo[1], bulk_lo[2], bulk_hi[0], bulk_hi[1], bulk_hi[2]);
    }
  // the task that holds the particle ends the run
  MPI_Barrier(Communicator);
  FATAL_ERROR("'%s': the particles would lose their precision in the integer frame\n", setname);
}
