// SPH rates in particles per second on one core: the cell-list reference's
// density and force sums over gas that has settled its smoothing lengths,
// and its whole smoothing-length iteration from a first guess. The tree walks
// are measured beside it on the same gas.
//
//   bench/sph/bench_sph [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "support/cell_list_reference.h"

namespace
{
using namespace sph_reference;

const int DES_NUM_NGB        = 64;
const double MAX_NGB_DEV     = 1;
const double CORNER[3]       = {-1, -1, -1};
const double LEN             = 4;  // the unit cube of gas sits within half of the frame
const double FAC_INT_TO_COORD = LEN / 18446744073709551616.0;

// Uniform random gas in the unit cube, at rest but for small random
// velocities, with the smoothing length of a uniform medium as first guess.
std::vector<gas_particle> make_gas(int n)
{
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0, 1);
  double h0 = std::cbrt(DES_NUM_NGB / (FOUR_PI_THIRDS * n));
  std::vector<gas_particle> gas(n);
  for(gas_particle &g : gas)
    {
      double x[3] = {u(rng), u(rng), u(rng)};
      coord_to_intpos(x, CORNER, LEN, g.IntPos);
      g.Mass             = 1.0 / n;
      g.SphP.Hsml        = h0;
      g.SphP.EntropyPred = 1;
      for(int k = 0; k < 3; k++)
        g.SphP.VelPred[k] = 0.1 * (u(rng) - 0.5);
    }
  return gas;
}

// Gas with converged smoothing lengths and complete hydro cores, made once
// per particle number.
struct settled
{
  std::vector<gas_particle> gas;
  std::unique_ptr<cell_list_reference> cells;
  density_report report;
};

settled &settled_gas(int n)
{
  static std::map<int, settled> cache;
  auto it = cache.find(n);
  if(it != cache.end())
    return it->second;
  settled &s = cache[n];
  s.gas      = make_gas(n);
  s.cells.reset(new cell_list_reference(s.gas, FAC_INT_TO_COORD));
  s.report = s.cells->density(s.cells->cell_order(), {DES_NUM_NGB, MAX_NGB_DEV});
  return s;
}

void BM_cell_list_density_pass(benchmark::State &state)
{
  int n               = state.range(0);
  settled &s          = settled_gas(n);
  std::vector<int> tl = s.cells->cell_order();
  for(auto _ : state)
    s.cells->density_pass(tl);
  double ngb = 0;
  for(const gas_particle &g : s.gas)
    ngb += g.SphP.NumNgb;
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ngb"] = ngb / n;
}

void BM_cell_list_hydro_pass(benchmark::State &state)
{
  int n               = state.range(0);
  settled &s          = settled_gas(n);
  std::vector<int> tl = s.cells->cell_order();
  hydro_params par    = {0.8, 1, 0};
  for(auto _ : state)
    s.cells->hydro_forces(tl, par, 1.0);
  state.SetItemsProcessed(state.iterations() * n);
}

// From the uniform first guess to converged smoothing lengths; the cell
// binning is included, as a walk's time includes its tree.
void BM_cell_list_density_iteration(benchmark::State &state)
{
  int n                        = state.range(0);
  std::vector<gas_particle> gas = make_gas(n);
  double h0                    = gas[0].SphP.Hsml;
  density_report rep;
  for(auto _ : state)
    {
      state.PauseTiming();
      for(gas_particle &g : gas)
        g.SphP.Hsml = h0;
      state.ResumeTiming();
      cell_list_reference cells(gas, FAC_INT_TO_COORD);
      rep = cells.density(cells.cell_order(), {DES_NUM_NGB, MAX_NGB_DEV});
    }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["passes"] = rep.passes;
}

BENCHMARK(BM_cell_list_density_pass)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cell_list_hydro_pass)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cell_list_density_iteration)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  MPI_Finalize();
  return 0;
}
