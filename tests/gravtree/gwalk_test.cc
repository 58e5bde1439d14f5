// The gravity walk over the distributed tree against direct summation of the
// same softened pair kernel, on one island and across islands, with points
// imported into other tasks' leaves: exact when every node is opened, errors
// that fall with the opening angle and the force tolerance, the interaction
// counts of the cost model, inactive particles as sources only, and a timing
// report that stays finite.
#include <gtest/gtest.h>
#include <mpi.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "gwalk_scene.h"

using namespace vortan_test;


// Largest difference from direct summation, relative to the sum of the
// magnitudes of the pair terms, when every node is opened and the sources
// beyond the softening are summed in single precision: the rounding of an
// offset relative to the distance, a few units of 2^-24 per term.
constexpr double FLOAT_KERNEL_BOUND = 1e-6;

// With every node opened the walk is direct summation in another order, also
// for the points imported into other tasks' leaves and for coincident pairs;
// to rounding (relative to the result) with double kernels, within
// FLOAT_KERNEL_BOUND of the terms' magnitudes with float ones.
TEST(GravityWalk, EveryNodeOpenedIsDirectSummation)
{
  set_test_softenings();
  std::vector<scene_particle> parts = scene_with_coincident_pairs(1500, 3);
  const long long n                 = static_cast<long long>(parts.size());
  std::vector<double> magnitudes;

  const struct
  {
    const char *what;
    criterion c;
    bool single;
    double bound;
  } cases[] = {
      {"geometric, opening angle 0, double", {0, 0.0, 0.005}, false, 1e-12},
      {"relative, no previous acceleration (OldAcc = 0), double", {1, 0.7, 0.005}, false, 1e-12},
      {"geometric, opening angle 0, float", {0, 0.0, 0.005}, true, FLOAT_KERNEL_BOUND},
      {"relative, no previous acceleration (OldAcc = 0), float", {1, 0.7, 0.005}, true, FLOAT_KERNEL_BOUND},
  };
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      walk_scene W(parts, 7);
      W.T.FloatKernels = c.single;
      for(int i = 0; i < W.S.Sp.NumPart; i++)
        W.S.Sp.P[i].OldAcc = 0;
      W.walk(c.c);
      std::vector<outcome> res   = gather_by_id(W.S.Sp);
      std::vector<double> direct = direct_accelerations(parts, W.S.Sp.FacIntToCoord);
      ASSERT_EQ(static_cast<long long>(res.size()), n);

      double momentum[3] = {0, 0, 0}, scale = 0;
      for(const outcome &o : res)
        {
          const double *d = &direct[3 * (o.id - 1)];
          double diff[3]  = {o.acc[0] - d[0], o.acc[1] - d[1], o.acc[2] - d[2]};
          if(c.single && magnitudes.empty())
            magnitudes = pair_magnitude_sums(parts, W.S.Sp.FacIntToCoord);
          EXPECT_LE(norm(diff), c.bound * (c.single ? magnitudes[o.id - 1] : norm(d))) << "ID " << o.id;
          // every target meets every particle, itself and its twin included
          EXPECT_EQ(o.cost, n) << "ID " << o.id;
          const double m = parts[o.id - 1].mass;
          for(int k = 0; k < 3; k++)
            momentum[k] += m * o.acc[k];
          scale += m * norm(o.acc);
        }
      // the pair forces cancel: sum of m a is zero to rounding
      EXPECT_LE(norm(momentum), 0.1 * c.bound * scale);

      long long counts[2] = {W.T.interactioncountPP, W.T.interactioncountPN};
      MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_LONG_LONG, MPI_SUM, comm());
      EXPECT_EQ(counts[0], n * n);
      EXPECT_EQ(counts[1], 0);
    }
}

