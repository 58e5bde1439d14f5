// Gas scenes of the SPH walk tests: the run data, and one task's share of a
// lattice or random box of gas after a domain decomposition, with the
// neighbour tree over it.
#ifndef VORTAN_TESTS_SPH_SPH_SCENE_H
#define VORTAN_TESTS_SPH_SPH_SCENE_H

#include <mpi.h>

#include <cmath>
#include <vector>

#include "data/allvars.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "main/startup.h"
#include "mpi_utils/shared_mem_handler.h"
#include "particle_models.h"
#include "sph/sph.h"
#include "support/timeline.h"

namespace sph_test
{
inline MPI_Comm comm() { return Shmem.SimulationComm; }

const double CENTER[3] = {0.5, 0.5, 0.5};

struct gas_scene
{
  bool lattice;         // n^3 lattice cells in the unit cube, else n uniform random points
  int n;
  double A[3][3];       // v = A (x - centre) ...
  double vnoise;        // ... + components uniform in [-vnoise, vnoise)
  bool varied_masses;   // masses in [0.5, 1.5) times the mean
  bool varied_entropy;  // entropies in [0.5, 1.5), else 1
  double entropy_scale; // 0: cold gas
  int star_every;       // every k-th ID turned into a star left in the gas block (0: none)
  unsigned seed;
};

inline void set_run_data()
{
  vortan_test::set_newtonian_run(1);
  All.DesNumNgb                        = 64;
  All.MaxNumNgbDeviation               = 1;
  All.ArtBulkViscConst                 = 0.8;
  All.cf_atime2_hubble_a               = 1;
  All.cf_a3inv                         = 1;
  All.MaxSizeTimestep                  = 1;
  All.CourantFac                       = 0.15;
  All.TreeAllocFactor                  = 0.7;
  All.NgbTreeAllocFactor               = 0.7;
  All.TopNodeFactor                    = 2.5;
  All.TopNodeAllocFactor               = 0.08;
  All.ActivePartFracForNewDomainDecomp = 0.01;
  All.NumCurrentTiStep                 = 0;
  All.Ti_Current                       = 0;
  // the listeners drift the gas copies they send with this run data
  Shmem.send_to_listener(TAG_ALL_UPDATE, All.get_data_ptr(), All.get_data_size());
}

// The particles of one task after a domain decomposition, with the
// neighbour tree over its gas.
struct gas_run
{
  simparticles Sp;
  domain<simparticles> D;
  sph T;
  bool built = false;

  gas_run() : Sp(comm()), D(comm(), &Sp) { start_particles(Sp); }
  ~gas_run()
  {
    if(built)
      T.treefree();
    D.domain_free();
    Sp.free_memory();
  }

  void setup(const gas_scene &g)
  {
    set_run_data();
    const int ntot = g.lattice ? g.n * g.n * g.n : g.n;
    int nloc       = 0;
    for(int i = D.ThisTask; i < ntot; i += D.NTask)
      nloc++;
    Sp.MaxPart    = 2 * (ntot / D.NTask) + 200;
    Sp.MaxPartSph = Sp.MaxPart;
    Sp.allocate_memory();
    Sp.set_region(CENTER, 16.0); // MaxBoxDist far beyond the gas
    Sp.NumPart = Sp.NumGas = nloc;
    for(int i = D.ThisTask, k = 0; i < ntot; i += D.NTask, k++)
      {
        double x[3];
        if(g.lattice)
          models::lattice_point(i, g.n, 1.0, x);
        else
          for(int j = 0; j < 3; j++)
            x[j] = models::uniform(g.seed, i, j) - 0.5;
        particle_data &P     = Sp.P[k];
        sph_particle_data &S = Sp.SphP[k];
        double pos[3];
        for(int j = 0; j < 3; j++)
          pos[j] = x[j] + CENTER[j];
        Sp.pos_to_intpos(pos, P.IntPos);
        for(int j = 0; j < 3; j++)
          {
            P.Vel[j] = g.vnoise * (2 * models::uniform(g.seed, i, 3 + j) - 1);
            for(int l = 0; l < 3; l++)
              P.Vel[j] += g.A[j][l] * x[l];
            S.VelPred[j] = P.Vel[j];
          }
        P.setMass((g.varied_masses ? 0.5 + models::uniform(g.seed, i, 6) : 1.0) / ntot);
        P.setType(0);
        P.ID.set(i + 1);
        P.GravCost     = 1;
        P.TimeBinGrav  = 0;
        P.TimeBinHydro = 0;
        P.Ti_Current   = 0;
        S.Hsml         = 0.5 * std::cbrt(64.0 / ntot);
        S.Entropy      = g.entropy_scale * (g.varied_entropy ? 0.5 + models::uniform(g.seed, i, 7) : 1.0);
        S.EntropyPred  = S.Entropy;
      }
    Sp.reconstruct_timebins();
    Sp.mark_active_timebins();
    D.domain_decomposition(STANDARD);
    Sp.reconstruct_timebins();
    Sp.mark_active_timebins();
    Sp.make_list_of_active_particles();
    long long ngas = Sp.NumGas;
    MPI_Allreduce(&ngas, &Sp.TotNumGas, 1, MPI_LONG_LONG, MPI_SUM, comm());
    Sp.TotNumPart = Sp.TotNumGas;

    // gas converted into stars during the last step: still in the gas block
    // and in the tree, but no longer gas
    if(g.star_every > 0)
      for(int i = 0; i < Sp.NumGas; i++)
        if(Sp.P[i].ID.get() % g.star_every == 0)
          Sp.P[i].setType(4);

    T.treeallocate(Sp.NumGas, &Sp, &D);
    T.treebuild(Sp.NumGas, nullptr);
    built = true;
  }

  std::vector<int> gas_targets() const
  {
    std::vector<int> v;
    for(int i = 0; i < Sp.NumGas; i++)
      if(Sp.P[i].getType() == 0)
        v.push_back(i);
    return v;
  }

  // Densities, then hydro forces, of the listed gas (the neighbour tree's
  // smoothing-length bounds widened in between, as in a step).
  void densities_and_forces(std::vector<int> &targets)
  {
    T.density(targets.data(), static_cast<int>(targets.size()));
    T.update_maxhsml();
    T.hydro_forces_determine(static_cast<int>(targets.size()), targets.data());
  }
};

}  // namespace sph_test

#endif
