#ifndef VORTAN_SPH_SPH_H
#define VORTAN_SPH_SPH_H

// The SPH loops on the neighbour tree: densities and smoothing lengths,
// hydrodynamical forces and the signal-speed limit of the time steps. Each is
// a walk on the trees' cycle loop (density_walk.h, hydra_walk.h,
// timestep_walk.h) with its arithmetic in a header of inline functions
// (density_kernels.h, hydra_kernels.h, timestep_kernels.h); the drivers here
// own the timers, the log lines and the loops over the targets.

#include "data/simparticles.h"
#include "ngbtree/ngbtree.h"
#include "sph/density_kernels.h"

struct density_source;

class sph : public ngbtree<simparticles>
{
 public:
  // No smoothing length grows beyond this fraction of the region: a gas
  // particle with too few neighbours there (isolated, or a run with fewer
  // gas particles than DesNumNgb) keeps it. It also keeps every search box
  // and time-step reach well inside the integer range.
  static constexpr double HSML_LIMIT_OF_REGION = 0.1;

  // Densities and smoothing lengths of the active gas, drifted to the
  // current time first. Collective.
  void compute_densities();
  // Iterates the smoothing lengths of the listed gas particles to the
  // desired neighbour number. Collective.
  void density(int *list, int ntarget);
  // One kernel sum at the present smoothing lengths. Collective.
  void densities_determine(int ntarget, int *targetlist);
  // Accelerations, entropy rates and signal speeds of the listed gas.
  // Collective.
  void hydro_forces_determine(int ntarget, int *targetlist);
  // CurrentMaxTiStep of the active gas. Collective.
  void tree_based_timesteps();

  // The cap of the smoothing lengths in the present frame.
  double hsml_limit() const;

  double fac_mu     = 1;  // comoving factor of the viscosity
  double MaxBoxDist = 0;  // reach of a node test of the time-step limiter
  int max_ncycles   = 0;  // cycles of the last walk, largest over the tasks

  // Candidates one descent of the density walk holds before it adds their
  // sums (a multiple of sph_kernels::CANDIDATE_BUCKET): small enough to stay
  // in the cache. Tests shrink it to exercise the flushes.
  int density_candidate_room = 4096;
  // Likewise for the hydro-force walk (a multiple of
  // sph_kernels::HYDRO_CANDIDATE_BUCKET).
  int hydro_candidate_room = 2048;
  // Likewise for the time-step limiter (a multiple of
  // sph_kernels::TIMESTEP_CANDIDATE_BUCKET).
  int timestep_candidate_room = 4096;

 private:

  // density and hydro walks: targets in group order, the groups' starts;
  // the density walk's sums (by target in group order), candidates and
  // sources
  int *GroupTargets        = nullptr;
  int *GroupStart          = nullptr;
  sph_kernels::density_sums *DensitySums = nullptr;
  double *DensityCandidates = nullptr;
  density_source *DensitySources = nullptr;
  int NumSources                  = 0;

  void density_storage_allocate(int maxtargets);
  void density_storage_free();
  void density_pass(int ntarget, const int *targetlist);
  void density_finish_particle(int i, const sph_kernels::density_sums &sums);
};

#endif
