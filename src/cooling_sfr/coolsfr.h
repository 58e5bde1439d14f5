#ifndef VORTAN_COOLING_SFR_COOLSFR_H
#define VORTAN_COOLING_SFR_COOLSFR_H

#include "cooling_sfr/coolsfr_physics.h"
#include "data/simparticles.h"
#include "mpi_utils/setcomm.h"

// Radiative cooling of a primordial H/He gas in ionisation equilibrium with an
// optional ultraviolet background (cooling.cc), the multiphase model of
// star-forming gas with its effective equation of state (sfr_eos.cc), and the
// stochastic conversion of gas into star particles (starformation.cc). Local
// to each task except for the counters and the star-formation log.
class coolsfr : public setcomm
{
 public:
  coolsfr() : setcomm("delay init") {}
  explicit coolsfr(MPI_Comm comm) : setcomm(comm) {}

  using rate_table = coolphys::rate_table;

  struct gas_state
  {
    double ne, necgs, nHcgs;
    double bH0, bHep, bff, aHp, aHep, aHepp, ad, geH0, geHe0, geHep;
    double gJH0ne, gJHe0ne, gJHepne;
    double nH0, nHp, nHep, nHe0, nHepp;
    double XH, yhelium;
    double mhboltz;
    double ethmin;
  };

  struct do_cool_data
  {
    double u_old_input, rho_input, dt_input, ne_guess_input;
  };

  struct photo_table
  {
    float variable; // log10(1 + z)
    float gH0, gHe, gHep; // photo-ionisation rates, s^-1
    float eH0, eHe, eHep; // photo-heating rates, erg s^-1
  };

  struct photo_current
  {
    char J_UV;
    double gJH0, gJHep, gJHe0, epsH0, epsHep, epsHe0;
  };

  // What a cooling solve reads besides the gas: the conversions of the
  // internal units, the redshift with whether exchange with the microwave
  // background applies (comoving runs), and the ionising background at that
  // redshift. Built once by the caller (cooling_context_at) for all the
  // particles of a pass.
  struct cooling_context
  {
    double UnitDensity_in_cgs, UnitPressure_in_cgs, UnitTime_in_s, HubbleParam;
    double MinEgySpec; // named when an input is refused
    bool compton;
    double redshift;
    photo_current pc;
  };

  gas_state GasState       = {};
  do_cool_data DoCoolData  = {};
  rate_table *RateT        = nullptr;
  // RateT as the implicit update reads it
  coolphys::update_row *UpdateT = nullptr;
  photo_table *PhotoTUVB   = nullptr;
  double Tmin              = coolphys::TMIN;
  double Tmax              = coolphys::TMAX;
  double deltaT            = 0;
  int NheattabUVB          = 0;
  const int WriteMiscFiles = 1;
  // the search for the onset of run-away star formation gives up after this
  // many probes (each 2.5 % denser)
  int MaxRunawayProbes = 2000;
  // temperatures probed by the last DoCooling
  int LastCoolingProbes = 0;

  int stars_spawned = 0, tot_stars_spawned = 0, stars_converted = 0, tot_stars_converted = 0, altogether_spawned = 0,
      tot_altogether_spawned = 0;
  double cum_mass_stars = 0;

  // cooling.cc
  void InitCool();
  void MakeRateTable();
  void ReadIonizeParams(const char *fname);
  // The background at a redshift, from the table read.
  photo_current IonizeParams(double redshift) const;
  // The context of the run's units at a redshift; the background is off
  // outside comoving runs.
  cooling_context cooling_context_at(double redshift) const;
  void find_abundances_and_rates(double logT, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs,
                                 do_cool_data *DoCool);
  double convert_u_to_temp(double u, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool);
  double CoolingRate(double logT, double rho, double *nelec, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool);
  double CoolingRateFromU(double u, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool);
  double DoCooling(double u_old, double rho, double dt, double *ne_guess, const cooling_context &ctx, gas_state *gs,
                   do_cool_data *DoCool);

  double GetCoolingTime(double u_old, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool);
  void cool_sph_particle(simparticles *Sp, int i, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool);

  // sfr_eos.cc
  void set_units_sfr();
  void init_clouds();
  void integrate_sfr(const cooling_context &ctx);
  void cooling_and_starformation(simparticles *Sp);
  coolphys::multiphase_params multiphase_parameters() const;
  // The multiphase state at physical density rho; ne is the start value of
  // the electron abundance and takes that of the cooling-time evaluation.
  coolphys::cold_phase multiphase_state(double rho, double *ne, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool,
                                        coolphys::hot_phase *hot);

  // starformation.cc
  void sfr_create_star_particles(simparticles *Sp);
  void make_star(simparticles *Sp, int i, double prob, double mass_of_star, double *sum_mass_stars);
  void convert_sph_particle_into_star(simparticles *Sp, int i, double birthtime);
  void spawn_star_from_sph_particle(simparticles *Sp, int igas, double birthtime, int istar, double mass_of_star);
  // Collective: consecutive identifiers for the particles spawned in this step.
  void assign_ids_to_spawned_stars(simparticles *Sp);

  // Net rate / nH^2 at log T together with the specific energy (erg/g) that
  // gas of this temperature and density has in equilibrium, and the heating
  // part of the rate if heat is given; one abundance solve serves all.
  double rate_and_energy_at(double logT, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool,
                            double *u, double *heat = nullptr);

 private:
  struct implicit_step;
  struct implicit_probe;
  // the residual of the implicit update at log T = s and its slope; ne is
  // the start value of the abundance solve
  void probe_implicit(const implicit_step &st, double s, double ne, implicit_probe *p, do_cool_data *DoCool);

  void check_multiphase_parameters();
  void write_eos_table(const char *path, const cooling_context &ctx);
  void write_sfr_law_table(const char *path, const cooling_context &ctx);
};

#endif
