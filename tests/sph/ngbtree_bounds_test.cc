// The bounds of the neighbour tree against the gathered gas: after a build at
// a later time than the start, every node this task can address (its own and
// its island's shared top-level nodes) bounds exactly the gas in its cube,
// stars in the gas block left out; after the velocity and the
// smoothing-length widenings the bounds are exactly those of the gas before
// and after the change. Run on 1 and 2 tasks and on two islands, where the
// top leaves of the other island arrive through the exchange.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "data/allvars.h"
#include "data/simparticles.h"
#include "particle_models.h"
#include "sph/sph.h"
#include "sph_scene.h"

namespace
{
using namespace sph_test;

// What a gas particle contributes to the bounds; a changed particle brings
// its values before and after the change.
struct bounded
{
  MyIntPosType IntPos[3];
  double vlo[3], vhi[3];
  double Hsml, DtHsml, Csnd;
  int Type;
};

std::vector<bounded> gather_bounded(const simparticles &Sp)
{
  std::vector<bounded> mine(Sp.NumGas);
  for(int i = 0; i < Sp.NumGas; i++)
    {
      bounded &b = mine[i];
      for(int j = 0; j < 3; j++)
        {
          b.IntPos[j] = Sp.P[i].IntPos[j];
          b.vlo[j] = b.vhi[j] = Sp.P[i].Vel[j];
        }
      b.Hsml   = Sp.SphP[i].Hsml;
      b.DtHsml = Sp.SphP[i].DtHsml;
      b.Csnd   = Sp.SphP[i].Csnd;
      b.Type   = Sp.P[i].getType();
    }
  int ntask, bytes = static_cast<int>(mine.size() * sizeof(bounded));
  MPI_Comm_size(comm(), &ntask);
  std::vector<int> counts(ntask), offs(ntask, 0);
  MPI_Allgather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, comm());
  for(int t = 1; t < ntask; t++)
    offs[t] = offs[t - 1] + counts[t - 1];
  std::vector<bounded> all((offs[ntask - 1] + counts[ntask - 1]) / sizeof(bounded));
  MPI_Allgatherv(mine.data(), bytes, MPI_BYTE, all.data(), counts.data(), offs.data(), MPI_BYTE, comm());
  return all;
}

// the gas before a change widened by the same gas after it (same order)
std::vector<bounded> merged(std::vector<bounded> before, const std::vector<bounded> &after)
{
  for(size_t k = 0; k < before.size(); k++)
    {
      bounded &b = before[k];
      for(int j = 0; j < 3; j++)
        {
          b.vlo[j] = std::min(b.vlo[j], after[k].vlo[j]);
          b.vhi[j] = std::max(b.vhi[j], after[k].vhi[j]);
        }
      b.Hsml   = std::max(b.Hsml, after[k].Hsml);
      b.DtHsml = std::max(b.DtHsml, after[k].DtHsml);
      b.Csnd   = std::max(b.Csnd, after[k].Csnd);
    }
  return before;
}

