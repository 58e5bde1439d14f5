// Gravity: the direct-summation pair rate (interactions/s on one core) for N
// up to 3e4, with the N^2 extrapolation of its time to large N, next to the
// plain unsoftened pair loop as the floor; the node kernel's rate on
// synthetic nodes next to the pair kernel's; and the whole tree walk (tree
// build included) on Plummer spheres of the given sizes: time per force
// computation, interactions per particle, its cost per particle in units of
// the pair time of the scalar direct summation measured in the same run, the
// growth exponent of its time, and the relative force errors against direct
// summation on sampled targets (median, 90th, 99th percentile, largest) at
// ErrTolTheta = 0.5 (geometric) and ErrTolForceAcc = 0.01 and 0.005
// (relative, started from the geometric forces as a run starts), grouped and
// with every target walking alone, with the Newtonian sums in single and in
// double precision.
// One task; run by hand:
//   bench/gravity/gravity_bench [Nmax_direct [N_walk ...]]
//       (default 30000 100000 1000000)
//   bench/gravity/gravity_bench tables N DIR
//       tree and direct accelerations of 2000 sampled targets of a Plummer
//       sphere of N particles for several opening angles and tolerances of
//       both criteria, as tables for examples/gravity_analysis.py accuracy.
// Times are CPU times of this thread, so a busy machine skews them less.
#include <mpi.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <string>

#include "data/allvars.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "gravtree/gravity_direct.h"
#include "gravtree/gwalk.h"
#include "gravtree/gwalk_kernels.h"
#include "main/startup.h"
#include "support/allocator.h"
#include "support/bench_output.h"
#include "support/scene.h"

namespace
{
double cpu_now()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

volatile double Sink; // keeps results alive

constexpr double SOFTENING = 0.028; // radius where gravity turns Newtonian (2.8 x 0.01)

// The particles of a container as the direct summation takes them, with the
// same positions in doubles for the plain loop.
struct flat_particles
{
  std::vector<MyIntPosType> pos; // 3 per particle
  std::vector<double> x;         // 3 per particle
  std::vector<double> mass, h;
  double fac;