// Errors against direct summation fall as the opening angle and the force
// tolerance fall; the relative criterion keeps 99 of 100 particles below its
// tolerance.
TEST(GravityWalk, ErrorsFallWithTheOpeningParameter)
{
  set_test_softenings();
  std::vector<scene_particle> parts = make_scene(SCENE_PLUMMER, 3000, 11);
  walk_scene W(parts, 9);
  std::vector<double> direct = direct_accelerations(parts, W.S.Sp.FacIntToCoord);

  struct
  {
    const char *what;
    std::vector<criterion> steps; // from loose to tight
  } families[] = {
      {"geometric", {{0, 1.0, 0}, {0, 0.7, 0}, {0, 0.5, 0}, {0, 0.3, 0}}},
      {"relative", {{1, 0.0, 0.02}, {1, 0.0, 0.005}, {1, 0.0, 0.001}}},
  };
  for(auto &f : families)
    {
      double last_median = 1, last_p99 = 1;
      long long last_cost = 0;
      for(const criterion &c : f.steps)
        {
          if(c.relative)
            {
              // OldAcc from a geometric walk, as at the start of a run
              W.walk({0, 0.7, 0});
              W.set_oldacc();
            }
          W.walk(c);
          std::vector<double> err = relative_errors(gather_by_id(W.S.Sp), direct);
          const double median = percentile(err, 0.5), p99 = percentile(err, 0.99);
          long long cost      = W.T.interactioncountPP + W.T.interactioncountPN;
          MPI_Allreduce(MPI_IN_PLACE, &cost, 1, MPI_LONG_LONG, MPI_SUM, comm());
          std::string label = std::string(f.what) + (c.relative ? " ErrTolForceAcc=" + std::to_string(c.errtol)
                                                                  : " ErrTolTheta=" + std::to_string(c.theta));
          SCOPED_TRACE(label);
          int rank;
          MPI_Comm_rank(comm(), &rank);
          if(rank == 0)
            printf("%-40s median %.3g  99%% %.3g  interactions/particle %.1f\n", label.c_str(), median, p99,
                   static_cast<double>(cost) / parts.size());
          EXPECT_LT(median, last_median);
          EXPECT_LT(p99, last_p99);
          EXPECT_GT(cost, last_cost);
          // the criterion bounds each node's neglected term by the tolerance
          // times the previous acceleration; the sum of them stays below it
          if(c.relative)
            EXPECT_LT(p99, c.errtol);
          last_median = median;
          last_p99    = p99;
          last_cost   = cost;
        }
    }
  // a usual setting: one per cent at most for 99 of 100 particles
  W.walk({0, 0.5, 0});
  EXPECT_LT(percentile(relative_errors(gather_by_id(W.S.Sp), direct), 0.99), 0.01);
}

// Targets walked in groups: a group opens every node that one of its targets
// would open alone, so each target meets at least as many entries as in a
// walk of its own (a node opened turns into one or more entries), and the
// errors are no larger. Every seventh particle sits on another task than its
// leaf, so groups mix own particles with imported points; on several islands
// the groups also open nodes fetched from other islands.
TEST(GravityWalk, GroupsAreNeverCoarserThanSingleTargets)
{
  set_test_softenings();
  std::vector<scene_particle> parts = make_scene(SCENE_PLUMMER, 3000, 13);
  walk_scene W(parts, 7);
  std::vector<double> direct = direct_accelerations(parts, W.S.Sp.FacIntToCoord);

  int ntask, islands = 1;
  MPI_Comm_size(comm(), &ntask);
  for(int t = 1; t < ntask; t++)
    if(Shmem.GetNodeIDForSimulCommRank[t] != Shmem.GetNodeIDForSimulCommRank[0])
      islands = 2;

  const criterion cases[] = {{0, 0.5, 0}, {0, 0.8, 0}, {1, 0.5, 0.005}, {1, 0.5, 0.02}};
  for(const criterion &c : cases)
    {
      SCOPED_TRACE(c.relative ? "relative ErrTolForceAcc=" + std::to_string(c.errtol) : "geometric ErrTolTheta=" + std::to_string(c.theta));
      if(c.relative)
        {
          W.T.GroupMaxTargets = gwalk::GROUP_DEFAULT_TARGETS;
          W.walk({0, 0.7, 0});
          W.set_oldacc();
        }
      W.T.GroupMaxTargets = 1;
      W.walk(c);
      const std::vector<outcome> single = gather_by_id(W.S.Sp);
      int groups_single                 = W.T.NumGroups;

      W.T.GroupMaxTargets = gwalk::GROUP_DEFAULT_TARGETS;
      W.walk(c);
      const std::vector<outcome> grouped = gather_by_id(W.S.Sp);
      int groups                         = W.T.NumGroups;
      long long foreign                  = W.T.NumForeignNodes;
      MPI_Allreduce(MPI_IN_PLACE, &groups_single, 1, MPI_INT, MPI_SUM, comm());
      MPI_Allreduce(MPI_IN_PLACE, &groups, 1, MPI_INT, MPI_SUM, comm());
      MPI_Allreduce(MPI_IN_PLACE, &foreign, 1, MPI_LONG_LONG, MPI_SUM, comm());

      // real groups: several targets per descent on average
      EXPECT_EQ(groups_single, static_cast<int>(parts.size()));
      EXPECT_LT(groups * 4, groups_single);
      if(islands > 1)
        EXPECT_GT(foreign, 0);

      ASSERT_EQ(grouped.size(), single.size());
      int coarser = 0;
      for(size_t k = 0; k < grouped.size(); k++)
        if(grouped[k].cost < single[k].cost)
          {
            if(++coarser <= 5)
              ADD_FAILURE() << "ID " << grouped[k].id << " meets " << grouped[k].cost << " entries in its group, " << single[k].cost
                            << " alone";
          }
      EXPECT_EQ(coarser, 0);

      const std::vector<double> es = relative_errors(single, direct), eg = relative_errors(grouped, direct);
      EXPECT_LE(percentile(eg, 0.5), percentile(es, 0.5));
      EXPECT_LE(percentile(eg, 0.9), percentile(es, 0.9));
      EXPECT_LE(percentile(eg, 0.99), percentile(es, 0.99));
      EXPECT_LE(*std::max_element(eg.begin(), eg.end()), *std::max_element(es.begin(), es.end()));
    }
}

