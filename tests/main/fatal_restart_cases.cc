// A changeable double parameter that starts 4 bytes before the end of the run
// record reaches past it; the update must stop instead of reading beyond.
#include <mpi.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/allvars.h"
#include "io/restart.h"
#include "main/simulation.h"
#include "support/allocator.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm comm = vortan_test::start_allocator(16);
  All.initcomm(comm);
  static sim s(comm);
  All.register_parameters();
  std::vector<char> copy(All.get_data_size());
  memcpy(copy.data(), All.get_data_ptr(), copy.size());
  for(int i = 0; i < All.NParameters; i++)
    if(strcmp(All.ParametersTag[i], "TimeBetSnapshot") == 0)
      All.ParametersValue[i] = static_cast<char *>(All.get_data_ptr()) + All.get_data_size() - 4;
  restart r(comm);
  r.Sim = &s;
  r.update_changeable_parameters(copy.data());
  printf("returned\n");
  MPI_Finalize();
  return 0;
}
