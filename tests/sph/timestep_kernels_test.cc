// The signal-speed limit of a gas particle's step, on pairs whose closing
// speeds are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "sph/timestep_kernels.h"

namespace
{
using namespace sph_kernels;

TEST(SphStepLimiter, PairsApproachingRecedingAndPassing)
{
  const double h = 0.1, ci = 1, cj = 2, r = 3;
  const double vi[3] = {0, 0, 0};
  struct cse
  {
    const char *name;
    double vj[3], d[3];
    double limit;  // 0: no limit
  } cases[] = {
      {"head-on at speed 4", {-4, 0, 0}, {r, 0, 0}, (2 * h + r) / (ci + cj + 4)},
      {"at rest", {0, 0, 0}, {0, r, 0}, (2 * h + r) / (ci + cj)},
      {"passing sideways", {0, 0, 5}, {r, 0, 0}, (2 * h + r) / (ci + cj)},
      {"receding slower than sound", {0, 0, 1}, {0, 0, r}, (2 * h + r) / (ci + cj - 1)},
      {"receding as fast as sound", {3, 0, 0}, {r, 0, 0}, 0},
      {"receding faster than sound", {0, -9, 0}, {0, -r, 0}, 0},
      {"the target itself", {-4, 0, 0}, {0, 0, 0}, 0},
  };
  const double big = 100;
  for(const cse &c : cases)
    {
      double dt = treetimestep_add_particle(big, h, ci, vi, cj, c.vj, c.d);
      if(c.limit > 0)
        EXPECT_NEAR(dt, c.limit, 1e-14) << c.name;
      else
        EXPECT_EQ(dt, big) << c.name;
      EXPECT_EQ(treetimestep_add_particle(1e-3, h, ci, vi, cj, c.vj, c.d), 1e-3) << c.name << ": a tighter limit stays";
    }
  // only the relative velocity counts
  double vi2[3] = {7, -1, 2}, vj2[3] = {3, -1, 2}, d[3] = {r, 0, 0};
  EXPECT_NEAR(treetimestep_add_particle(big, h, ci, vi2, cj, vj2, d), (2 * h + r) / (ci + cj + 4), 1e-14);
}

// The reach of a node bounds every particle it may hold: a particle with
// velocity and sound speed inside the node's bounds that lowers the target's
// step (after the node's own shortening) lies within the reach on every
// axis; a node that no particle can reach in time is skipped as a whole.
TEST(SphStepLimiter, NodeReachBoundsEveryParticleThatLimits)
{
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1), pos(0, 1);
  int limited = 0;
  for(int node = 0; node < 2000; node++)
    {
      const double h = 0.05 + 0.05 * pos(rng), ci = 0.5 + pos(rng), maxcsnd = 2 * pos(rng);
      const double vi[3] = {u(rng), u(rng), u(rng)};
      double vmin[3], vmax[3];
      for(int j = 0; j < 3; j++)
        {
          double a = 3 * u(rng), b = 3 * u(rng);
          vmin[j] = std::min(a, b), vmax[j] = std::max(a, b);
        }
      const double max_box_dist = node % 3 == 0 ? 0.5 : 1e30;
      double dt           = 0.2 + pos(rng);
      const double reach  = treetimestep_node_reach(&dt, h, ci, vi, vmin, vmax, maxcsnd, max_box_dist);
      EXPECT_LE(dt * (ci + maxcsnd), max_box_dist * (1 + 1e-12));
      for(int p = 0; p < 200; p++)
        {
          double vj[3], d[3];
          for(int j = 0; j < 3; j++)
            {
              vj[j] = vmin[j] + (vmax[j] - vmin[j]) * pos(rng);
              d[j]  = 6 * u(rng);
            }
          const double cj = maxcsnd * pos(rng);
          if(treetimestep_add_particle(dt, h, ci, vi, cj, vj, d) < dt)
            {
              limited++;
              ASSERT_GE(reach, 0) << "node " << node;
              for(int j = 0; j < 3; j++)
                ASSERT_LE(std::fabs(d[j]), reach * (1 + 1e-12)) << "node " << node << " axis " << j;
            }
        }
    }
  EXPECT_GT(limited, 1000);
}

