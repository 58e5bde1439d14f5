#ifndef VORTAN_TESTS_SUPPORT_TIMELINE_H
#define VORTAN_TESTS_SUPPORT_TIMELINE_H

#include "data/allvars.h"
#include "time_integration/driftfac.h"

namespace vortan_test
{
// The run data of a Newtonian run from t = 0 to time_max on the integer
// timeline, with the clock at its start.
inline void set_newtonian_run(double time_max = 1)
{
  All.ComovingIntegrationOn = 0;
  All.TimeBegin             = 0;
  All.TimeMax               = time_max;
  All.Timebase_interval     = timebase_interval_of_run(0, 0, time_max);
  All.set_current_time(0);
}
}  // namespace vortan_test

#endif
