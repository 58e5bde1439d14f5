// Limits of the SPH walks that must end the whole job with a message saying
// what ran out: each case sets up a gas scene and then a walk that exceeds
// one limit. ctest matches the message and the time limit catches a rank
// left behind; a case that comes back says "returned", which fails it.
#include <mpi.h>

#include <vector>

#include "sph/density_walk.h"
#include "sph_scene.h"
#include "support/fatal_main.h"

using namespace sph_test;

namespace
{
const gas_scene SCENE{false, 3000, {}, 0.1, false, false, 1.0, 0, 11};

// Walks over every gas particle on the walk's own stacks: a foreign storage
// cut down to the given number of nodes stands for a region that is nearly
// full.
struct walk_setup
{
  gas_run R;
  std::vector<int> targets;

  walk_setup(fetch_type ftype, int maxforeignnodes)
  {
    R.setup(SCENE);
    targets = R.gas_targets();
    R.T.tree_workstack_allocate(sph::default_stack_sizes(R.Sp.NumPart));
    R.T.tree_fetch_storage_allocate(ftype);
    if(maxforeignnodes < R.T.MaxForeignNodes)
      R.T.MaxForeignNodes = maxforeignnodes;
  }
  ~walk_setup()
  {
    R.T.tree_fetch_storage_free();
    R.T.tree_workstack_free();
  }
};

// a density walk across islands that fetches more than 4 nodes
void foreign_storage()
{
  walk_setup S(FETCH_SPH_DENSITY, 4);
  sph &T = S.R.T;
  std::vector<int> start(S.targets.size() + 1);
  const int ngroups = sph_walk::make_target_groups(
      S.targets.data(), static_cast<int>(S.targets.size()), start.data(), S.R.Sp.FacCoordToInt,
      [&](int i) { return S.R.Sp.P[i].IntPos; }, [&](int i) { return S.R.Sp.SphP[i].Hsml; });
  for(int g = 0; g < ngroups; g++)
    T.tree_workstack_add_target(g);
  std::vector<density_source> src(S.R.Sp.NumGas + 1);
  for(int i = 0; i < S.R.Sp.NumGas; i++)
    density_loop::fill(src[i], S.R.Sp, i);
  const int room = 64;
  std::vector<double> store(sph_kernels::density_candidates::doubles(room));
  sph_kernels::density_candidates cand = sph_kernels::density_candidates::over(store.data(), room);
  std::vector<sph_kernels::density_sums> sums(S.targets.size() + 1);
  density_walk<sph> w(T, density_loop{}, All.Ti_Current, S.targets.data(), start.data(), src.data(), cand, sums.data());
  T.tree_cycle_loop(w, FETCH_SPH_DENSITY, walk_timers{CPU_DENSWALK, CPU_DENSFETCH, CPU_DENSWALK, CPU_DENSIMBALANCE});
}
}  // namespace

// Across islands the listeners serve the fetches as in a run.
const vortan_test::fatal_driver vortan_test::FatalDriver = {
    256,
    listeners::serve,
    {
        {"foreign_storage", foreign_storage},
    },
};
