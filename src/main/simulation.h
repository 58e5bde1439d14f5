#ifndef VORTAN_MAIN_SIMULATION_H
#define VORTAN_MAIN_SIMULATION_H

#include <mpi.h>

#include "cooling_sfr/coolsfr.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "gravtree/gwalk.h"
#include "mpi_utils/setcomm.h"
#include "sph/sph.h"
#include "system/pinning.h"

// The run object: owns the particles and drives start-up, the main loop and
// the orderly end of a run on the simulation communicator.
class sim : public pinning, public setcomm
{
 public:
  explicit sim(MPI_Comm comm) : setcomm(comm), Sp(comm), Domain(comm, &Sp), CoolSfr(comm) {}

  simparticles Sp;
  domain<simparticles> Domain;
  gwalk GravTree;
  sph NgbTree; // lives from one domain decomposition to the next
  coolsfr CoolSfr;

  void hello();
  void begrun1(const char *parameterFile);
  void begrun2();
  void report_particles_without_forces();
  [[noreturn]] void endrun();
  void set_units();

  // Runs the start-up sequence from the command line on and never returns.
  [[noreturn]] void run_from_command_line(int argc, char **argv);

  void mpi_report_comittable_memory();

  // NumFilesPerSnapshot as the parameter file gives it, before it is reduced
  // to the number of tasks: snapshots written by a larger run are named by it.
  int NumFilesPerSnapshotGiven = 1;

  // Loads the particles of a start from initial conditions or a snapshot and
  // carries out the run mode's work on them.
  void start_from_file(const char *fname, int snapnum);
  void check_run_from_snapshot(const char *fname);
  void run();

  // start from initial conditions
  void init(int RestartSnapNum);
  void test_id_uniqueness();
  // Collective; true on the task that holds an ID twice, with the ID and the
  // local index after the sort (-1 when the pair straddles a task boundary).
  bool find_nonunique_id(MyIDType *id, int *where);
  void setup_smoothinglengths();
  // Specific energy of gas at temperature temp, in internal units.
  static double initial_gas_energy(double temp);
  // Snapshot number to continue with when starting from snapshot snapnum (or
  // from InitCondFile when snapnum < 0).
  int first_snapshot_number(int snapnum);

  // main loop and output schedule
  int check_for_interruption_of_run();
  void create_snapshot_if_desired();
  integertime find_next_outputtime(integertime ti_curr);
  // The tick at which the run ends: TIMEBASE unless a resumption with a
  // larger TimeMax has re-scaled the timeline.
  integertime end_of_run_tick();
  void write_restart_files();
  // New time steps and first half-kicks: what a pass of the loop ends with.
  void begin_next_step();

  // kicks and time steps
  void do_gravity_step_second_half();
  void find_timesteps_and_do_gravity_step_first_half();
  void do_hydro_step_first_half();
  void do_hydro_step_second_half();
  void hydro_force(int step_indicator);
  void find_hydro_timesteps();
  void assign_hydro_timesteps();

  // gravity (gravity/gravity.cc)
  void compute_grav_accelerations(int timebin);
  void gravity(int timebin);
  void gravity_comoving_factors(int timebin);
  void gravity_set_oldacc(int timebin);

  // The neighbour tree over the gas of this decomposition. Collective.
  void ngbtree_build();

 private:
  void init_rng(int thistask);
};

#endif
