// The groups of targets that share a descent of the SPH walks: every target
// in exactly one group, in index order; no group beyond the size and span
// limits, and none that could have taken the next target; positions on both
// sides of the integer wrap-around.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sph/sph_walk.h"

namespace
{
struct point
{
  MyIntPosType x[3];
  double h;
};

struct group_case
{
  const char *name;
  int n;
  MyIntPosType origin; // on every axis; positions wrap round 2^64
  double spread;       // positions within [0, spread) integer units of the origin, along the index
  double h;            // smoothing length in units with fac_coord_to_int = 1
};

TEST(SphTargetGroups, PartitionWithinTheLimits)
{
  const group_case cases[] = {
      {"dense", 1000, 0, 1e6, 1e5},                             // groups fill up to the size limit
      {"sparse", 200, 1000, 1e9, 1e3},                          // every target alone
      {"across_the_wrap", 500, ~MyIntPosType(0) - 5000, 1e4, 2e3}, // half below 2^64, half above 0
      {"mixed_h", 800, 12345, 1e7, 0},                          // h varies along the index
  };
  std::mt19937_64 rng(3);
  for(const group_case &c : cases)
    {
      std::vector<point> pts(c.n);
      std::uniform_real_distribution<double> jitter(0, 1);
      for(int i = 0; i < c.n; i++)
        {
          double along = c.spread * i / c.n;
          for(int j = 0; j < 3; j++)
            pts[i].x[j] = c.origin + static_cast<MyIntPosType>(along + jitter(rng) * c.spread / c.n * (j + 1));
          pts[i].h = c.h > 0 ? c.h : 1e4 * (1 + 20 * (i % 7));
        }
      auto pos  = [&](int i) { return pts[i].x; };
      auto hsml = [&](int i) { return pts[i].h; };

      std::vector<int> targets(c.n), start(c.n + 1);
      for(int i = 0; i < c.n; i++)
        targets[i] = c.n - 1 - i; // given in reverse: groups follow the index
      const int ngroups = sph_walk::make_target_groups(targets.data(), c.n, start.data(), 1.0, pos, hsml);

      ASSERT_GT(ngroups, 0) << c.name;
      EXPECT_EQ(start[0], 0) << c.name;
      EXPECT_EQ(start[ngroups], c.n) << c.name;
      for(int k = 0; k < c.n; k++)
        ASSERT_EQ(targets[k], k) << c.name;
      int largest = 0;
      for(int g = 0; g < ngroups; g++)
        {
          const int first = start[g], end = start[g + 1];
          ASSERT_LT(first, end) << c.name << " group " << g;
          largest = std::max(largest, end - first);
          EXPECT_LE(end - first, sph_walk::GROUP_MAX_TARGETS) << c.name;
          sph_walk::group_box b = sph_walk::box_of_group(targets.data(), first, end, 1.0, pos, hsml);
          EXPECT_LE(static_cast<double>(b.span()), sph_walk::GROUP_SPAN * static_cast<double>(b.radius)) << c.name << " group " << g;
          // the box holds every member
          for(int k = first; k < end; k++)
            for(int j = 0; j < 3; j++)
              EXPECT_LE(pts[targets[k]].x[j] - b.lo[j], b.range[j]) << c.name << " group " << g;
          // it stopped for a reason
          if(end < c.n && end - first < sph_walk::GROUP_MAX_TARGETS)
            {
              sph_walk::group_box grown = sph_walk::box_of_group(targets.data(), first, end + 1, 1.0, pos, hsml);
              EXPECT_GT(static_cast<double>(grown.span()), sph_walk::GROUP_SPAN * static_cast<double>(grown.radius))
                  << c.name << " group " << g << " could have taken the next target";
            }
        }
      if(std::string(c.name) == "dense")
        EXPECT_EQ(largest, sph_walk::GROUP_MAX_TARGETS);
      if(std::string(c.name) == "sparse")
        EXPECT_EQ(ngroups, c.n);
      if(std::string(c.name) == "across_the_wrap")
        EXPECT_LT(ngroups, c.n / 4) << "neighbours across the wrap share groups";
    }
}
}  // namespace
