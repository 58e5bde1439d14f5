// Drift and first half-step (criterion, bin, kick) rates of the real code in
// particles per second, against a plain loop that streams the same particle
// records and only adds velocity times a factor to the positions.
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <cmath>
#include <random>

#include "data/allvars.h"
#include "main/simulation.h"
#include "support/allocator.h"
#include "support/timeline.h"
#include "time_integration/driftfac.h"

namespace
{
// Points at the static sim made on the first setup call; every benchmark afterwards shares it.
sim *Sim = nullptr;

void setup(int n)
{
  static bool started = false;
  // The allocator, All's communicator and the sim object are made only on the first call; later
  // calls only reallocate the particle arrays for the new n.
  if(!started)
    {
      MPI_Comm comm = vortan_test::start_allocator(1024, "bench_drift_kick");
      All.initcomm(comm);
      static sim s(comm);
      Sim = &s;
      start_particles(Sim->Sp);
      started = true;
    }
  simparticles &Sp = Sim->Sp;
  // Frees the arrays of the previous benchmark's size before they are allocated again at n.
  if(Sp.P)
    Sp.free_memory();
  Sp.MaxPart    = n;
  // There is no gas, so one SPH slot is enough.
  Sp.MaxPartSph = 1;
  Sp.allocate_memory();
  Sp.NumPart = n;
  Sp.NumGas  = 0;
  double c[3] = {0, 0, 0};
  Sp.set_region(c, 100.0);

  vortan_test::set_newtonian_run();
  All.MaxSizeTimestep   = 0.01;
  All.MinSizeTimestep   = 0;
  All.ErrTolIntAccuracy = 0.025;
  All.SofteningTable[0] = All.SofteningTable[1] = 0.01;
  All.Ti_Current        = 0;

  // Seeded the same on every call, so each benchmark starts from identical particles.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  for(int i = 0; i < n; i++)
    {
      particle_data &p = Sp.P[i];
      p.setType(1);
      p.setMass(1);
      p.ID.set(i + 1);
      for(int k = 0; k < 3; k++)
        {
          p.Vel[k]       = u(rng);
          // A nonzero acceleration, so the kick changes the velocities.
          p.GravAccel[k] = 100 * u(rng);
        }
      double x[3] = {u(rng), u(rng), u(rng)};
      Sp.pos_to_intpos(x, p.IntPos);
    }
  // Every bin is marked synchronized and begins its step at time 0.
  for(int b = 0; b < TIMEBIN_COUNT; b++)
    {
      Sp.TimeBinSynchronized[b] = 1;
      All.Ti_begstep[b]         = 0;
    }
  Sp.reconstruct_timebins();
}

void BM_drift_all_particles(benchmark::State &state)
{
  setup(state.range(0));
  for(auto _ : state)
    {
      // Each iteration advances the integer time by 16 ticks, so every drift moves the particles.
      All.Ti_Current += 16;
      Sim->Sp.drift_all_particles();
    }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * sizeof(particle_data));
}

void BM_timestep_and_first_half_kick(benchmark::State &state)
{
  setup(state.range(0));
  // Active bins are marked once, before the timed loop, and are not marked again inside it.
  Sim->Sp.mark_active_timebins();
  for(auto _ : state)
    Sim->find_timesteps_and_do_gravity_step_first_half();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: the same records, streamed with nothing but the position update.
void BM_plain_position_update(benchmark::State &state)
{
  setup(state.range(0));
  particle_data *P = Sim->Sp.P;
  int n            = state.range(0);
  // Converts a velocity into the integer-position step over 16 ticks of Timebase_interval, the
  // same 16 ticks that BM_drift_all_particles advances per iteration.
  double fac       = Sim->Sp.FacCoordToInt * 16 * All.Timebase_interval;
  for(auto _ : state)
    {
      for(int i = 0; i < n; i++)
        for(int k = 0; k < 3; k++)
          P[i].IntPos[k] += static_cast<MyIntPosType>(llrint(P[i].Vel[k] * fac));
      // Keeps the compiler from dropping the position stores as unused.
      benchmark::ClobberMemory();
    }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * sizeof(particle_data));
}

// Two sizes, 4096 and 1048576 particles.
BENCHMARK(BM_drift_all_particles)->Arg(1 << 12)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timestep_and_first_half_kick)->Arg(1 << 12)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_position_update)->Arg(1 << 12)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  MPI_Finalize();
  return 0;
}
