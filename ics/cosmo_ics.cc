/*
 * Builds cosmological initial conditions for a sphere of lattice points cut from a periodic box.
 * cosmo_check fills in default box and radius, rejects inconsistent options with a message, and
 * lists the snapshot scale factors. cosmo_generate lets task 0 compute the Gaussian field and the
 * sphere's points through sphere_points, broadcasts them, and has every task turn its slice of the
 * points into gas and collisionless particles. cosmo_write_run_files then writes the field file,
 * output list and parameter file on task 0 from the file-scope summary S. It must run after
 * cosmo_generate, because S is filled only there, and some of its values exist only on task 0.
 */
#include "cosmo_ics.h"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cosmo_field.h"
#include "cosmology.h"
#include "data/allvars.h"
#include "data/constants.h"
#include "data/simparticles.h"

namespace
{
// Centimetres per megaparsec; mpc() divides it by the length unit.
const double MPC_CM = 3.085678e24;
// a sphere of fewer cells across its radius has no field on its own scale
const double MIN_CELLS_PER_RADIUS = 4;
// hydrogen mass fraction; neutral primordial gas has mu = 4 / (1 + 3 XH)
const double XH = 0.76;
// gas follows the radiation temperature until this redshift, then cools adiabatically
const double Z_DECOUPLING = 150;
const double T_CMB        = 2.7255;
// Doubles per point in the array handed from task 0 to the others: index, three psi values, three
// psi2 values.
const int PT_VALUES       = 7;

// The format attribute lets the compiler check the arguments against the format string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
  // vsnprintf cuts a message longer than 2047 characters.
  char buf[2048];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

double mpc(const cosmo_units &u) { return MPC_CM / u.length_cm; }  // length units per Mpc/h
// Multiplying by length_cm / velocity_cms, the internal time unit in seconds, converts HUBBLE into
// the internal time unit.
double hubble_internal(const cosmo_units &u) { return HUBBLE * u.length_cm / u.velocity_cms; }
double spacing(const cosmo_options &c) { return c.box / c.ngrid; }
// Cell centres, placed symmetrically about the origin: with ngrid 8 and box 16 the spacing is 2,
// so i = 0 gives -7 and i = 7 gives 7.
double lattice_coord(const cosmo_options &c, int i) { return (i + 0.5) * spacing(c) - 0.5 * c.box; }

// Gas temperature of the start redshift: coupled to the radiation before
// decoupling, adiabatic (T ~ (1 + z)^2) after.
double gas_temperature(double z)
{
  // Both branches give T_CMB * 151 at z = 150, so the temperature has no jump there; at z = 49 it
  // is 2.7255 * 151 * (50/151)^2, about 45.1 K.
  if(z >= Z_DECOUPLING)
    return T_CMB * (1 + z);
  return T_CMB * (1 + Z_DECOUPLING) * std::pow((1 + z) / (1 + Z_DECOUPLING), 2);
}

// What task 0 learnt while generating, for the summary and the run files.
struct summary
{
  // Number of lattice points inside the sphere; every task holds it after cosmo_generate.
  long long nsphere = 0;
  double m_dm = 0, m_gas = 0, u_gas = 0, temp = 0;
  // Only dratio, f, f2 and hubble_a are broadcast. The rest, like field and the spectrum below, is
  // set only on task 0.
  double dratio = 0, f = 0, f2 = 0, d2fac = 0, hubble_a = 0, sigma8 = 0, max_disp = 0, rms_delta = 0;
  cosmo::grid_field field;
  std::vector<double> pk_k, pk_p;  // input spectrum at the start, internal units
} S;
}  // namespace