// Compares every node this task addresses with the gas in its cube; returns
// the number of nodes that differ (the first few are printed).
int count_wrong_nodes(gas_run &R, const std::vector<bounded> &gas, const char *stage)
{
  sph &T    = R.T;
  int wrong = 0;
  std::vector<int> nodes;
  for(int q = T.MaxPart; q < T.MaxPart + R.D.NTopnodes; q++)
    nodes.push_back(q);
  for(int q = T.MaxPart + R.D.NTopnodes; q < T.MaxPart + T.NumNodes; q++)
    nodes.push_back(q);

  for(int q : nodes)
    {
      const ngbnode *n = T.get_nodep(q);
      ngbnode want;
      want.level = n->level;
      want.set_empty_bounds();
      unsigned char not_empty = 0;
      const MyIntPosType half = MyIntPosType(1) << (BITS_FOR_POSITIONS - 1 - n->level);
      for(const bounded &g : gas)
        {
          MySignedIntPosType d[3];
          for(int j = 0; j < 3; j++)
            d[j] = static_cast<MySignedIntPosType>(g.IntPos[j] - n->center[j]);
          bool inside = g.Type == 0;
          for(int j = 0; j < 3 && inside && n->level > 0; j++) // the root's cube is everything
            inside = static_cast<MyIntPosType>(d[j]) + half < 2 * half;
          if(!inside)
            continue;
          not_empty = 1;
          for(int j = 0; j < 3; j++)
            {
              want.center_offset_min[j] = std::min(want.center_offset_min[j], d[j]);
              want.center_offset_max[j] = std::max(want.center_offset_max[j], d[j]);
              want.vmin[j]              = std::min(want.vmin[j], g.vlo[j]);
              want.vmax[j]              = std::max(want.vmax[j], g.vhi[j]);
            }
          want.MaxHsml   = std::max(want.MaxHsml, g.Hsml);
          want.MaxDtHsml = std::max(want.MaxDtHsml, g.DtHsml);
          want.MaxCsnd   = std::max(want.MaxCsnd, g.Csnd);
        }

      bool same = n->not_empty == not_empty && n->get_Ti_Current() == All.Ti_Current && n->MaxHsml == want.MaxHsml &&
                  n->MaxDtHsml == want.MaxDtHsml && n->MaxCsnd == want.MaxCsnd;
      for(int j = 0; j < 3; j++)
        same = same && n->center_offset_min[j] == want.center_offset_min[j] && n->center_offset_max[j] == want.center_offset_max[j] &&
               n->vmin[j] == want.vmin[j] && n->vmax[j] == want.vmax[j];
      if(!same && wrong++ < 3)
        ADD_FAILURE() << stage << ": node " << q << (q < T.MaxPart + R.D.NTopnodes ? " (top level)" : "") << " level "
                      << int(n->level) << ": not_empty " << int(n->not_empty) << "/" << int(not_empty) << " Ti_Current "
                      << n->get_Ti_Current() << "/" << All.Ti_Current << " MaxHsml " << n->MaxHsml << "/" << want.MaxHsml
                      << " MaxDtHsml " << n->MaxDtHsml << "/" << want.MaxDtHsml << " MaxCsnd " << n->MaxCsnd << "/" << want.MaxCsnd
                      << " x-offsets " << n->center_offset_min[0] << ".." << n->center_offset_max[0] << "/" << want.center_offset_min[0]
                      << ".." << want.center_offset_max[0] << " vx " << n->vmin[0] << ".." << n->vmax[0] << "/" << want.vmin[0] << ".."
                      << want.vmax[0];
    }
  // the island's peers widen the shared top-level nodes in their next update
  MPI_Barrier(comm());
  return wrong;
}

TEST(NgbTreeBounds, BuildAndWideningsBoundExactlyTheGas)
{
  // converging, shearing gas; every 7th particle a star left in the gas block
  gas_scene g{false, 3000, {{-3, 0.3, 0}, {-0.3, -2.5, 0.2}, {0.1, 0, -2.8}}, 0.05, true, true, 0.05, 7, 23};
  gas_run R;
  R.setup(g);

  // varied smoothing lengths, their rates (of both signs) and sound speeds;
  // the clock later than the start, the gas already at its time
  All.Ti_Current = integertime(3) << 18;
  for(int i = 0; i < R.Sp.NumGas; i++)
    {
      long long id         = R.Sp.P[i].ID.get();
      sph_particle_data &S = R.Sp.SphP[i];
      S.Hsml               = 0.05 * (1 + models::uniform(5, id, 0));
      S.DtHsml             = models::uniform(5, id, 1) - 0.5;
      S.Csnd               = models::uniform(5, id, 2);
      R.Sp.P[i].Ti_Current = All.Ti_Current;
    }
  R.T.treefree();
  R.T.treeallocate(R.Sp.NumGas, &R.Sp, &R.D);
  R.T.treebuild(R.Sp.NumGas, nullptr);

  std::vector<bounded> before = gather_bounded(R.Sp);
  EXPECT_EQ(count_wrong_nodes(R, before, "build"), 0);

  // faster gas (stars among it) after the kicks: every 5th particle, active
  // as all are
  for(int i = 0; i < R.Sp.NumGas; i++)
    {
      long long id = R.Sp.P[i].ID.get();
      if(id % 5)
        continue;
      for(int j = 0; j < 3; j++)
        R.Sp.P[i].Vel[j] = 2 * R.Sp.P[i].Vel[j] + (id % 2 ? 0.3 : -0.3) * (j + 1);
      R.Sp.SphP[i].Csnd += 1;
    }
  R.T.update_velocities();
  std::vector<bounded> widened = merged(before, gather_bounded(R.Sp));
  EXPECT_EQ(count_wrong_nodes(R, widened, "velocities"), 0);

  // larger smoothing lengths and rates after the densities: every 3rd one
  for(int i = 0; i < R.Sp.NumGas; i++)
    {
      long long id = R.Sp.P[i].ID.get();
      if(id % 3)
        continue;
      sph_particle_data &S = R.Sp.SphP[i];
      S.Hsml *= 1.5;
      S.DtHsml += 0.4;
      S.Csnd += 0.5 * models::uniform(5, id, 3);
    }
  R.T.update_maxhsml();
  widened = merged(widened, gather_bounded(R.Sp));
  EXPECT_EQ(count_wrong_nodes(R, widened, "smoothing lengths"), 0);
}

}  // namespace
