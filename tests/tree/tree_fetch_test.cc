// Walks on the generic cycle loop: every target sees the whole distributed
// tree, on one island through shared memory and on several through the
// listeners' fetches, with ample and with tiny stacks.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "allnodes_walk.h"
#include "gravtree/gravtree.h"
#include "tree_scene.h"

using namespace vortan_test;
typedef gravtree<simparticles> gtree;

namespace
{
MPI_Comm comm() { return Shmem.SimulationComm; }

long long global_sum(long long v)
{
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_LONG_LONG, MPI_SUM, comm());
  return v;
}

struct expectation
{
  long long count = 0;
  double mass     = 0;
  std::uint64_t hash = 0;
};

expectation expected_for(const std::vector<scene_particle> &parts)
{
  expectation e;
  for(auto &p : parts)
    {
      e.count++;
      e.mass += p.mass;
      e.hash += position_hash(p.pos);
    }
  return e;
}

std::vector<int> every_nth(int n, int step)
{
  std::vector<int> v;
  for(int i = 0; i < n; i += step)
    v.push_back(i);
  return v;
}

void expect_whole_tree(const gtree &T, const std::vector<int> &targets, const std::vector<allnodes_result> &res, const expectation &e)
{
  for(int t : targets)
    {
      const allnodes_result &r = res[t < T.MaxPart ? t : T.Tp->NumPart + (t - T.ImportedNodeOffset)];
      EXPECT_EQ(r.count, e.count) << "target " << t;
      EXPECT_NEAR(r.mass, e.mass, 1e-10 * e.mass) << "target " << t;
      EXPECT_EQ(r.hash, e.hash) << "target " << t << ": some particle was missed or seen twice";
    }
}

// non-empty top leaves this task can only open by fetching
int foreign_nonempty_leaves(gtree &T, task_scene &S)
{
  int n = 0;
  for(int k = 0; k < S.D.NTopleaves; k++)
    if(Shmem.GetNodeIDForSimulCommRank[S.D.TaskOfLeaf[k]] != Shmem.GetNodeIDForSimulCommRank[S.D.ThisTask] &&
       T.get_nodep(T.NodeIndex[k])->not_empty)
      n++;
  return n;
}
}  // namespace

TEST(AllNodesWalk, EveryTargetSeesTheWholeTree)
{
  struct
  {
    const char *what;
    bool tiny;
  } cases[] = {{"usual stacks", false}, {"tiny stacks: many cycles and deferrals", true}};

  set_test_softenings();
  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      task_scene S(comm());
      S.setup(make_scene(SCENE_PLUMMER, 3000, 17), 100, 8, 2, 7);
      gtree T;
      build_gravtree(T, S);

      // local particles and imported points (the points of other tasks in
      // this task's leaves) as targets
      std::vector<int> targets = every_nth(S.Sp.NumPart, 40);
      for(int k = 0; k < T.NumPartImported; k += 5)
        targets.push_back(T.ImportedNodeOffset + k);
      int ntargets = static_cast<int>(targets.size());
      walk_stack_sizes sizes   = gtree::default_stack_sizes(S.Sp.NumPart + T.NumPartImported);
      if(c.tiny)
        sizes = walk_stack_sizes{ntargets + 40, ntargets + 100000, 40, 2 * TREE_DESCENT_RESERVE};

      std::vector<allnodes_result> res;
      int cycles = run_allnodes_walk(T, targets, res, sizes);
      expect_whole_tree(T, targets, res, expected_for(S.All_parts));

      long long fetched = global_sum(T.sum_NumForeignNodes + T.sum_NumForeignPoints);
      if(Shmem.listeners_in_use())
        EXPECT_GT(fetched, 0) << "other islands' nodes can only come through the listeners";
      else
        {
          EXPECT_EQ(fetched, 0);
          if(!c.tiny)
            EXPECT_EQ(cycles, 1);
        }
      if(c.tiny)
        EXPECT_GT(cycles, 5);

      // A node is requested once per rank and walk, however many targets
      // need it: at most the foreign leaves and the nodes fetched into the
      // island, and exactly that when a rank is alone on its island.
      long long island_nodes = T.sum_NumForeignNodes;
      MPI_Allreduce(MPI_IN_PLACE, &island_nodes, 1, MPI_LONG_LONG, MPI_SUM, T.TreeSharedMemComm);
      long long bound = foreign_nonempty_leaves(T, S) + island_nodes;
      if(T.TreeSharedMem_NTask == 1)
        EXPECT_EQ(T.NumFetchRequests, bound);
      else
        EXPECT_LE(T.NumFetchRequests, bound);
      // whoever of the island is first fetches for all of it
      long long island_requests = T.NumFetchRequests;
      MPI_Allreduce(MPI_IN_PLACE, &island_requests, 1, MPI_LONG_LONG, MPI_SUM, T.TreeSharedMemComm);
      if(Shmem.listeners_in_use())
        EXPECT_GT(island_requests, 0);

      T.treefree();
    }
}