// The bounds of a group stand for each of its targets: the group's reach
// of a node is no less than any target's own, and a node that would shorten
// some target's step is flagged.
TEST(SphStepLimiter, GroupBoundsCoverEveryTarget)
{
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1, 1), pos(0, 1);
  for(int group = 0; group < 500; group++)
    {
      const int n = 1 + group % 40;
      std::vector<double> h(n), c(n), t(n), v(3 * n);
      timestep_group g{0, 0, 1e30, {1e30, 1e30, 1e30}, {-1e30, -1e30, -1e30}};
      for(int k = 0; k < n; k++)
        {
          h[k] = 0.05 + 0.05 * pos(rng), c[k] = 0.5 + pos(rng), t[k] = 0.1 + pos(rng);
          g.cmax = std::max(g.cmax, c[k]), g.tmax = std::max(g.tmax, t[k]), g.hmin = std::min(g.hmin, h[k]);
          for(int j = 0; j < 3; j++)
            {
              v[3 * k + j] = 2 * u(rng);
              g.vlo[j]     = std::min(g.vlo[j], v[3 * k + j]), g.vhi[j] = std::max(g.vhi[j], v[3 * k + j]);
            }
        }
      double vmin[3], vmax[3];
      for(int j = 0; j < 3; j++)
        {
          double a = 3 * u(rng), b = 3 * u(rng);
          vmin[j] = std::min(a, b), vmax[j] = std::max(a, b);
        }
      const double maxcsnd = 2 * pos(rng), max_box_dist = group % 2 ? 1.0 : 1e30;
      const double reach   = treetimestep_group_reach(g, vmin, vmax, maxcsnd);
      const bool flagged   = treetimestep_group_may_shorten(g, vmin, vmax, maxcsnd, max_box_dist);
      for(int k = 0; k < n; k++)
        {
          double dt       = t[k];
          const double rk = treetimestep_node_reach(&dt, h[k], c[k], &v[3 * k], vmin, vmax, maxcsnd, max_box_dist);
          if(dt < t[k])
            EXPECT_TRUE(flagged) << "group " << group << " target " << k;
          else
            EXPECT_GE(reach, rk * (1 - 1e-12) - 1e-12) << "group " << group << " target " << k;
        }
    }
}

// The smallest limit over a candidate store, runs skipped by their bounds,
// equals the pair-at-a-time minimum over the same points: runs of every
// kind, in tree-like clumps or scattered, with the target among them.
TEST(SphStepLimiter, CandidateMinimumEqualsThePairMinimum)
{
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for(int n : {0, 1, 31, 33, 200, 3000})
    for(bool sorted : {false, true})
      for(double spread : {0.2, 3.0})
        {
          const int cap = (n / TIMESTEP_CANDIDATE_BUCKET + 1) * TIMESTEP_CANDIDATE_BUCKET;
          std::vector<double> mem(timestep_candidates::doubles(cap));
          timestep_candidates st = timestep_candidates::over(mem.data(), cap);
          std::vector<std::array<double, 7>> pts(n);
          for(auto &p : pts)
            p = {spread * u(rng), spread * u(rng), spread * u(rng), 2 * u(rng), 2 * u(rng), 2 * u(rng), 0.3 + 0.5 * (1 + u(rng))};
          if(sorted)
            std::sort(pts.begin(), pts.end());
          const double tpos[3] = {0.01, -0.02, 0.03}, vel[3] = {0.5, -0.2, 0.1}, h = 0.1, c = 0.7;
          if(n > 0)
            pts[n / 2] = {tpos[0], tpos[1], tpos[2], vel[0], vel[1], vel[2], c};
          for(auto &p : pts)
            st.add(p.data(), p.data() + 3, p[6]);
          st.make_boxes();
          for(double dt0 : {0.05, 0.5, 1e30})
            {
              double want = dt0;
              for(auto &p : pts)
                {
                  const double d[3] = {p[0] - tpos[0], p[1] - tpos[1], p[2] - tpos[2]};
                  want              = treetimestep_add_particle(want, h, c, vel, p[6], p.data() + 3, d);
                }
              EXPECT_EQ(treetimestep_min_over(h, c, vel, dt0, tpos, st).dt, want)
                  << "n=" << n << " sorted=" << sorted << " spread=" << spread << " dt0=" << dt0;
            }
        }
}

TEST(SphStepLimiter, StartingLimit)
{
  EXPECT_EQ(treetimestep_start(0.5, 0.1, 2.0), 0.1);   // own Courant limit 2 h / v_sig
  EXPECT_EQ(treetimestep_start(0.05, 0.1, 2.0), 0.05); // largest step
  EXPECT_EQ(treetimestep_start(0.5, 0.1, 0.0), 0.5);   // no signal speed yet
}
}  // namespace
