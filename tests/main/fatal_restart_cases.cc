// A changeable double parameter that starts 4 bytes before the end of the run
// record reaches past it; the update must stop instead of reading beyond.
#include <mpi.h>
#include <cstring>
#include <vector>

#include "data/allvars.h"
#include "io/restart.h"
#include "main/simulation.h"
#include "mpi_utils/islands.h"
#include "support/fatal_main.h"

namespace
{
void parameter_past_the_record()
{
  MPI_Comm comm = Shmem.SimulationComm;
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
}
}  // namespace

const vortan_test::fatal_driver vortan_test::FatalDriver = {
    16,
    listeners::return_to_caller,
    {
        {"parameter_past_the_record", parameter_past_the_record},
    },
};