// Two trees alive at once, walked and released in nested order: each keeps
// its own registration with the listeners.
TEST(AllNodesWalk, TwoTreesRegisteredAndReleasedInNestedOrder)
{
  set_test_softenings();
  task_scene A(comm()), B(comm());
  A.setup(make_scene(SCENE_RANDOM_BOX, 1500, 23), 80, 6, 1, 5);
  B.setup(make_scene(SCENE_PLUMMER, 1200, 29), 60, 6, 2, 0);

  gtree TA, TB;
  build_gravtree(TA, A);
  build_gravtree(TB, B);
  if(Shmem.listeners_in_use())
    {
      EXPECT_EQ(TA.TreeInfoHandle, 0);
      EXPECT_EQ(TB.TreeInfoHandle, 1);
    }

  for(int round = 0; round < 2; round++)
    {
      std::vector<allnodes_result> res;
      std::vector<int> ta = every_nth(A.Sp.NumPart, 97), tb = every_nth(B.Sp.NumPart, 89);
      run_allnodes_walk(TA, ta, res, gtree::default_stack_sizes(A.Sp.NumPart));
      expect_whole_tree(TA, ta, res, expected_for(A.All_parts));
      run_allnodes_walk(TB, tb, res, gtree::default_stack_sizes(B.Sp.NumPart));
      expect_whole_tree(TB, tb, res, expected_for(B.All_parts));
    }

  TB.treefree();
  TA.treefree();
}

// The same walk after the domain decomposition has placed the particles: no
// particle lies outside its task's leaves, so none is exported, and the walk
// still sees every particle once.
TEST(AllNodesWalk, AfterTheDomainDecomposition)
{
  set_test_softenings();
  All.TopNodeFactor                    = 2.5;
  All.TopNodeAllocFactor               = 0.08;
  All.NumCurrentTiStep                 = 0;
  All.Ti_Current                       = 0;
  All.ActivePartFracForNewDomainDecomp = 0.01;

  simparticles Sp(comm());
  domain<simparticles> D(comm(), &Sp);
  start_particles(Sp);

  // every task starts with an arbitrary share of the scene
  std::vector<scene_particle> parts = make_scene(SCENE_PLUMMER, 4000, 37);
  int n = 0;
  for(int i = D.ThisTask; i < static_cast<int>(parts.size()); i += D.NTask)
    n++;
  Sp.MaxPart    = 2 * n + 100;
  Sp.MaxPartSph = 1;
  Sp.allocate_memory();
  Sp.set_region(SCENE_CENTER, SCENE_REGION);
  Sp.NumPart = n;
  Sp.NumGas  = 0;
  for(int i = D.ThisTask, k = 0; i < static_cast<int>(parts.size()); i += D.NTask, k++)
    {
      particle_data &P = Sp.P[k];
      for(int j = 0; j < 3; j++)
        P.IntPos[j] = parts[i].pos[j];
      P.setMass(parts[i].mass);
      P.setType(1);
      P.setSofteningClass(parts[i].softclass);
      P.ID.set(i + 1);
      P.GravCost = 1;
    }
  Sp.reconstruct_timebins();
  Sp.mark_active_timebins();
  D.domain_decomposition(STANDARD);

  // the frame may have widened: the expectation is taken afterwards
  std::vector<scene_particle> now(Sp.NumPart);
  for(int i = 0; i < Sp.NumPart; i++)
    {
      for(int j = 0; j < 3; j++)
        now[i].pos[j] = Sp.P[i].IntPos[j];
      now[i].mass = Sp.P[i].getMass();
    }
  int bytes = Sp.NumPart * sizeof(scene_particle), total;
  std::vector<int> counts(D.NTask), offs(D.NTask);
  MPI_Allgather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, comm());
  MPI_Allreduce(&bytes, &total, 1, MPI_INT, MPI_SUM, comm());
  for(int t = 1; t < D.NTask; t++)
    offs[t] = offs[t - 1] + counts[t - 1];
  std::vector<scene_particle> all(total / sizeof(scene_particle));
  MPI_Allgatherv(now.data(), bytes, MPI_BYTE, all.data(), counts.data(), offs.data(), MPI_BYTE, comm());
  ASSERT_EQ(all.size(), parts.size());

  {
    gtree T;
    T.treeallocate(Sp.MaxPart, &Sp, &D);
    T.treebuild(Sp.NumPart, nullptr);
    EXPECT_EQ(T.NumPartExported, 0);
    EXPECT_EQ(T.NumPartImported, 0);
    std::vector<int> targets = every_nth(Sp.NumPart, 50);
    std::vector<allnodes_result> res;
    run_allnodes_walk(T, targets, res, gtree::default_stack_sizes(Sp.NumPart));
    expect_whole_tree(T, targets, res, expected_for(all));
    T.treefree();
  }
  D.domain_free();
  Sp.free_memory();
}