// Returns an empty string when the options are accepted, otherwise the first reason for refusing;
// on success output_a holds the snapshot scale factors in ascending order without duplicates.
std::string cosmo_check(cosmo_options &c, const cosmo_units &u, std::vector<double> &output_a)
{
  // A negative box or radius asks for the default: 20 Mpc/h, and half the box.
  if(c.box < 0)
    c.box = 20 * mpc(u);
  if(c.radius < 0)
    c.radius = 0.5 * c.box;
  // Written as !(x > 0), so NaN is rejected along with zero and negatives.
  if(!(c.omega_m > 0))
    return fmt("Omega_m = %g: the matter density must be positive (--omega-m)", c.omega_m);
  if(c.omega_b < 0 || c.omega_b >= c.omega_m)
    return fmt("Omega_b = %g must lie in [0, Omega_m = %g) (--omega-b)", c.omega_b, c.omega_m);
  if(!(c.hubble_param > 0))
    return fmt("h = %g must be positive (--hubble-param)", c.hubble_param);
  if(!(c.sigma8 > 0))
    return fmt("sigma8 = %g must be positive (--sigma8)", c.sigma8);
  if(!(c.z_start > -1) || !(c.z_end > -1))
    return fmt("redshifts must be above -1 (--z-start %g, --z-end %g)", c.z_start, c.z_end);
  // A higher redshift is an earlier time: z_start 49 gives a = 0.02.
  double a_start = 1 / (1 + c.z_start), a_end = 1 / (1 + c.z_end);
  if(!(a_start < a_end))
    return fmt("start scale factor %g (z = %g) is not before the end %g (z = %g) (--z-start, --z-end)", a_start, c.z_start, a_end,
               c.z_end);
  // make_field needs an even n.
  if(c.ngrid < 8 || c.ngrid % 2 || c.ngrid > 1024)
    return fmt("--ngrid %d: the grid needs an even number of cells per side, 8 to 1024", c.ngrid);
  if(!(c.box > 0))
    return fmt("box side %g must be positive (--box)", c.box);
  if(!(c.radius > 0))
    return fmt("sphere radius %g must be positive (--radius)", c.radius);
  if(c.radius > 0.5 * c.box)
    return fmt("sphere radius %g is larger than half the box %g (--radius, --box): the field has no power on the sphere's scale",
               c.radius, c.box);
  // With box 20 and ngrid 64 the spacing is 0.3125, so the radius must be at least 1.25.
  if(c.radius < MIN_CELLS_PER_RADIUS * spacing(c))
    return fmt("grid too coarse for the sphere: radius %g is %.3g grid cells of %g (--ngrid %d over --box %g); at least %g are needed",
               c.radius, c.radius / spacing(c), spacing(c), c.ngrid, c.box, MIN_CELLS_PER_RADIUS);
  if(c.lpt != 1 && c.lpt != 2)
    return fmt("--lpt %d: the order of the displacements is 1 (Zel'dovich) or 2", c.lpt);
  if(c.transfer != "eh" && c.transfer != "bbks")
    return fmt("--transfer '%s': eh or bbks", c.transfer.c_str());
  // the model must exist and expand from the start to z = 0 and the end
  cosmo::background b{c.omega_m, c.omega_l};
  double a_last = std::max(1.0, a_end);
  for(int i = 0; i <= 1000; i++)
    {
      // 1001 scale factors, spaced logarithmically: i = 0 gives 1e-4 and i = 1000 gives a_last.
      double a = 1e-4 * std::pow(a_last / 1e-4, i / 1000.0);
      if(!(cosmo::e2(b, a) > 0))
        return fmt("Omega_m = %g, Omega_Lambda = %g: no expanding universe at a = %g (H^2 = %g H0^2)", c.omega_m, c.omega_l, a,
                   cosmo::e2(b, a));
    }

  // The list always starts at a_start; each comma-separated item must parse fully as a finite
  // redshift.
  output_a.clear();
  output_a.push_back(a_start);
  std::stringstream ss(c.outputs);
  std::string item;
  while(std::getline(ss, item, ','))
    {
      char *end;
      double z = strtod(item.c_str(), &end);
      if(item.empty() || *end || !std::isfinite(z))
        return fmt("--outputs '%s': '%s' is not a redshift", c.outputs.c_str(), item.c_str());
      if(z > c.z_start || z < c.z_end)
        return fmt("--outputs: z = %g lies outside the run from z = %g to z = %g", z, c.z_start, c.z_end);
      output_a.push_back(1 / (1 + z));
    }
  // After sorting and removing duplicates, an output at z_start appears only once.
  std::sort(output_a.begin(), output_a.end());
  output_a.erase(std::unique(output_a.begin(), output_a.end()), output_a.end());
  // Two particles per point when there is gas; the IDs reach 2 * npts and must stay below 2^31.
  long long n = cosmo_lattice_points(c) * (c.omega_b > 0 ? 2 : 1);
  if(n >= (1LL << 31))
    return fmt("%lld particles are more than 31-bit IDs can number", n);
  if(n == 0)
    return "no lattice point lies inside the sphere";
  return "";
}

