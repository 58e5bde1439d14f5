// Paths of the trees and the listeners that must end the whole job: each case
// sets up a small scene and then misuses it. ctest matches the message and
// the time limit catches a rank left behind; a case that comes back says
// "returned", which fails it.
#include <mpi.h>
#include <unistd.h>

#include <vector>

#include "gravtree/gravtree.h"
#include "support/fatal_main.h"
#include "tree_scene.h"

using namespace vortan_test;
typedef gravtree<simparticles> gtree;

namespace
{
MPI_Comm comm() { return Shmem.SimulationComm; }

void built_tree(task_scene &S, gtree &T, scene_kind kind = SCENE_PLUMMER, int n = 1000)
{
  set_test_softenings();
  S.setup(make_scene(kind, n, 7), 60, 6);
  build_gravtree(T, S);
}

// five particles at one point on task 0 cannot be separated by any node
void identical_coordinates()
{
  set_test_softenings();
  std::vector<scene_particle> parts(5, particle_at(0.3, 0.6, 0.7));
  task_scene S(comm());
  S.on_task0(parts);
  gtree T;
  build_gravtree(T, S);
}

// allocation with a factor that no index space or no growth can serve
void allocate_with_factor(double factor)
{
  set_test_softenings();
  task_scene S(comm());
  S.setup(make_scene(SCENE_RANDOM_BOX, 1000, 1), 100, 4);
  All.TreeAllocFactor = factor;
  gtree T;
  T.treeallocate(S.Sp.NumPart, &S.Sp, &S.D);
}

void index_space_overflow() { allocate_with_factor(1e7); }
void zero_alloc_factor() { allocate_with_factor(0); }

void tiny_fetch_stack()
{
  task_scene S(comm());
  gtree T;
  built_tree(S, T);
  T.tree_workstack_allocate(walk_stack_sizes{1000, 2000, 100, 10});
}

// trees are released in the reverse order of their allocation
void release_older_first()
{
  task_scene A(comm()), B(comm());
  gtree TA, TB;
  built_tree(A, TA);
  built_tree(B, TB, SCENE_RANDOM_BOX, 500);
  TA.treefree();
  MPI_Barrier(comm());
  usleep(2000000); // the listener's verdict ends the job meanwhile
}

// a request for a tree that no walk has registered
void request_for_unregistered_tree()
{
  task_scene S(comm());
  gtree T;
  built_tree(S, T);
  if(S.D.ThisTask == S.D.NTask - 1)
    {
      node_req req{0, T.MaxPart};
      MPI_Send(&req, 1, mpi_record_type<node_req>(), Shmem.GetGhostRankForSimulCommRank[0], TAG_FETCH_GRAVITY + T.TreeInfoHandle,
               MPI_COMM_WORLD);
      node_count_info info;
      MPI_Recv(&info, 1, mpi_record_type<node_count_info>(), Shmem.GetGhostRankForSimulCommRank[0], TAG_N, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
    }
  MPI_Barrier(comm());
}

// the neighbour tree's requests come with SPH
void neighbour_tree_request()
{
  if(Shmem.Sim_ThisTask == Shmem.Sim_NTask - 1)
    {
      node_req req{0, 0};
      MPI_Send(&req, 1, mpi_record_type<node_req>(), Shmem.GetGhostRankForSimulCommRank[0], TAG_FETCH_SPH_DENSITY, MPI_COMM_WORLD);
    }
  MPI_Barrier(comm());
  usleep(2000000);
}

// started without listeners: the islands cannot reach each other
void no_listeners_across_islands()
{
  task_scene S(comm());
  gtree T;
  built_tree(S, T);
}

}  // namespace

// The listeners serve as in a run; the last case starts without them.
const fatal_driver vortan_test::FatalDriver = {
    256,
    listeners::serve,
    {
        {"identical_coordinates", identical_coordinates},
        {"index_space_overflow", index_space_overflow},
        {"zero_alloc_factor", zero_alloc_factor},
        {"tiny_fetch_stack", tiny_fetch_stack},
        {"release_older_first", release_older_first},
        {"request_for_unregistered_tree", request_for_unregistered_tree},
        {"neighbour_tree_request", neighbour_tree_request},
        {"no_listeners_across_islands", no_listeners_across_islands, {}, listeners::none},
    },
};
