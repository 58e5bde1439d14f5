// Widening of the integer frame of a non-periodic run.
#include <mpi.h>

#include "data/macros.h"
#include "data/simparticles.h"
#include "domain/domain.h"

namespace
{
// Particles must stay in the middle 6/16 of the integer range: the drift until
// the next decomposition may not carry them across the wrap-around.
constexpr MyIntPosType INSIDE_LO = MyIntPosType(5) << 60;
constexpr MyIntPosType INSIDE_HI = MyIntPosType(11) << 60;
constexpr int MAX_WIDENINGS      = 5;

template <typename partset>
bool all_inside(const partset *Tp, MPI_Comm comm)
{
  int outside = 0;
  for(int i = 0; i < Tp->NumPart && !outside; i++)
    for(int k = 0; k < 3; k++)
      if(Tp->P[i].IntPos[k] < INSIDE_LO || Tp->P[i].IntPos[k] > INSIDE_HI)
        {
          outside = 1;
          break;
        }
  int any;
  MPI_Allreduce(&outside, &any, 1, MPI_INT, MPI_MAX, comm);
  return any == 0;
}
}  // namespace

template <typename partset>
void domain<partset>::do_box_wrapping()
{
  if(Mode != STANDARD)
    return;

  int n = 0;
  while(!all_inside(Tp, Communicator))
    {
      if(++n > MAX_WIDENINGS)
        FATAL_ERROR("too many iterations");
      domain_printf("DOMAIN: Simulation region has enlarged, need to adjusted mapping.\n");

      // halve about the centre of the integer range: positions stay where they are
      for(int i = 0; i < Tp->NumPart; i++)
        for(int k = 0; k < 3; k++)
          Tp->P[i].IntPos[k] = Tp->P[i].IntPos[k] / 2 + (MyIntPosType(1) << 62);
      Tp->FacCoordToInt *= 0.5;
      Tp->FacIntToCoord *= 2;
      Tp->RegionLen *= 2;
      for(int k = 0; k < 3; k++)
        Tp->RegionCorner[k] = Tp->RegionCenter[k] - 0.5 * Tp->RegionLen;
    }
}

template void domain<simparticles>::do_box_wrapping();