// Counts the cell centres strictly inside the radius with the same test sphere_points uses, so the
// two agree on the number.
long long cosmo_lattice_points(const cosmo_options &c)
{
  long long count = 0;
  for(int ix = 0; ix < c.ngrid; ix++)
    for(int iy = 0; iy < c.ngrid; iy++)
      for(int iz = 0; iz < c.ngrid; iz++)
        {
          double x = lattice_coord(c, ix), y = lattice_coord(c, iy), z = lattice_coord(c, iz);
          count += x * x + y * y + z * z < c.radius * c.radius;
        }
  return count;
}

// On task 0: the field, its checks, and the lattice points of the sphere
// with their displacements (PT_VALUES doubles each: lattice index, psi, and
// psi2 or 0); or the reason for refusing.
static std::string sphere_points(const cosmo_options &c, const cosmo_units &u, std::vector<double> &pts)
{
  // L converts between Mpc/h and internal lengths in both directions.
  const double a_start = 1 / (1 + c.z_start), L = mpc(u);
  cosmo::background b{c.omega_m, c.omega_l};
  cosmo::transfer_kind kind = c.transfer == "bbks" ? cosmo::TRANSFER_BBKS : cosmo::TRANSFER_EH;
  const double R8 = 8.0;  // Mpc/h

  // the grid's wavenumbers in h/Mpc
  double kgrid_min = 2 * M_PI / c.box * L, kgrid_max = std::sqrt(3.0) * (c.ngrid / 2 - 1) * 2 * M_PI / c.box * L;

  // With no table, table stays empty, and its empty lnk picks the analytic integration range
  // further down.
  cosmo::pk_table table;
  double amp = 1;
  std::function<double(double)> p0;  // z = 0, h/Mpc and (Mpc/h)^3
  if(!c.pk_table.empty())
    {
      std::string err = cosmo::read_pk_table(c.pk_table.c_str(), table);
      if(!err.empty())
        return err;
      // The table must cover the grid's wavenumbers; the 1e-9 margin tolerates rounding at the
      // ends.
      if(table.kmin() > kgrid_min * (1 + 1e-9) || table.kmax() < kgrid_max * (1 - 1e-9))
        return fmt("P(k) table '%s' covers k = %g to %g h/Mpc; the grid needs %g to %g h/Mpc", c.pk_table.c_str(), table.kmin(),
                   table.kmax(), kgrid_min, kgrid_max);
      auto tab = [&table](double k) { return table(k); };
      double s2 = cosmo::sigma2_tophat(tab, R8, table.kmin(), table.kmax());
      // Without a sigma8 request the table's own normalisation is kept (amp = 1).
      if(c.sigma8_given)
        amp = c.sigma8 * c.sigma8 / s2;
      p0 = [&table, amp](double k) { return amp * table(k); };
    }
  else
    {
      // Shape k^ns T(k)^2, normalised to sigma8 over k from 1e-5 to 1e3 h/Mpc.
      auto shape = [&](double k) {
        double t = cosmo::transfer(kind, k, c.omega_m, c.omega_b, c.hubble_param);
        return std::pow(k, c.ns) * t * t;
      };
      amp = c.sigma8 * c.sigma8 / cosmo::sigma2_tophat(shape, R8, 1e-5, 1e3);
      p0  = [shape, amp](double k) { return amp * shape(k); };
    }
  // sigma8 of the spectrum actually used, integrated over the same range as its normalisation: for
  // a table left at amp 1 it is the table's own value.
  S.sigma8 = std::sqrt(cosmo::sigma2_tophat(p0, R8, table.lnk.empty() ? 1e-5 : table.kmin(), table.lnk.empty() ? 1e3 : table.kmax()));

  // dratio = D(a_start)/D(1), so the spectrum at the start is dratio^2 times the z = 0 one.
  S.dratio   = cosmo::growth(b, a_start) / cosmo::growth(b, 1.0);
  S.f        = cosmo::growth_rate(b, a_start);
  S.hubble_a = hubble_internal(u) * std::sqrt(cosmo::e2(b, a_start));
  const double d2 = S.dratio * S.dratio;
  // k arrives in internal units; k * L turns it into h/Mpc, and L^3 turns (Mpc/h)^3 into internal
  // volume.
  auto pstart = [&](double k) { return d2 * p0(k * L) * (L * L * L); };

  // The cast through unsigned maps a negative seed to a 32-bit value instead of sign-extending it
  // to 64 bits.
  cosmo::make_field(c.ngrid, c.box, (uint64_t)(unsigned)c.seed, pstart, S.field, c.lpt == 2);
  // second-order growth: D2 = -3/7 D^2 Omega_m(a)^(-1/143), f2 = 2 Omega_m(a)^(4/7)
  double om_a = c.omega_m / (a_start * a_start * a_start * cosmo::e2(b, a_start));
  // make_field leaves the growth correction to the caller; d2fac applies it to psi2.
  S.d2fac     = c.lpt == 2 ? std::pow(om_a, -1.0 / 143) : 0;
  S.f2        = 2 * std::pow(om_a, 4.0 / 7);
  if(c.lpt == 2)
    for(int d = 0; d < 3; d++)
      for(double &v : S.field.psi2[d])
        v *= S.d2fac;
  const cosmo::grid_field &F = S.field;

  // Over the whole grid, not only the sphere: the rms of delta and the largest total displacement.
  double cell = spacing(c), sum2 = 0, maxd2 = 0;
  size_t ncell = F.delta.size();
  for(size_t i = 0; i < ncell; i++)
    {
      sum2 += F.delta[i] * F.delta[i];
      double d2i = 0;
      for(int d = 0; d < 3; d++)
        {
          double x = F.psi[d][i] + (c.lpt == 2 ? F.psi2[d][i] : 0);
          d2i += x * x;
        }
      maxd2      = std::max(maxd2, d2i);
    }
  S.rms_delta = std::sqrt(sum2 / ncell);
  S.max_disp  = std::sqrt(maxd2);
  // A point that moves farther than one spacing may cross its neighbour's path, so this is
  // refused.
  if(S.max_disp > cell)
    return fmt("the largest displacement %g exceeds the grid spacing %g at z = %g (shell crossing at the start): ask for a later "
               "start (--z-start) or a smaller --sigma8 than %g",
               S.max_disp, cell, c.z_start, S.sigma8);

  // the input spectrum at the start over the grid's range, for the field file
  for(int i = 0; i <= 200; i++)
    {
      // 201 wavenumbers, logarithmic from kgrid_min to kgrid_max, divided by L into internal units
      // to match pstart.
      double k = kgrid_min / L * std::pow(kgrid_max / kgrid_min, i / 200.0);
      S.pk_k.push_back(k);
      S.pk_p.push_back(pstart(k));
    }

  // Points in lattice order. Storing F.index lets each task recover ix, iy, iz.
  pts.clear();
  for(int ix = 0; ix < c.ngrid; ix++)
    for(int iy = 0; iy < c.ngrid; iy++)
      for(int iz = 0; iz < c.ngrid; iz++)
        {
          double x = lattice_coord(c, ix), y = lattice_coord(c, iy), z = lattice_coord(c, iz);
          if(!(x * x + y * y + z * z < c.radius * c.radius))
            continue;
          size_t i = F.index(ix, iy, iz);
          bool two = c.lpt == 2;
          // With lpt 1 the psi2 slots hold zeros, so the sums in cosmo_generate need no special
          // case.
          pts.insert(pts.end(), {(double)i, F.psi[0][i], F.psi[1][i], F.psi[2][i], two ? F.psi2[0][i] : 0, two ? F.psi2[1][i] : 0,
                                 two ? F.psi2[2][i] : 0});
        }
  return "";
}

