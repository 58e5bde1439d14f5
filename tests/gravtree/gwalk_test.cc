// The gravity walk over the distributed tree against direct summation of the
// same softened pair kernel, on one island and across islands, with points
// imported into other tasks' leaves: exact when every node is opened, errors
// that fall with the opening angle and the force tolerance, the interaction
// counts of the cost model, inactive particles as sources only, and a timing
// report that stays finite.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gravtree/gravity_direct.h"
#include "gravtree/gwalk.h"
#include "support/bench_output.h"
#include "tree_scene.h"

using namespace vortan_test;

namespace
{
MPI_Comm comm() { return Shmem.SimulationComm; }

// One particle's outcome, gathered from all tasks by ID.
struct outcome
{
  long long id;
  double acc[3];
  int cost;
  int active;
};

std::vector<outcome> gather_by_id(const simparticles &Sp)
{
  std::vector<outcome> loc(Sp.NumPart);
  for(int i = 0; i < Sp.NumPart; i++)
    {
      const particle_data &p = Sp.P[i];
      loc[i]                 = outcome{static_cast<long long>(p.ID.get()), {p.GravAccel[0], p.GravAccel[1], p.GravAccel[2]}, p.GravCost,
                       Sp.TimeBinSynchronized[p.getTimeBinGrav()]};
    }
  int ntask, bytes = static_cast<int>(loc.size() * sizeof(outcome));
  MPI_Comm_size(comm(), &ntask);
  std::vector<int> counts(ntask), offs(ntask, 0);
  MPI_Allgather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, comm());
  for(int t = 1; t < ntask; t++)
    offs[t] = offs[t - 1] + counts[t - 1];
  std::vector<outcome> all((offs[ntask - 1] + counts[ntask - 1]) / sizeof(outcome));
  MPI_Allgatherv(loc.data(), bytes, MPI_BYTE, all.data(), counts.data(), offs.data(), MPI_BYTE, comm());
  std::sort(all.begin(), all.end(), [](const outcome &a, const outcome &b) { return a.id < b.id; });
  return all;
}

// Accelerations of every scene particle (index = ID - 1) by direct summation,
// each task summing for its share and all of them gathered.
std::vector<double> direct_accelerations(const std::vector<scene_particle> &parts, double fac)
{
  const int n = static_cast<int>(parts.size());
  std::vector<MyIntPosType> pos(3 * n);
  std::vector<double> mass(n), h(n);
  for(int i = 0; i < n; i++)
    {
      for(int k = 0; k < 3; k++)
        pos[3 * i + k] = parts[i].pos[k];
      mass[i] = parts[i].mass;
      h[i]    = All.ForceSoftening[parts[i].softclass];
    }
  int ntask, rank;
  MPI_Comm_size(comm(), &ntask);
  MPI_Comm_rank(comm(), &rank);
  std::vector<int> targets;
  for(int i = rank; i < n; i += ntask)
    targets.push_back(i);
  std::vector<double> mine(3 * targets.size() + 3), acc(3 * n, 0.0);
  gravity_direct_summation(n, reinterpret_cast<const MyIntPosType(*)[3]>(pos.data()), mass.data(), h.data(), fac,
                           static_cast<int>(targets.size()), targets.data(), reinterpret_cast<double(*)[3]>(mine.data()), nullptr);
  for(size_t t = 0; t < targets.size(); t++)
    for(int k = 0; k < 3; k++)
      acc[3 * targets[t] + k] = mine[3 * t + k];
  MPI_Allreduce(MPI_IN_PLACE, acc.data(), 3 * n, MPI_DOUBLE, MPI_SUM, comm());
  return acc;
}

