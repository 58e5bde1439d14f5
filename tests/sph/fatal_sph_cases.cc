// Limits of the SPH walks that must end the whole job with a message saying
// what ran out: each case sets up a gas scene and then a walk that exceeds
// one limit. ctest matches the message and the time limit catches a rank
// left behind; a case that comes back says "returned", which fails it.
#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sph/density_walk.h"
#include "sph_scene.h"
#include "support/allocator.h"

using namespace sph_test;

namespace
{
const gas_scene SCENE{false, 3000, {}, 0.1, false, false, 1.0, 0, 11};

// One density walk over every gas particle with a neighbour list of the
// given room; a foreign storage cut down to the given number of nodes stands
// for a region that is nearly full.
void density_walk_with(int maxngbs, int maxforeignnodes)
{
  gas_run R;
  R.setup(SCENE);
  sph &T = R.T;
  T.tree_workstack_allocate(sph::default_stack_sizes(R.Sp.NumPart));
  for(int i : R.gas_targets())
    T.tree_workstack_add_target(i);
  T.tree_fetch_storage_allocate(FETCH_SPH_DENSITY);
  if(maxforeignnodes < T.MaxForeignNodes)
    T.MaxForeignNodes = maxforeignnodes;
  std::vector<ngbdata_density> list(maxngbs);
  density_walk<sph> w(T, density_walk_params{All.Ti_Current, R.Sp.FacIntToCoord}, list.data(), maxngbs);
  T.tree_cycle_loop(w, FETCH_SPH_DENSITY, walk_timers{CPU_DENSWALK, CPU_DENSFETCH, CPU_DENSWALK, CPU_DENSIMBALANCE});
  T.tree_fetch_storage_free();
  T.tree_workstack_free();
}

// a walk across islands that fetches more than 4 nodes
void foreign_storage() { density_walk_with(MAX_NGBS, 4); }

// 16 entries for 64 neighbours
void neighbour_list() { density_walk_with(16, 1 << 30); }

struct fatal_case
{
  const char *name;
  void (*run)();
};
const fatal_case cases[] = {
    {"foreign_storage", foreign_storage},
    {"neighbour_list", neighbour_list},
};
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  vortan_test::start_allocator(256, "fatal_sph_out", listeners::serve);
  if(argc < 2)
    {
      printf("usage: fatal_sph_cases <case>\n");
      finish_processes();
      return 2;
    }
  for(const fatal_case &c : cases)
    if(strcmp(argv[1], c.name) == 0)
      {
        c.run();
        printf("case %s returned\n", c.name);
        fflush(stdout);
        finish_processes();
        return 1;
      }
  printf("unknown case %s\n", argv[1]);
  finish_processes();
  return 2;
}