  explicit flat_particles(const simparticles &Sp) : pos(3 * Sp.NumPart), x(3 * Sp.NumPart), mass(Sp.NumPart), h(Sp.NumPart)
  {
    fac = Sp.FacIntToCoord;
    for(int i = 0; i < Sp.NumPart; i++)
      {
        for(int k = 0; k < 3; k++)
          pos[3 * i + k] = Sp.P[i].IntPos[k];
        Sp.intpos_to_pos(Sp.P[i].IntPos, &x[3 * i]);
        mass[i] = Sp.P[i].getMass();
        h[i]    = All.ForceSoftening[Sp.P[i].getSofteningClass()];
      }
  }
  int n() const { return int(mass.size()); }
  const MyIntPosType (*intpos() const)[3] { return reinterpret_cast<const MyIntPosType(*)[3]>(pos.data()); }
};

// A Plummer sphere (G = M = a = 1) of n particles of type 1 in Sp.
void plummer_scene(simparticles &Sp, int n, MPI_Comm comm)
{
  if(Sp.P)
    Sp.free_memory();
  vortan_test::scene_spec spec;
  spec.shape         = vortan_test::scene_shape::plummer;
  spec.count_of_type = {0, n, 0, 0, 0, 0};
  vortan_test::build_scene(Sp, spec, comm);
}

// Time of a direct-summation force computation extrapolated as c N^2 from
// measurements (N, seconds); c is the geometric mean of t / N^2, and the
// fitted exponent of the measurements says how well N^2 holds.
struct n2_extrapolation
{
  std::vector<double> n, t;
  void add(double N, double seconds)
  {
    n.push_back(N);
    t.push_back(seconds);
  }
  double coefficient() const
  {
    double s = 0;
    for(size_t k = 0; k < n.size(); k++)
      s += std::log(t[k] / (n[k] * n[k]));
    return std::exp(s / n.size());
  }
  double seconds(double N) const { return coefficient() * N * N; }
  double measured_exponent() const
  {
    double mx = 0, my = 0, sxx = 0, sxy = 0;
    for(size_t k = 0; k < n.size(); k++)
      {
        mx += std::log(n[k]) / n.size();
        my += std::log(t[k]) / n.size();
      }
    for(size_t k = 0; k < n.size(); k++)
      {
        sxx += (std::log(n[k]) - mx) * (std::log(n[k]) - mx);
        sxy += (std::log(n[k]) - mx) * (std::log(t[k]) - my);
      }
    return sxx > 0 ? sxy / sxx : 0;
  }
};

// The floor: unsoftened 1/r^3 pairs on double positions, nothing else.
void plain_newtonian(const flat_particles &s, std::vector<double> &acc)
{
  const int n      = s.n();
  const double *x  = s.x.data();
  const double *m  = s.mass.data();
  for(int i = 0; i < n; i++)
    {
      double a0 = 0, a1 = 0, a2 = 0;
      for(int j = 0; j < n; j++)
        {
          double d0 = x[3 * j] - x[3 * i], d1 = x[3 * j + 1] - x[3 * i + 1], d2 = x[3 * j + 2] - x[3 * i + 2];
          double r2 = d0 * d0 + d1 * d1 + d2 * d2;
          double ri = r2 > 0 ? 1 / std::sqrt(r2) : 0;
          double f  = m[j] * ri * ri * ri;
          a0 += f * d0;
          a1 += f * d1;
          a2 += f * d2;
        }
      acc[3 * i]     = a0;
      acc[3 * i + 1] = a1;
      acc[3 * i + 2] = a2;
    }
}

template <typename F>
double best_of(int repeats, F f)
{
  double best = 1e30;
  for(int r = 0; r < repeats; r++)
    {
      double t0 = cpu_now();
      f();
      best = std::min(best, cpu_now() - t0);
    }
  return best;
}

n2_extrapolation bench_direct_summation(simparticles &Sp, MPI_Comm comm, int nmax)
{
  printf("Direct summation, softened pair kernel (h = %g on a Plummer sphere), all N targets\n", SOFTENING);
  printf("%8s  %12s  %14s  %14s  %8s\n", "N", "seconds", "pairs/s", "plain 1/r^3/s", "ratio");
  n2_extrapolation fit;
  for(int n : {1000, 3000, 10000, 30000})
    {
      if(n > nmax)
        break;
      plummer_scene(Sp, n, comm);
      flat_particles s(Sp);
      std::vector<double> acc(3 * n), ref(3 * n);
      int repeats = n <= 3000 ? 5 : n <= 10000 ? 2 : 1;
      double t    = best_of(repeats, [&] {
        gravity_direct_summation(n, s.intpos(), s.mass.data(), s.h.data(), s.fac, n, nullptr, reinterpret_cast<double(*)[3]>(acc.data()),
                                 nullptr);
      });
      double tplain = best_of(repeats, [&] { plain_newtonian(s, ref); });
      Sink          = acc[0] + ref[0];
      double pairs  = double(n) * n;
      printf("%8d  %12.4g  %14.4g  %14.4g  %8.2f\n", n, t, pairs / t, pairs / tplain, tplain / t);
      fit.add(n, t);
    }
  printf("time ~ N^%.3f over the measured N; extrapolated as N^2:\n", fit.measured_exponent());
  for(double N : {1e5, 1e6, 4e6})
    printf("  N = %-8.3g  direct summation %.4g s per force computation\n", N, fit.seconds(N));
  return fit;
}

// Integer frame of the synthetic nodes: a cube of side 128 around the origin.
constexpr double FAC_INT_TO_COORD = 128.0 / 18446744073709551616.0;

MyIntPosType to_int(double x)
{
  return static_cast<MyIntPosType>(static_cast<MySignedIntPosType>(std::llrint(x / FAC_INT_TO_COORD))) + (MyIntPosType(1) << 63);
}

// Synthetic nodes around one target: side len at distance len / theta for
// theta in [0.2, 0.8], masses, second moments of a uniform cube of that side
// with some anisotropy, two softening classes.
struct synthetic_nodes
{
  struct node
  {
    MyIntPosType center[3], s[3];
    double Q[6], mass;
    int level, maxsofttype, minsofttype;
  };
  std::vector<node> nodes;
  MyIntPosType target[3];