// A request sent by hand to the listener of another island, for a node whose
// children are all particles: counts and points come back, no node message.
TEST(Listener, NodeOfParticlesYieldsPointsOnly)
{
  if(!Shmem.listeners_in_use())
    GTEST_SKIP() << "needs listeners";

  set_test_softenings();
  task_scene S(comm());
  S.setup(make_scene(SCENE_PLUMMER, 2000, 31), 100, 6);
  gtree T;
  build_gravtree(T, S);

  // task 0 picks one of its nodes below a top leaf with particles only
  int pick[2] = {-1, 0};
  if(S.D.ThisTask == 0)
    for(int q = T.MaxPart + S.D.NTopnodes; q < T.MaxPart + T.NumNodes && pick[0] < 0; q++)
      {
        gravnode *n = T.get_nodep(q);
        int count   = 0;
        bool only   = true;
        for(int p = n->nextnode; p != n->sibling; count++)
          if(p < T.MaxPart)
            p = T.Nextnode[p];
          else
            {
              only = false;
              break;
            }
        if(only && count > 0)
          {
            pick[0] = q;
            pick[1] = count;
          }
      }
  MPI_Bcast(pick, 2, MPI_INT, 0, comm());
  ASSERT_GE(pick[0], 0);

  T.tree_workstack_allocate(gtree::default_stack_sizes(S.Sp.NumPart));
  T.tree_fetch_storage_allocate(FETCH_GRAVTREE);
  T.prepare_shared_memory_access();
  if(S.D.ThisTask == S.D.NTask - 1) // on the last island
    {
      node_req req{0, pick[0]};
      int listener = Shmem.GetGhostRankForSimulCommRank[0];
      MPI_Send(&req, 1, mpi_record_type<node_req>(), listener, TAG_FETCH_GRAVITY + T.TreeInfoHandle, MPI_COMM_WORLD);
      node_count_info info;
      MPI_Recv(&info, 1, mpi_record_type<node_count_info>(), listener, TAG_N, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      EXPECT_EQ(info.count_nodes, 0);
      EXPECT_EQ(info.count_parts, pick[1]);
      std::vector<foreign_gravpoint_data> pts(info.count_parts);
      MPI_Recv(pts.data(), info.count_parts, mpi_record_type<foreign_gravpoint_data>(), listener, TAG_PDATA, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      for(auto &p : pts)
        EXPECT_EQ(p.Nextnode, -1);
      usleep(200000);
      int pending = 0;
      MPI_Iprobe(listener, TAG_NODES, MPI_COMM_WORLD, &pending, MPI_STATUS_IGNORE);
      EXPECT_EQ(pending, 0) << "no node records for a node of particles";
    }
  MPI_Barrier(comm());
  T.cleanup_shared_memory_access();
  T.tree_fetch_storage_free();
  T.tree_workstack_free();
  T.treefree();
}

// Attachment of fetched records under the node that asked for them: nodes
// first, then points, chained behind each other and ending at the node's
// sibling; a second attachment of the same node (another rank of the island
// was first) leaves everything as it was.
TEST(Fetch, AttachmentLinksNodesThenPointsAndIsDoneOnce)
{
  struct
  {
    const char *what;
    int nn, np;
  } cases[] = {{"nodes and points", 2, 3}, {"points only", 0, 2}, {"nodes only", 3, 0}};

  for(auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      gtree T;
      std::vector<gravnode> storage_nodes(8);
      std::vector<foreign_gravpoint_data> storage_points(8);
      T.Foreign_Nodes     = storage_nodes.data();
      T.Foreign_Points    = storage_points.data();
      T.MaxForeignNodes   = 8;
      T.MaxForeignPoints  = 8;
      T.EndOfTreePoints   = 1000;
      T.EndOfForeignNodes = 5000;

      gravnode asking{};
      asking.sibling         = 77;
      asking.sibling_shmrank = 3;
      asking.nextnode        = 1234; // a placeholder
      asking.set_cannot_be_opened_locally(1);

      std::vector<gravnode> nodes(c.nn);
      for(int j = 0; j < c.nn; j++)
        {
          memset(static_cast<void *>(&nodes[j]), 0, sizeof(gravnode));
          nodes[j].mass                 = j + 1;
          nodes[j].cannot_be_opened_locally = 1;
          nodes[j].access               = 1;
          nodes[j].flag_already_fetched = ~0ULL;
        }
      std::vector<foreign_gravpoint_data> points(c.np);
      for(int j = 0; j < c.np; j++)
        {
          memset(static_cast<void *>(&points[j]), 0, sizeof(foreign_gravpoint_data));
          points[j].Mass     = 10 + j;
          points[j].Nextnode = -1;
        }

      ASSERT_TRUE(T.tree_attach_fetched(&asking, c.nn, nodes.data(), c.np, points.data()));
      EXPECT_EQ(asking.get_cannot_be_opened_locally(), 0);
      EXPECT_EQ(asking.nextnode_shmrank, Shmem.Island_ThisTask);
      EXPECT_EQ(asking.access, 0) << "lock released";

      // follow the chain from the asking node
      int p = asking.nextnode, r = asking.nextnode_shmrank, seen_nodes = 0, seen_points = 0;
      while(!(p == asking.sibling))
        {
          ASSERT_EQ(r, Shmem.Island_ThisTask);
          if(p >= T.EndOfTreePoints && p < T.EndOfForeignNodes)
            {
              EXPECT_EQ(seen_points, 0) << "nodes come first";
              gravnode &f = T.Foreign_Nodes[p - T.EndOfTreePoints];
              EXPECT_EQ(f.mass, ++seen_nodes);
              EXPECT_EQ(f.nextnode, -1);
              EXPECT_EQ(f.access, 0);
              EXPECT_EQ(f.flag_already_fetched, 0u);
              EXPECT_EQ(f.get_cannot_be_opened_locally(), 1) << "its own children must be fetched again";
              p = f.sibling;
              r = f.sibling_shmrank;
            }
          else
            {
              ASSERT_GE(p, T.EndOfForeignNodes);
              foreign_gravpoint_data &f = T.Foreign_Points[p - T.EndOfForeignNodes];
              EXPECT_EQ(f.Mass, 10 + seen_points++);
              p = f.Nextnode;
              r = f.Nextnode_shmrank;
            }
          ASSERT_LE(seen_nodes + seen_points, c.nn + c.np);
        }
      EXPECT_EQ(r, asking.sibling_shmrank) << "the last entry leads to the asking node's sibling";
      EXPECT_EQ(seen_nodes, c.nn);
      EXPECT_EQ(seen_points, c.np);
      EXPECT_EQ(T.sum_NumForeignNodes, c.nn);
      EXPECT_EQ(T.sum_NumForeignPoints, c.np);

      int first = asking.nextnode;
      EXPECT_FALSE(T.tree_attach_fetched(&asking, c.nn, nodes.data(), c.np, points.data()));
      EXPECT_EQ(asking.nextnode, first);
      EXPECT_EQ(T.NumForeignNodes, c.nn);
      EXPECT_EQ(T.NumForeignPoints, c.np);
      EXPECT_EQ(T.sum_NumForeignNodes, c.nn);

      T.Foreign_Nodes  = nullptr;
      T.Foreign_Points = nullptr;
    }
}
