// Set-up of the gravity-walk tests: a scene spread over the tasks with a
// fixed top-level tree, the walk as the driver runs it (without G and
// background terms), outcomes gathered by ID and direct summation of the
// same kernel.
#ifndef VORTAN_TESTS_GRAVTREE_GWALK_SCENE_H
#define VORTAN_TESTS_GRAVTREE_GWALK_SCENE_H

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gravtree/gravity_direct.h"
#include "gravtree/gwalk.h"
#include "support/bench_output.h"
#include "tree_scene.h"

namespace vortan_test
{
inline MPI_Comm comm() { return Shmem.SimulationComm; }

// One particle's outcome, gathered from all tasks by ID.
struct outcome
{
  long long id;
  double acc[3];
  int cost;
  int active;
};

inline std::vector<outcome> gather_by_id(const simparticles &Sp)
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
inline std::vector<double> direct_accelerations(const std::vector<scene_particle> &parts, double fac)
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

inline double norm(const double *a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Per particle the sum of the magnitudes of the pair attractions on it: the
// scale of the rounding of a sum whose terms cancel.
inline std::vector<double> pair_magnitude_sums(const std::vector<scene_particle> &parts, double fac)
{
  const int n = static_cast<int>(parts.size());
  std::vector<double> sum(n, 0.0);
  for(int i = 0; i < n; i++)
    for(int j = 0; j < n; j++)
      {
        double d[3];
        gwalk_offset(parts[i].pos, parts[j].pos, fac, d);
        const double hi = All.ForceSoftening[parts[i].softclass], hj = All.ForceSoftening[parts[j].softclass];
        sum[i] += parts[j].mass * gwalk_pair_factor(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], hi > hj ? hi : hj) * norm(d);
      }
  return sum;
}

// Relative errors of the active particles against direct summation.
inline std::vector<double> relative_errors(const std::vector<outcome> &res, const std::vector<double> &direct)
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

inline double percentile(std::vector<double> v, double q)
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
inline std::vector<scene_particle> scene_with_coincident_pairs(int n, unsigned seed)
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
}  // namespace vortan_test

#endif