  explicit synthetic_nodes(int count)
  {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uni(0, 1);
    for(int k = 0; k < 3; k++)
      target[k] = to_int(0);
    nodes.resize(count);
    for(node &nd : nodes)
      {
        nd.level     = 5 + int(8 * uni(rng)); // sides 4 .. 1/32
        double len   = gwalk_node_side(nd.level, FAC_INT_TO_COORD);
        double theta = 0.2 + 0.6 * uni(rng);
        double r     = len / theta;
        double cth = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), sth = std::sqrt(1 - cth * cth);
        double dir[3] = {sth * std::cos(phi), sth * std::sin(phi), cth};
        for(int k = 0; k < 3; k++)
          {
            nd.center[k] = to_int(r * dir[k]);
            nd.s[k]      = to_int(r * dir[k] + 0.2 * len * (uni(rng) - 0.5));
          }
        nd.mass       = uni(rng);
        double q      = nd.mass * len * len / 12;
        double aniso[6] = {1 + uni(rng), 0.2 * (uni(rng) - 0.5), 0.2 * (uni(rng) - 0.5), 1 + uni(rng), 0.2 * (uni(rng) - 0.5), 1 + uni(rng)};
        for(int k = 0; k < 6; k++)
          nd.Q[k] = q * aniso[k];
        nd.maxsofttype = 1;
        nd.minsofttype = uni(rng) < 0.5 ? 0 : 1;
      }
  }
};

// Returns the cost of a node interaction in pair interactions.
double bench_node_kernel()
{
  const int count   = 4096, sweeps = 2000;
  synthetic_nodes sn(count);
  double soft[NSOFTCLASSES + 2] = {SOFTENING, 2 * SOFTENING, 0, 1e37};
  gwalk_params par              = gwalk_make_params(0.5, 1.0, 0.005, false, FAC_INT_TO_COORD, soft);
  gwalk_target t{sn.target, 1.0, SOFTENING};

  // every node interacts: the kernel alone
  double acc[3] = {0, 0, 0};
  double tnode  = best_of(3, [&] {
    for(int sweep = 0; sweep < sweeps; sweep++)
      for(const auto &nd : sn.nodes)
        {
          double d[3];
          gwalk_offset(sn.target, nd.s, FAC_INT_TO_COORD, d);
          gwalk_node_acc(d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2], nd.mass, nd.Q, SOFTENING, acc);
        }
  });
  // the walk's decision: opening tests, then the interaction of the nodes kept
  long long opened = 0;
  double tdecide   = best_of(3, [&] {
    opened = 0;
    for(int sweep = 0; sweep < sweeps; sweep++)
      for(const auto &nd : sn.nodes)
        {
          gwalk_node n{nd.center, nd.s, nd.Q, nd.mass, nd.level, nd.maxsofttype, nd.minsofttype};
          opened += gwalk_node_open_or_interact(par, t, n, acc);
        }
  });
  // the pair kernel on the same positions (centres of mass as particles)
  double tpair = best_of(3, [&] {
    for(int sweep = 0; sweep < sweeps; sweep++)
      for(const auto &nd : sn.nodes)
        gwalk_pair_acc(sn.target, SOFTENING, nd.s, nd.mass, SOFTENING, FAC_INT_TO_COORD, acc);
  });
  Sink = acc[0] + acc[1] + acc[2];

  double calls = double(count) * sweeps;
  printf("\nNode kernel on %d synthetic nodes (theta 0.2-0.8 as seen from the target), %d sweeps\n", count, sweeps);
  printf("  node interaction (monopole + quadrupole)   %10.4g /s\n", calls / tnode);
  printf("  opening decision + interaction, theta=0.5  %10.4g /s  (%.0f%% of the nodes opened)\n", calls / tdecide,
         100.0 * opened / calls);
  printf("  pair interaction (reference)               %10.4g /s  node/pair cost %.2f\n", calls / tpair, tnode / tpair);
  return tnode / tpair;
}