std::string cosmo_generate(const cosmo_options &c, const cosmo_units &u, simparticles &Sp, MPI_Comm comm)
{
  int ntask, thistask;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &thistask);
  const double a_start = 1 / (1 + c.z_start), cell = spacing(c);
  const bool gas       = c.omega_b > 0;

  std::vector<double> pts;
  std::string why;
  // Only task 0 builds the field; the others wait at the broadcasts.
  if(thistask == 0)
    why = sphere_points(c, u, pts);
  // The length goes first, so the other tasks can size the string; a refusal returns the same
  // message on every task.
  int len = (int)why.size();
  MPI_Bcast(&len, 1, MPI_INT, 0, comm);
  why.resize(len);
  MPI_Bcast(why.data(), len, MPI_CHAR, 0, comm);
  if(len)
    return why;
  long long npts = (long long)pts.size() / PT_VALUES;
  MPI_Bcast(&npts, 1, MPI_LONG_LONG, 0, comm);
  pts.resize(PT_VALUES * npts);
  // The four scalars every task needs for velocities; the rest of S stays on task 0.
  double vals[4] = {S.dratio, S.f, S.f2, S.hubble_a};
  MPI_Bcast(vals, 4, MPI_DOUBLE, 0, comm);
  // in pieces: counts of one broadcast are ints
  for(long long off = 0; off < PT_VALUES * npts; off += 1 << 26)
    MPI_Bcast(pts.data() + off, (int)std::min<long long>(1 << 26, PT_VALUES * npts - off), MPI_DOUBLE, 0, comm);
  // Each task now holds all npts points.
  S.dratio = vals[0], S.f = vals[1], S.f2 = vals[2], S.hubble_a = vals[3];
  S.nsphere = npts;

  // mean matter density of the comoving box; mass per lattice point
  double G      = All.G;
  // rho_m = Omega_m * 3 H^2 / (8 pi G); a cell's mass is divided between gas and collisionless
  // matter in the ratio Omega_b : Omega_m - Omega_b.
  double rho_m  = c.omega_m * 3 * All.Hubble * All.Hubble / (8 * M_PI * G);
  double m_cell = rho_m * cell * cell * cell;
  S.m_gas       = gas ? m_cell * c.omega_b / c.omega_m : 0;
  S.m_dm        = m_cell - S.m_gas;
  S.temp        = gas_temperature(c.z_start);
  double mu     = 4 / (1 + 3 * XH);
  // u = k T / ((gamma - 1) mu m_p), converted by the squared velocity unit; mu = 4 / 3.28, about
  // 1.22.
  S.u_gas       = S.temp * BOLTZMANN / ((GAMMA - 1) * mu * PROTONMASS) / (u.velocity_cms * u.velocity_cms);

  // file velocities: the peculiar velocity a H (f psi + f2 psi2), divided by sqrt(a)
  const double vfac = std::sqrt(a_start) * S.hubble_a;
  // Splits the points evenly: npts 10 on 3 tasks gives 0-3, 3-6 and 6-10.
  long long first = npts * thistask / ntask, last = npts * (thistask + 1) / ntask;
  int nloc        = (int)(last - first);
  int nkind       = gas ? 2 : 1;
  // max(1, ...) still allocates on a task that gets no points.
  Sp.MaxPart      = std::max(1, nkind * nloc);
  Sp.MaxPartSph   = std::max(1, gas ? nloc : 1);
  Sp.allocate_memory();

  for(int t = 0; t < NTYPES; t++)
    All.MassTable[t] = 0;
  // Both the table and each particle carry the masses.
  All.MassTable[0] = S.m_gas;
  All.MassTable[1] = S.m_dm;
  double center[3] = {0, 0, 0};
  // A region of side 4 radii centred on the origin leaves room for the displaced sphere.
  Sp.set_region(center, 4 * c.radius);

  // gas first: the gas records belong to the first slots
  int slot = 0;
  // Kind 0 (gas) runs first and slot keeps counting into kind 1, so gas fills slots 0 to nloc-1
  // and the collisionless copies of the same points follow.
  for(int kind = gas ? 0 : 1; kind <= 1; kind++)
    for(long long j = first; j < last; j++, slot++)
      {
        const double *p = &pts[PT_VALUES * j];
        long long i     = (long long)p[0];
        // Inverts F.index: ngrid 8 and i = 83 give ix 1, iy 2, iz 3.
        int ix = (int)(i / ((long long)c.ngrid * c.ngrid)), iy = (int)((i / c.ngrid) % c.ngrid), iz = (int)(i % c.ngrid);
        // a gas particle and a collisionless one share the lattice point,
        // half a cell apart along the diagonal with their centre of mass on
        // it: the sphere's centre of mass stays at the origin, where the
        // background term of the run's gravity is centred
        double fb    = c.omega_b / c.omega_m;
        // With Omega_b/Omega_m = 0.15 and cell 1, gas moves +0.425 and collisionless -0.075; 0.15
        // * 0.425 = 0.85 * 0.075, so the point's centre of mass stays put.
        double shift = gas ? (kind == 0 ? 1 - fb : -fb) * 0.5 * cell : 0;
        double q[3]  = {lattice_coord(c, ix) + shift, lattice_coord(c, iy) + shift, lattice_coord(c, iz) + shift};
        double x[3];
        particle_data &P = Sp.P[slot];
        for(int d = 0; d < 3; d++)
          {
            // Lattice position plus both displacements; psi2 is zero for lpt 1.
            x[d]     = q[d] + p[1 + d] + p[4 + d];
            P.Vel[d] = vfac * (S.f * p[1 + d] + S.f2 * p[4 + d]);
          }
        Sp.pos_to_intpos(x, P.IntPos);
        P.setType(kind);
        P.setMass(kind == 0 ? S.m_gas : S.m_dm);
        // Collisionless IDs run 1 to npts, gas IDs npts+1 to 2 npts; j is a global index, so IDs
        // are unique across tasks.
        P.ID.set((MyIDType)(kind == 0 ? npts + j + 1 : j + 1));
        if(kind == 0)
          Sp.SphP[slot].Entropy = S.u_gas;  // written as is: the internal energy
      }
  // slot ends at nkind * nloc.
  Sp.NumPart = slot;
  Sp.NumGas  = gas ? nloc : 0;

  // The run integrates in the scale factor, starting at a_start.
  All.ComovingIntegrationOn = 1;
  All.Omega0                = c.omega_m;
  All.OmegaLambda           = c.omega_l;
  All.OmegaBaryon           = c.omega_b;
  All.HubbleParam           = c.hubble_param;
  All.BoxSize               = c.box;
  All.TimeBegin             = a_start;
  All.set_current_time(a_start);
  return "";
}