double norm(const double *a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Relative errors of the active particles against direct summation.
std::vector<double> relative_errors(const std::vector<outcome> &res, const std::vector<double> &direct)
{
  std::vector<double> err;
  for(const outcome &o : res)
    if(o.active)
      {
        const double *d = &direct[3 * (o.id - 1)];
        double diff[3]  = {o.acc[0] - d[0], o.acc[1] - d[1], o.acc[2] - d[2]};
        err.push_back(norm(diff) / norm(d));
      }
  return err;
}

double percentile(std::vector<double> v, double q)
{
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

struct criterion
{
  int relative; // RelOpeningCriterionInUse
  double theta, errtol;
};

// A scene spread over the tasks with a fixed top-level tree; every stray_every-th
// particle sits on the wrong task, so the walk also serves imported points.
struct walk_scene
{
  task_scene S;
  gwalk T;

  walk_scene(const std::vector<scene_particle> &parts, int stray_every, int maxcount = 60) : S(comm())
  {
    S.setup(parts, maxcount, 6, 2, stray_every);
    activate([](long long) { return true; });
  }

  // Puts the particles for which active(ID) holds into bin 0 and the others
  // into bin 1, which is not synchronised.
  template <typename F>
  void activate(F active)
  {
    for(int b = 0; b < TIMEBINS; b++)
      S.Sp.TimeBinSynchronized[b] = b == 0;
    for(int i = 0; i < S.Sp.NumPart; i++)
      S.Sp.P[i].TimeBinGrav = active(S.Sp.P[i].ID.get()) ? 0 : 1;
    S.Sp.reconstruct_timebins();
  }

  // The walk as the driver runs it, without G and background terms.
  void walk(const criterion &c, bool zero_first = true, bool measure_cost = true)
  {
    All.RelOpeningCriterionInUse = c.relative;
    All.ErrTolTheta              = c.theta;
    All.ErrTolThetaMax           = 1.0;
    All.ErrTolForceAcc           = c.errtol;
    const TimeBinData &tb        = S.Sp.TimeBinsGravity;
    for(int idx = 0; idx < tb.NActiveParticles; idx++)
      if(zero_first)
        {
          S.Sp.P[tb.ActiveParticleList[idx]].GravAccel = vector<double>(0, 0, 0);
          S.Sp.P[tb.ActiveParticleList[idx]].GravCost  = 0;
        }
    T.MeasureCostFlag = measure_cost;
    quiet_stdout q;
    build_gravtree(T, S);
    T.gravity_tree(0);
    T.treefree();
  }

  // OldAcc from the accelerations of the last walk, as after a step
  void set_oldacc()
  {
    for(int i = 0; i < S.Sp.NumPart; i++)
      S.Sp.P[i].OldAcc = S.Sp.P[i].GravAccel.norm();
  }
};

// A Plummer scene with a few particles doubled at identical coordinates.
std::vector<scene_particle> scene_with_coincident_pairs(int n, unsigned seed)
{
  std::vector<scene_particle> parts = make_scene(SCENE_PLUMMER, n, seed);
  for(int i = 0; i < n; i += n / 8)
    {
      scene_particle twin = parts[i];
      twin.mass *= 0.5;
      parts.push_back(twin);
    }
  return parts;
}
}  // namespace

// With every node opened the walk is direct summation in another order, also
// for the points imported into other tasks' leaves and for coincident pairs.
TEST(GravityWalk, EveryNodeOpenedIsDirectSummation)
{
  set_test_softenings();
  std::vector<scene_particle> parts = scene_with_coincident_pairs(1500, 3);
  const long long n                 = static_cast<long long>(parts.size());

  const struct
  {
    const char *what;
    criterion c;
  } cases[] = {
      {"geometric, opening angle 0", {0, 0.0, 0.005}},
      {"relative, no previous acceleration (OldAcc = 0)", {1, 0.7, 0.005}},
  };
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.what);
      walk_scene W(parts, 7);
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
          EXPECT_LE(norm(diff), 1e-12 * norm(d)) << "ID " << o.id;
          // every target meets every particle, itself and its twin included
          EXPECT_EQ(o.cost, n) << "ID " << o.id;
          const double m = parts[o.id - 1].mass;
          for(int k = 0; k < 3; k++)
            momentum[k] += m * o.acc[k];
          scale += m * norm(o.acc);
        }
      // the pair forces cancel: sum of m a is zero to rounding
      EXPECT_LE(norm(momentum), 1e-13 * scale);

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

// Only active particles are walked and written; inactive ones, here or
// imported into other tasks' leaves, still attract.
TEST(GravityWalk, InactiveParticlesAreSourcesOnly)
{
  set_test_softenings();
  std::vector<scene_particle> parts = make_scene(SCENE_RANDOM_BOX, 1200, 5);
  walk_scene W(parts, 5);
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
        EXPECT_LE(norm(diff), 1e-12 * norm(d)) << "ID " << o.id;
        EXPECT_EQ(o.cost, static_cast<int>(parts.size())) << "ID " << o.id;
      }
    else
      {
        EXPECT_EQ(o.acc[0], 7.0) << "ID " << o.id;
        EXPECT_EQ(o.acc[2], 7.0) << "ID " << o.id;
        EXPECT_EQ(o.cost, 11) << "ID " << o.id;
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