// ---------------------------------------------------------------- tree walk

// A Plummer sphere of n particles placed by the domain decomposition, all
// active, walked as the force pass of a run does it (tree build, walk, free),
// without G.
struct walked_sphere
{
  simparticles &Sp;
  domain<simparticles> D;
  gwalk T;

  walked_sphere(simparticles &sp, int n, MPI_Comm comm) : Sp(sp), D(comm, &sp)
  {
    All.TopNodeFactor                    = 2.5;
    All.TopNodeAllocFactor               = 0.08;
    All.ActivePartFracForNewDomainDecomp = 0.01;
    All.TreeAllocFactor                  = 0.7;
    plummer_scene(Sp, n, comm);
    for(int i = 0; i < Sp.NumPart; i++)
      Sp.P[i].GravCost = 1;
    for(int b = 0; b < TIMEBINS; b++)
      Sp.TimeBinSynchronized[b] = b == 0;
    Sp.reconstruct_timebins();
    vortan_test::quiet_stdout q;
    D.domain_decomposition(STANDARD);
  }
  ~walked_sphere() { D.domain_free(); }

  // One force computation; returns its CPU time.
  double walk(bool relative, double theta, double errtol)
  {
    All.RelOpeningCriterionInUse = relative;
    All.ErrTolTheta              = theta;
    All.ErrTolThetaMax           = 1.0;
    All.ErrTolForceAcc           = errtol;
    for(int i = 0; i < Sp.NumPart; i++)
      Sp.P[i].GravAccel = vector<double>(0, 0, 0);
    T.MeasureCostFlag = 1;
    vortan_test::quiet_stdout q;
    double t0 = cpu_now();
    T.treeallocate(Sp.MaxPart, &Sp, &D);
    T.treebuild(Sp.NumPart, nullptr);
    T.gravity_tree(0);
    T.treefree();
    return cpu_now() - t0;
  }

  void set_oldacc()
  {
    for(int i = 0; i < Sp.NumPart; i++)
      Sp.P[i].OldAcc = Sp.P[i].GravAccel.norm();
  }

};

// Direct summation for a sample of the particles, and the relative errors of
// the walk's accelerations of them.
struct sampled_reference
{
  std::vector<int> target;
  std::vector<double> direct; // 3 per target
  double seconds = 0;

  sampled_reference(const simparticles &Sp, int count)
  {
    std::mt19937_64 rng(17);
    std::vector<int> all(Sp.NumPart);
    for(int i = 0; i < Sp.NumPart; i++)
      all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    target.assign(all.begin(), all.begin() + std::min(count, Sp.NumPart));
    flat_particles s(Sp);
    direct.resize(3 * target.size());
    double t0 = cpu_now();
    gravity_direct_summation(s.n(), s.intpos(), s.mass.data(), s.h.data(), s.fac, int(target.size()), target.data(),
                             reinterpret_cast<double(*)[3]>(direct.data()), nullptr);
    seconds = cpu_now() - t0;
  }

  double pairs_per_second(int n) const { return double(n) * target.size() / seconds; }