// Only active particles are walked and written; inactive ones, here or
// imported into other tasks' leaves, still attract.
TEST(GravityWalk, InactiveParticlesAreSourcesOnly)
{
  set_test_softenings();
  std::vector<scene_particle> parts = make_scene(SCENE_RANDOM_BOX, 1200, 5);
  std::vector<double> magnitudes;
  for(bool single : {false, true})
  {
  SCOPED_TRACE(single ? "float kernels" : "double kernels");
  walk_scene W(parts, 5);
  W.T.FloatKernels = single;
  auto active = [](long long id) { return id % 3 != 0; };
  W.activate(active);
  for(int i = 0; i < W.S.Sp.NumPart; i++)
    {
      W.S.Sp.P[i].GravAccel = vector<double>(7, 7, 7);
      W.S.Sp.P[i].GravCost  = 11;
    }
  W.walk({0, 0.0, 0});
  std::vector<double> direct = direct_accelerations(parts, W.S.Sp.FacIntToCoord);
  for(const outcome &o : gather_by_id(W.S.Sp))
    if(active(o.id))
      {
        const double *d = &direct[3 * (o.id - 1)];
        double diff[3]  = {o.acc[0] - d[0], o.acc[1] - d[1], o.acc[2] - d[2]};
        if(single && magnitudes.empty())
          magnitudes = pair_magnitude_sums(parts, W.S.Sp.FacIntToCoord);
        EXPECT_LE(norm(diff), single ? FLOAT_KERNEL_BOUND * magnitudes[o.id - 1] : 1e-12 * norm(d)) << "ID " << o.id;
        EXPECT_EQ(o.cost, static_cast<int>(parts.size())) << "ID " << o.id;
      }
    else
      {
        EXPECT_EQ(o.acc[0], 7.0) << "ID " << o.id;
        EXPECT_EQ(o.acc[2], 7.0) << "ID " << o.id;
        EXPECT_EQ(o.cost, 11) << "ID " << o.id;
      }
  }
}

// GravCost is an int: a count beyond its range stays at the largest value,
// for particles walked here and for those walked as points elsewhere; without
// MeasureCostFlag it is left alone.
TEST(GravityWalk, CostCountSaturates)
{
  set_test_softenings();
  std::vector<scene_particle> parts = make_scene(SCENE_PLUMMER, 800, 13);
  const struct
  {
    bool measure;
    int expect;
  } cases[] = {{true, INT_MAX}, {false, INT_MAX - 5}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.measure ? "cost measured" : "cost not measured");
      walk_scene W(parts, 4);
      for(int i = 0; i < W.S.Sp.NumPart; i++)
        W.S.Sp.P[i].GravCost = INT_MAX - 5;
      W.walk({0, 0.5, 0}, false, c.measure);
      for(const outcome &o : gather_by_id(W.S.Sp))
        EXPECT_EQ(o.cost, c.expect) << "ID " << o.id;
    }
}

// The gravity block of the timings log holds finite numbers also for a walk
// without active particles and with tasks that hold no particles.
TEST(GravityWalk, TimingReportIsFinite)
{
  set_test_softenings();
  std::vector<scene_particle> parts = make_scene(SCENE_PLUMMER, 600, 17);
  int rank;
  MPI_Comm_rank(comm(), &rank);

  const struct
  {
    const char *what;
    bool on_task0, none_active;
  } cases[] = {{"no active particle", false, true}, {"all particles on task 0", true, false}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      FILE *fd         = rank == 0 ? tmpfile() : nullptr;
      Logs.FdTimings   = fd;
      walk_scene W(parts, 0);
      if(c.on_task0)
        {
          W.S.Sp.free_memory();
          W.S.on_task0(parts);
          W.activate([](long long) { return true; });
        }
      if(c.none_active)
        W.activate([](long long) { return false; });
      W.walk({0, 0.5, 0});
      Logs.FdTimings = nullptr;
      if(rank != 0)
        continue;
      ASSERT_NE(fd, nullptr);
      rewind(fd);
      std::string text;
      char buf[512];
      while(fgets(buf, sizeof buf, fd))
        text += buf;
      fclose(fd);
      EXPECT_NE(text.find(c.none_active ? "Nf=        0  timebin=0" : "Nf=      600  timebin=0"), std::string::npos) << text;
      EXPECT_NE(text.find("total interaction cost"), std::string::npos) << text;
      EXPECT_EQ(text.find("nan"), std::string::npos) << text;
      EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
}