// Writes the whole grid, not only the sphere, as n^3 datasets in F.index order; second-order
// datasets only when psi2 was made.
static void write_field_file(const char *name)
{
  const cosmo::grid_field &F = S.field;
  // H5F_ACC_TRUNC overwrites an existing file; failure aborts every rank.
  hid_t file = H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if(file < 0)
    {
      fprintf(stderr, "vortan-ics cosmo: cannot create the field file '%s'\n", name);
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  auto dataset = [&](const char *dname, int rank, const hsize_t *dims, const double *data) {
    hid_t space = H5Screate_simple(rank, dims, nullptr);
    hid_t set   = H5Dcreate2(file, dname, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    H5Dclose(set);
    H5Sclose(space);
  };
  auto attr = [&](const char *aname, double v) {
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t a     = H5Acreate2(file, aname, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_DOUBLE, &v);
    H5Aclose(a);
    H5Sclose(space);
  };
  hsize_t n3[3] = {(hsize_t)F.n, (hsize_t)F.n, (hsize_t)F.n}, nk = S.pk_k.size();
  dataset("Delta", 3, n3, F.delta.data());
  dataset("DisplacementX", 3, n3, F.psi[0].data());
  dataset("DisplacementY", 3, n3, F.psi[1].data());
  dataset("DisplacementZ", 3, n3, F.psi[2].data());
  if(!F.psi2[0].empty())
    {
      dataset("Displacement2X", 3, n3, F.psi2[0].data());
      dataset("Displacement2Y", 3, n3, F.psi2[1].data());
      dataset("Displacement2Z", 3, n3, F.psi2[2].data());
      attr("GrowthRate2", S.f2);
    }
  dataset("PowerK", 1, &nk, S.pk_k.data());
  dataset("PowerP", 1, &nk, S.pk_p.data());
  attr("BoxSize", F.box);
  attr("ScaleFactor", All.TimeBegin);
  attr("GrowthRatio", S.dratio);
  attr("GrowthRate", S.f);
  attr("HubbleAtStart", S.hubble_a);
  H5Fclose(file);
}

// Only task 0 writes, from S, which cosmo_generate filled on task 0.
void cosmo_write_run_files(const cosmo_options &c, const cosmo_units &u, const std::vector<double> &output_a, const char *outbase,
                           int format, MPI_Comm comm)
{
  int thistask;
  MPI_Comm_rank(comm, &thistask);
  if(thistask != 0)
    return;
  if(!c.field_out.empty())
    write_field_file(c.field_out.c_str());

  // paths the run finds from any working directory
  std::string base = outbase;
  // A relative base is made absolute from the working directory; if getcwd fails, it stays
  // relative.
  if(base[0] != '/')
    {
      char cwd[PATH_MAX];
      if(getcwd(cwd, sizeof cwd))
        base = std::string(cwd) + "/" + base;
    }
  std::string list = base + "-outputs.txt", param = base + "-param.txt";
  FILE *f = fopen(list.c_str(), "w");
  if(!f)
    {
      fprintf(stderr, "vortan-ics cosmo: cannot write '%s': %s\n", list.c_str(), strerror(errno));
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  for(double a : output_a)
    fprintf(f, "%.10g\n", a);
  fclose(f);

  // Softening is 1/25 of the spacing: spacing 0.3125 gives 0.0125.
  const double cell = spacing(c), eps = cell / 25, a_start = 1 / (1 + c.z_start), a_end = 1 / (1 + c.z_end);
  const bool gas = c.omega_b > 0;
  long long npart = S.nsphere * (gas ? 2 : 1);
  // 200 MB plus about 1000 bytes per particle: 1e6 particles give 200 + 953 = 1153.
  int maxmem      = 200 + (int)(npart * 1000.0 / (1 << 20));
  f = fopen(param.c_str(), "w");
  if(!f)
    {
      fprintf(stderr, "vortan-ics cosmo: cannot write '%s': %s\n", param.c_str(), strerror(errno));
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  fprintf(f,
          "%% Vortan parameter file of a comoving run, written by vortan-ics cosmo with the initial\n"
          "%% conditions: a sphere of radius %g (%lld lattice points of spacing %g, %s) cut from a\n"
          "%% box of side %g with %d^3 cells, sigma8 = %g, n_s = %g, from z = %g to z = %g.\n"
          "%% Time is the scale factor; lengths are comoving.\n\n",
          c.radius, S.nsphere, cell, gas ? "gas and collisionless particles" : "collisionless particles", c.box, c.ngrid, S.sigma8,
          c.ns, c.z_start, c.z_end);
  // Pads the tag to 33 columns; a nonempty comment follows the value after '%'.
  auto line = [f](const char *tag, const std::string &v, const char *comment) {
    if(comment[0])
      fprintf(f, "%-33s %-24s %% %s\n", tag, v.c_str(), comment);
    else
      fprintf(f, "%-33s %s\n", tag, v.c_str());
  };
  auto num = [](double v) { return fmt("%.10g", v); };
  line("InitCondFile", base, "the initial conditions");
  line("OutputDir", "output", "");
  line("SnapshotFileBase", "snap", "");
  line("OutputListFilename", list, "scale factors of the snapshots");
  line("OutputListOn", "1", "");
  line("ICFormat", num(format), "");
  line("SnapFormat", num(format), "");
  line("NumFilesPerSnapshot", "1", "");
  line("MaxFilesWithConcurrentIO", "0", "");
  line("TreecoolFile", c.treecool, "ionising background of the cooling");
  fprintf(f, "\n");
  line("ComovingIntegrationOn", "1", "");
  line("Omega0", num(c.omega_m), "");
  line("OmegaBaryon", num(c.omega_b), "");
  line("OmegaLambda", num(c.omega_l), "");
  line("Hubble", num(hubble_internal(u)), "H0 = 100 h km/s/Mpc in internal units");
  line("HubbleParam", num(c.hubble_param), "");
  line("BoxSize", "0", "the region is not periodic; the sphere is centred on the origin");
  fprintf(f, "\n");
  line("MaxMemSize", num(maxmem), "megabytes per task");
  line("TimeBegin", num(a_start), fmt("z = %g", c.z_start).c_str());
  line("TimeMax", num(a_end), fmt("z = %g", c.z_end).c_str());
  line("TimeOfFirstSnapshot", num(a_start), "not used with the output list");
  line("TimeBetSnapshot", "1.1", "not used with the output list");
  line("TimeBetStatistics", "0.05", "");
  line("CpuTimeBetRestartFile", "3600", "");
  line("TimeLimitCPU", "86400", "");
  fprintf(f, "\n");
  line("UnitLength_in_cm", num(u.length_cm), "");
  line("UnitMass_in_g", num(u.mass_g), "");
  line("UnitVelocity_in_cm_per_s", num(u.velocity_cms), "");
  line("GravityConstantInternal", "0", "from the units");
  fprintf(f, "\n");
  line("TypeOfOpeningCriterion", "1", "");
  line("ErrTolTheta", "0.7", "");
  line("ErrTolThetaMax", "1.0", "");
  line("ErrTolForceAcc", "0.005", "");
  line("ErrTolIntAccuracy", "0.025", "");
  line("MaxSizeTimestep", "0.03", "in ln a");
  line("MinSizeTimestep", "0", "");
  line("CourantFac", "0.15", "");
  line("TopNodeFactor", "2.5", "");
  line("ActivePartFracForNewDomainDecomp", "0.01", "");
  fprintf(f, "\n");
  line("DesNumNgb", "64", "");
  line("MaxNumNgbDeviation", "2", "");
  line("ArtBulkViscConst", "0.8", "");
  line("InitGasTemp", num(S.temp), "K, gas temperature at the start (the files hold it as u)");
  line("MinEgySpec", "0", "");
  fprintf(f, "\n%% softening: 1/25 of the mean spacing, comoving until z = 1, then fixed in physical units\n");
  line("SofteningComovingClass0", num(eps), "");
  line("SofteningComovingClass1", num(eps), "");
  line("SofteningMaxPhysClass0", num(eps / 2), "");
  line("SofteningMaxPhysClass1", num(eps / 2), "");
  line("SofteningClassOfPartType0", "0", "");
  // Types 1 to 5 get class 1, except type 4, which gets class 0 like gas.
  for(int t = 1; t < NTYPES; t++)
    line(fmt("SofteningClassOfPartType%d", t).c_str(), t == 4 ? "0" : "1", "");
  fprintf(f, "\n");
  line("CritOverDensity", "57.7", "");
  line("CritPhysDensity", "0", "");
  line("FactorSN", "0.1", "");
  line("FactorEVP", "1000", "");
  line("TempSupernova", "1.0e8", "");
  line("TempClouds", "1000", "");
  line("MaxSfrTimescale", "1.5", "");
  fclose(f);

  // A summary of the generated conditions on standard output.
  printf("vortan-ics cosmo: %lld lattice points in the sphere (%s), spacing %g, particle masses %g (collisionless) %g (gas)\n",
         S.nsphere, gas ? "one gas and one collisionless particle each" : "one collisionless particle each", cell, S.m_dm, S.m_gas);
  printf("vortan-ics cosmo: a_start = %g, D(a_start)/D(1) = %.6g, f = %.6g, sigma8 = %.6g, rms delta = %.4g, largest displacement "
         "%.4g (%.3g cells)\n",
         a_start, S.dratio, S.f, S.sigma8, S.rms_delta, S.max_disp, S.max_disp / cell);
  if(c.lpt == 2)
    printf("vortan-ics cosmo: with second-order displacements, f2 = %.6g\n", S.f2);
  if(gas)
    printf("vortan-ics cosmo: gas at %.4g K\n", S.temp);
  printf("vortan-ics cosmo: wrote %s-param.txt and %s-outputs.txt\n", base.c_str(), base.c_str());
}