  std::vector<double> errors(const simparticles &Sp) const
  {
    std::vector<double> err(target.size());
    for(size_t t = 0; t < target.size(); t++)
      {
        const double *d = &direct[3 * t];
        vector<double> a = Sp.P[target[t]].GravAccel;
        double e[3]      = {a[0] - d[0], a[1] - d[1], a[2] - d[2]};
        err[t]           = std::sqrt((e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
      }
    return err;
  }
};

double percentile(std::vector<double> v, double q)
{
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void bench_walk(simparticles &Sp, MPI_Comm comm, const std::vector<int> &sizes, const n2_extrapolation &direct_fit, double node_cost)
{
  printf("\nTree walk on Plummer spheres, all particles active, one task (tree build included; CPU seconds)\n");
  printf("pp, pn: particle and node interactions per particle; pair: time of one pair of the scalar direct summation for the\n");
  printf("sampled targets in the same run; cost: seconds per particle in pair times; errors: relative force errors of the\n");
  printf("sampled targets against direct summation (median, 90th, 99th percentile, largest); kernel: precision of the sums of\n");
  printf("sources beyond the softening; group: most targets per descent, avg: targets per descent\n");
  printf("%9s  %-21s %-6s %5s %5s %8s  %8s  %8s  %7s  %7s  %9s  %9s  %9s  %9s\n", "N", "criterion", "kernel", "group", "avg", "seconds", "pp", "pn",
         "pair ns", "cost", "median", "90%", "99%", "largest");
  n2_extrapolation geo_fit; // time of the geometric walk against N
  for(int n : sizes)
    {
      walked_sphere W(Sp, n, comm);
      sampled_reference ref(Sp, n >= 1000000 ? 500 : 1000);
      const double tpair = ref.seconds / (double(n) * ref.target.size());
      const int G        = gwalk::GROUP_DEFAULT_TARGETS;
      const struct
      {
        const char *label;
        bool relative;
        double theta, errtol;
        int group;
        bool single;
      } cases[] = {{"geometric theta=0.5", false, 0.5, 0, G, true},   {"geometric theta=0.5", false, 0.5, 0, G, false},
                   {"relative tol=0.01", true, 0.5, 0.01, G, true},    {"relative tol=0.01", true, 0.5, 0.01, G, false},
                   {"relative tol=0.005", true, 0.5, 0.005, G, true},  {"relative tol=0.01", true, 0.5, 0.01, 1, true}};
      for(const auto &c : cases)
        {
          W.T.GroupMaxTargets = c.group;
          W.T.FloatKernels    = c.single;
          double t            = W.walk(c.relative, c.theta, c.errtol);
          double pp = double(W.T.interactioncountPP), pn = double(W.T.interactioncountPN);
          std::vector<double> err = ref.errors(Sp);
          printf("%9d  %-21s %-6s %5d %5.1f %8.3f  %8.1f  %8.1f  %7.3f  %7.0f  %9.3g  %9.3g  %9.3g  %9.3g\n", n, c.label, c.single ? "float" : "double", c.group, double(n) / W.T.NumGroups, t, pp / n, pn / n,
                 1e9 * tpair, t / n / tpair, percentile(err, 0.5), percentile(err, 0.9), percentile(err, 0.99),
                 *std::max_element(err.begin(), err.end()));
          if(!c.relative && !c.single)
            {
              geo_fit.add(n, t);
              W.set_oldacc(); // from the geometric forces, as at the start of a run
            }
          if(n == 1000000 && !c.relative && !c.single)
            printf("%9s  speed-up over direct summation (%.4g s extrapolated as N^2): %.0fx\n", "", direct_fit.seconds(n),
                   direct_fit.seconds(n) / t);
          fflush(stdout);
        }
      W.T.GroupMaxTargets = gwalk::GROUP_DEFAULT_TARGETS;
      W.T.FloatKernels    = true;
    }
  if(geo_fit.n.size() > 1)
    {
      double n0 = geo_fit.n.front(), n1 = geo_fit.n.back();
      printf("geometric walk time ~ N^%.3f from N=%g to %g (N log N gives N^%.3f over that range)\n", geo_fit.measured_exponent(),
             n0, n1, std::log((n1 * std::log(n1)) / (n0 * std::log(n0))) / std::log(n1 / n0));
    }
  (void)node_cost;
}

// Tables of tree and direct accelerations of sampled targets for the
// force-accuracy plot of the validation script.
void write_tables(simparticles &Sp, MPI_Comm comm, int n, const std::string &dir)
{
  walked_sphere W(Sp, n, comm);
  sampled_reference ref(Sp, 2000);
  const struct
  {
    bool relative;
    double param;
  } cases[] = {{false, 1.0}, {false, 0.7}, {false, 0.5}, {false, 0.3}, {true, 0.02}, {true, 0.005}, {true, 0.001}};
  for(const auto &c : cases)
    {
      if(c.relative)
        {
          W.walk(false, 0.7, 0); // OldAcc as the run takes it at its start
          W.set_oldacc();
        }
      W.walk(c.relative, c.relative ? 0.7 : c.param, c.relative ? c.param : 0);
      char name[512];
      snprintf(name, sizeof name, "%s/accel_%s_%g.txt", dir.c_str(), c.relative ? "relative" : "geometric", c.param);
      FILE *fd = fopen(name, "w");
      if(!fd)
        {
          perror(name);
          MPI_Abort(MPI_COMM_WORLD, 1);
        }
      fprintf(fd, "# criterion: %s\n# parameter: %g\n# Plummer sphere of %d particles, %zu sampled targets\n",
              c.relative ? "relative" : "geometric", c.param, n, ref.target.size());
      fprintf(fd, "# tree ax ay az, direct ax ay az\n");
      for(size_t t = 0; t < ref.target.size(); t++)
        {
          vector<double> a = Sp.P[ref.target[t]].GravAccel;
          const double *d  = &ref.direct[3 * t];
          fprintf(fd, "%.17g %.17g %.17g %.17g %.17g %.17g\n", a[0], a[1], a[2], d[0], d[1], d[2]);
        }
      fclose(fd);
      printf("wrote %s\n", name);
    }
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  const bool tables = argc > 1 && std::string(argv[1]) == "tables";
  if(tables && argc != 4)
    {
      fprintf(stderr, "usage: gravity_bench [Nmax_direct [N_walk ...]] | gravity_bench tables N DIR\n");
      return 1;
    }
  int nmax = !tables && argc > 1 ? atoi(argv[1]) : 30000;
  std::vector<int> sizes;
  for(int k = 2; !tables && k < argc; k++)
    sizes.push_back(atoi(argv[k]));
  if(!tables && argc <= 2)
    sizes = {100000, 1000000};
  if(tables)
    sizes = {atoi(argv[2])};
  int largest = *std::max_element(sizes.begin(), sizes.end());
  // particles, tree and the walk's work stack and foreign storage
  MPI_Comm comm = vortan_test::start_allocator(400 + static_cast<int>(largest / 1000000.0 * 700));
  int ntask;
  MPI_Comm_size(comm, &ntask);
  if(ntask != 1)
    {
      fprintf(stderr, "gravity_bench runs on one task\n");
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  for(int c = 0; c < NSOFTCLASSES; c++)
    All.ForceSoftening[c] = SOFTENING;
  {
    simparticles Sp(comm);
    start_particles(Sp);
    if(tables)
      write_tables(Sp, comm, sizes[0], argv[3]);
    else
      {
        n2_extrapolation fit = bench_direct_summation(Sp, comm, nmax);
        double node_cost     = bench_node_kernel();
        bench_walk(Sp, comm, sizes, fit, node_cost);
      }
    if(Sp.P)
      Sp.free_memory();
  }
  finish_processes();
  return 0;
}
