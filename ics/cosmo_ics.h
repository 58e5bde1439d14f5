#ifndef VORTAN_ICS_COSMO_ICS_H
#define VORTAN_ICS_COSMO_ICS_H

// The "cosmo" model of vortan-ics: a sphere cut from a Gaussian random field
// of a matter + Lambda universe, displaced and set moving by the Zel'dovich
// approximation, with an optional gas component, and the parameter file and
// output list of the comoving run that starts from it.

#include <mpi.h>

#include <string>
#include <vector>

class simparticles;

struct cosmo_options
{
  int ngrid = 32;                  // grid cells per side
  int seed = 42;
  double box = -1, radius = -1;    // comoving, in length units; defaults 20 Mpc/h and half the box
  double omega_m = 0.3, omega_l = 0.7, omega_b = 0, hubble_param = 0.7;
  double sigma8 = 0.8, ns = 0.96;
  double z_start = 49, z_end = 0;
  int lpt = 1;                     // order of the displacements: 1 Zel'dovich, 2 with second order
  bool sigma8_given = false;
  std::string transfer = "eh";     // eh or bbks
  std::string pk_table;            // two columns k [h/Mpc], P [(Mpc/h)^3] at z = 0
  std::string outputs = "3,1,0";   // redshifts of the snapshots
  std::string field_out;           // HDF5 file of the grid fields, if wanted
  std::string treecool;            // ionising background named in the parameter file
};

struct cosmo_units
{
  double length_cm, mass_g, velocity_cms;
};

// Messages of refused values; empty when the options can be used. The same
// on every task.
std::string cosmo_check(cosmo_options &c, const cosmo_units &u, std::vector<double> &output_a);

// Lattice points inside the sphere (a cheap count for sizing memory).
long long cosmo_lattice_points(const cosmo_options &c);

// Builds the particles of this task into Sp and sets the header data of All.
// Work on the field is done on task 0 only. Returns, on every task, the
// reason for a refusal found there (empty if none).
std::string cosmo_generate(const cosmo_options &c, const cosmo_units &u, simparticles &Sp, MPI_Comm comm);

// After the particle files: the parameter file and output list (and the
// field file) beside them, on task 0.
void cosmo_write_run_files(const cosmo_options &c, const cosmo_units &u, const std::vector<double> &output_a, const char *outbase,
                           int format, MPI_Comm comm);

#endif
