// vortan-ics: writes initial conditions (Plummer sphere, adiabatic gas-sphere
// collapse, blast-wave lattice, a sphere of a cosmological model) in any
// particle-file format, converts particle
// files between formats, and dumps them as text.
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/allvars.h"
#include "data/constants.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "io/hdf5_util.h"
#include "io/snap_io.h"
#include "main/startup.h"
#include "mpi_utils/islands.h"
#include "cosmo_ics.h"
#include "particle_models.h"

namespace
{
// Memory region of convert and dump, which do not know the particle number
// before the region is set up.
const int CONVERT_MAXMEM_MB = 256;

// All command-line settings; each default here is also what print_usage shows.
struct options
{
  std::string cmd, in, out;
  int format = 3, from = 0, to = 0, files = 1, concurrent = 0, seed = 42, maxmem = 0;
  long long n   = -1;
  double mass   = 1, radius = 1, energy = 1, G = -1;
  // Defaults in cgs: the kpc, 1e10 solar masses and km/s of the usage text.
  double ul = 3.085678e21, um = 1.989e43, uv = 1e5;
  bool units_given = false, radius_given = false;
  cosmo_options cosmo;
};

double gravity_constant(const options &o)
{
  // An explicit --G wins; the default -1 means derive it.
  if(o.G > 0)
    return o.G;
  // G in internal units is G_cgs times the mass unit times the squared time unit (length over
  // velocity), divided by the cubed length unit.
  return GRAVITY / (o.ul * o.ul * o.ul) * o.um * pow(o.ul / o.uv, 2);
}

// The defaults are printed from an options object, so the text cannot drift
// from what the program does.
void print_usage(FILE *out)
{
  const options d;
  fprintf(out,
          "usage: vortan-ics MODEL OUTBASE [options]        write initial conditions\n"
          "       vortan-ics convert INBASE OUTBASE --from F --to F [--files K]\n"
          "       vortan-ics dump INBASE --from F            print particles sorted by ID (lines \"P id type x y z vx vy vz mass u "
          "rho hsml z ne\")\n"
          "\n"
          "MODEL:\n"
          "  plummer    Plummer sphere of collisionless particles (type 1, mass table)\n"
          "  collapse   adiabatic collapse: cold gas sphere with density ~ 1/r\n"
          "  blast      gas lattice cube with a hot centre (blast wave)\n"
          "  cosmo      sphere of a matter + Lambda universe at a start redshift (Zel'dovich displacements of a\n"
          "             Gaussian field), optionally with gas; writes OUTBASE-param.txt and OUTBASE-outputs.txt\n"
          "             for the comoving run beside the files. Default units kpc/h, 1e10 Msun/h, km/s.\n"
          "\n"
          "options:\n"
          "  --format F             file format 1, 2 or 3 (default %d)\n"
          "  --files K              number of files of the set (default %d)\n"
          "  --concurrent C         files written at the same time (default: all)\n"
          "  --n N                  particles (blast: particles per side) (default 1000, blast 16)\n"
          "  --seed S               random seed (default %d)\n"
          "  --mass M               total mass (default %g)\n"
          "  --radius R             Plummer scale length / sphere radius / cube side (default %g)\n"
          "  --energy E             blast energy (default %g)\n"
          "  --unit-length-cm L     length unit in cm (default %.7g, 1 kpc)\n"
          "  --unit-mass-g M        mass unit in g (default %.7g, 1e10 solar masses)\n"
          "  --unit-velocity-cms V  velocity unit in cm/s (default %.7g, 1 km/s)\n"
          "  --G G                  gravitational constant in internal units (default: from the units, %g for the default units)\n"
          "  --maxmem MB            memory region per task in MB (default: from the particle number; %d for convert and dump)\n"
          "\n"
          "cosmo options (lengths comoving, in the length unit):\n"
          "  --ngrid N              grid cells per side, even (default %d); the lattice of the particles\n"
          "  --box L                side of the periodic box of the field (default 20 Mpc/h)\n"
          "  --radius R             radius of the sphere around the box centre, at most L/2 (default L/2)\n"
          "  --omega-m, --omega-l, --omega-b   matter, Lambda and baryon density (default %g, %g, %g; gas when > 0)\n"
          "  --hubble-param h       (default %g)\n"
          "  --sigma8 S, --ns N     normalisation in an 8 Mpc/h top-hat and spectral index (default %g, %g)\n"
          "  --transfer eh|bbks     transfer function (default %s)\n"
          "  --pk-table FILE        P(k) at z = 0 instead: lines \"k P\", k in h/Mpc ascending, P in (Mpc/h)^3;\n"
          "                         used as given unless --sigma8 is given too\n"
          "  --z-start Z, --z-end Z start and end redshift (default %g, %g)\n"
          "  --outputs Z1,Z2,...    redshifts of the snapshots (default %s; the start is added)\n"
          "  --lpt 1|2              Zel'dovich displacements, or with the second-order ones (default %d)\n"
          "  --field-out FILE       also write the density and displacement grids (HDF5)\n"
          "  --treecool FILE        ionising background named in the parameter file (default %s)\n",
          d.format, d.files, d.seed, d.mass, d.radius, d.energy, d.ul, d.um, d.uv, gravity_constant(d), CONVERT_MAXMEM_MB,
          d.cosmo.ngrid, d.cosmo.omega_m, d.cosmo.omega_l, d.cosmo.omega_b, d.cosmo.hubble_param, d.cosmo.sigma8, d.cosmo.ns,
          d.cosmo.transfer.c_str(), d.cosmo.z_start, d.cosmo.z_end, d.cosmo.outputs.c_str(), d.cosmo.lpt, VORTAN_UV_BACKGROUND);
}

// Only rank 0 prints, so the message appears once when all tasks fail on the same input; MPI_Abort
// ends every task with status 2, and exit follows so the function never returns.
[[noreturn]] void fail(const char *msg)
{
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if(rank == 0)
    {
      fprintf(stderr, "vortan-ics: %s\n\n", msg);
      print_usage(stderr);
    }
  MPI_Abort(MPI_COMM_WORLD, 2);
  exit(2);
}

options parse(int argc, char **argv)
{
  options o;
  std::vector<std::string> pos;
  bool n_given = false;
  for(int i = 1; i < argc; i++)
    {
      std::string a = argv[i];
      // Help is handled at once, before any later argument is checked, and ends the program
      // normally on every task.
      if(a == "--help" || a == "-h")
        {
          int rank = 0;
          MPI_Comm_rank(MPI_COMM_WORLD, &rank);
          if(rank == 0)
            print_usage(stdout);
          MPI_Finalize();
          exit(0);
        }
      // Anything not starting with -- is positional: the command and the base names.
      if(a.rfind("--", 0) != 0)
        {
          pos.push_back(a);
          continue;
        }
      // Every option takes a value, so a trailing option without one is refused.
      if(i + 1 >= argc)
        fail(("missing value for " + a).c_str());
      const char *v = argv[++i];
      // String options are stored as given; all others must parse as numbers.
      std::string *text = a == "--transfer"    ? &o.cosmo.transfer
                          : a == "--pk-table"  ? &o.cosmo.pk_table
                          : a == "--outputs"   ? &o.cosmo.outputs
                          : a == "--field-out" ? &o.cosmo.field_out
                          : a == "--treecool"  ? &o.cosmo.treecool
                                               : nullptr;
      if(text)
        {
          *text = v;
          continue;
        }
      char *end;
      double d = strtod(v, &end);
      // The whole value must be consumed, so "3x" or an empty string is refused.
      if(end == v || *end)
        fail(("not a number: " + a + " " + v).c_str());
      if(!std::isfinite(d))
        fail(("not a finite number: " + a + " " + v).c_str());
      // counts and other whole numbers must be whole and fit
      bool whole = a == "--format" || a == "--from" || a == "--to" || a == "--files" || a == "--concurrent" || a == "--n" ||
                   a == "--seed" || a == "--maxmem" || a == "--ngrid" || a == "--lpt";
      // Whole-number options are cast to int (long long for --n) below, so fractional values and
      // values beyond the cast's range are refused first.
      if(whole && (d != std::floor(d) || std::fabs(d) > (a == "--n" ? 1e18 : 2147483647.0)))
        fail(("not a whole number in range: " + a + " " + v).c_str());
      if(a == "--format")
        o.format = (int)d;
      else if(a == "--from")
        o.from = (int)d;
      else if(a == "--to")
        o.to = (int)d;
      else if(a == "--files")
        o.files = (int)d;
      else if(a == "--concurrent")
        o.concurrent = (int)d;
      else if(a == "--n")
        o.n = (long long)d, n_given = true;
      else if(a == "--seed")
        o.seed = (int)d;
      else if(a == "--mass")
        o.mass = d;
      else if(a == "--radius")
        o.radius = d, o.radius_given = true;
      else if(a == "--ngrid")
        o.cosmo.ngrid = (int)d;
      else if(a == "--lpt")
        o.cosmo.lpt = (int)d;
      else if(a == "--box")
        o.cosmo.box = d;
      else if(a == "--omega-m")
        o.cosmo.omega_m = d;
      else if(a == "--omega-l")
        o.cosmo.omega_l = d;
      else if(a == "--omega-b")
        o.cosmo.omega_b = d;
      else if(a == "--hubble-param")
        o.cosmo.hubble_param = d;
      else if(a == "--sigma8")
        o.cosmo.sigma8 = d, o.cosmo.sigma8_given = true;
      else if(a == "--ns")
        o.cosmo.ns = d;
      else if(a == "--z-start")
        o.cosmo.z_start = d;
      else if(a == "--z-end")
        o.cosmo.z_end = d;
      else if(a == "--energy")
        o.energy = d;
      else if(a == "--G")
        o.G = d;
      else if(a == "--maxmem")
        o.maxmem = (int)d;
      else if(a == "--unit-length-cm")
        o.ul = d, o.units_given = true;
      else if(a == "--unit-mass-g")
        o.um = d, o.units_given = true;
      else if(a == "--unit-velocity-cms")
        o.uv = d, o.units_given = true;
      else
        fail(("unknown option " + a).c_str());
    }
  if(pos.empty())
    fail("no command given");
  // --n is checked only when given, since the models fill in their own default later.
  if(n_given && o.n < 1)
    fail("--n must be at least 1");
  if(!(o.mass > 0) || !(o.radius > 0) || !(o.energy > 0))
    fail("--mass, --radius and --energy must be positive");
  if(!(o.ul > 0) || !(o.um > 0) || !(o.uv > 0))
    fail("the units (--unit-length-cm, --unit-mass-g, --unit-velocity-cms) must be positive");
  // The default -1 is the only negative value allowed; it stands for deriving G from the units.
  if(o.G == 0 || (o.G < 0 && o.G != options().G))
    fail("--G must be positive (leave it out to derive G from the units)");
  if(o.files < 1)
    fail("--files must be at least 1");
  if(o.concurrent < 0)
    fail("--concurrent must not be negative (0: all files at once)");
  if(o.maxmem < 0)
    fail("--maxmem must not be negative (0: from the particle number)");
  // from and to may stay 0 here; only convert and dump use them, and those require at least 1
  // below.
  if(o.format < 1 || o.format > 3 || o.from < 0 || o.from > 3 || o.to < 0 || o.to > 3)
    fail("formats (--format, --from, --to) are 1, 2 or 3");
  o.cmd = pos[0];
  if(o.cmd == "convert")
    {
      if(pos.size() != 3 || o.from < 1 || o.to < 1)
        fail("convert needs INBASE OUTBASE --from F --to F");
    }
  else if(o.cmd == "dump")
    {
      if(pos.size() != 2 || o.from < 1)
        fail("dump needs INBASE --from F");
    }
  else if(o.cmd == "cosmo")
    {
      if(pos.size() != 2)
        fail("a model needs exactly one output base name");
      // Only a given --radius overrides the cosmo radius; otherwise cosmo.radius keeps -1, the
      // cosmo default of half the box.
      if(o.radius_given)
        o.cosmo.radius = o.radius;
      o.cosmo.seed = o.seed;
      if(o.cosmo.treecool.empty())
        o.cosmo.treecool = VORTAN_UV_BACKGROUND;
    }
  else if(o.cmd == "plummer" || o.cmd == "collapse" || o.cmd == "blast")
    {
      if(pos.size() != 2)
        fail("a model needs exactly one output base name");
      if(!n_given)
        o.n = o.cmd == "blast" ? 16 : 1000;
      // 1625^3 = 4,291,015,625 fits under 2^32 = 4,294,967,296 while 1626^3 = 4,298,942,376 does
      // not; IDs run from 1 to n^3.
      if(o.cmd == "blast" && o.n > 1625)
        fail("--n (particles per side) must be at most 1625 for blast, so that the particles fit 32-bit IDs");
    }
  else
    fail(("unknown command " + o.cmd).c_str());
  // For convert, pos[1] and pos[2] are input and output; dump has only an input; the models
  // overwrite out with pos[1] below.
  if(pos.size() > 1)
    o.in = pos[1];
  if(pos.size() > 2)
    o.out = pos[2];
  if(o.cmd != "convert" && o.cmd != "dump")
    o.out = pos[1];
  return o;
}

// One particle as produced by a model, in internal units; u is the specific internal energy, used
// for gas only.
struct generated
{
  double pos[3], vel[3], mass, u;
  int type;
};

generated plummer(const options &o, double G, long long i)
{
  generated g{};
  g.type = 1;
  models::plummer_particle(o.seed, i, o.radius, o.mass, G, g.pos, g.vel);
  // Zero mass per particle makes the file take it from MassTable[1], set in generate to mass / n.
  g.mass = 0;  // from the mass table
  return g;
}

// Adiabatic collapse: M(<r) ~ r^2 gives rho ~ 1/r; cold gas at rest with
// u = 0.05 G M / R.
generated collapse(const options &o, double G, long long i)
{
  generated g{};
  g.type = 0;
  // Drawing r = R sqrt(u) makes the fraction inside r equal (r/R)^2.
  double r = o.radius * sqrt(models::uniform(o.seed, i, 0));
  models::random_direction(o.seed, i, 1, r, g.pos);
  g.mass = o.mass / o.n;
  // Every gas particle has the same u, and zero velocity from the value-initialisation of g.
  g.u    = 0.05 * G * o.mass / o.radius;
  return g;
}

// Blast wave: n^3 lattice in a cube of side R; the particles within 1.5 cells
// of the centre share the energy, the rest is cold.
generated blast(const options &o, long long i, long long nhot)
{
  generated g{};
  long long n = o.n;
  double dx   = o.radius / n;
  models::lattice_point(i, n, o.radius, g.pos);
  g.type    = 0;
  g.mass    = o.mass / (double)(n * n * n);
  double r  = sqrt(g.pos[0] * g.pos[0] + g.pos[1] * g.pos[1] + g.pos[2] * g.pos[2]);
  // Each hot particle gets energy / (nhot m), so together they hold exactly the blast energy; each
  // cold one gets 1e-6 energy per unit total mass, which sums to 1e-6 of the energy over all
  // particles.
  g.u       = r < 1.5 * dx ? o.energy / (nhot * g.mass) : 1e-6 * o.energy / o.mass;
  return g;
}

// Uses the same lattice and radius test as blast, so the count equals the number of particles
// blast makes hot. Even n gives 8 (the central points at 0.87 cells; the next lie at 1.66); odd n
// has a point at the centre and gives 19 (1, plus 6 at one cell, plus 12 at 1.41 cells). Every
// task loops over all n^3 points.
long long blast_hot_count(const options &o)
{
  long long n = o.n, c = 0;
  double dx   = o.radius / n;
  for(long long i = 0; i < n * n * n; i++)
    {
      double x[3];
      models::lattice_point(i, n, o.radius, x);
      if(sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) < 1.5 * dx)
        c++;
    }
  return c;
}

// Sets what snap_io reads from All: the input format (nformat), the output format (--to for
// convert, else --format), file counts and units; non-comoving with the time at 0, and the cosmo
// branch switches comoving on afterwards.
void setup_run_data(const options &o, int nformat)
{
  All.ICFormat                 = nformat;
  All.SnapFormat               = o.cmd == "convert" ? o.to : o.format;
  All.NumFilesPerSnapshot      = o.files;
  All.MaxFilesWithConcurrentIO = o.concurrent;
  All.ComovingIntegrationOn    = 0;
  All.UnitLength_in_cm         = o.ul;
  All.UnitMass_in_g            = o.um;
  All.UnitVelocity_in_cm_per_s = o.uv;
  All.derive_units();
  All.TimeBegin                = 0;
  All.set_current_time(0);
}

void generate(const options &o, simparticles &Sp, MPI_Comm comm)
{
  int ntask, thistask;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &thistask);

  // blast counts particles per side, the other models the total.
  long long ntot = o.cmd == "blast" ? o.n * o.n * o.n : o.n;
  if(ntot > 0xffffffffLL)
    fail("more particles than 32-bit IDs can number");
  // Contiguous index ranges split as evenly as integer division allows: 10 particles on 3 tasks
  // give 0-2, 3-5 and 6-9. The product ntot * thistask stays well inside long long because ntot is
  // at most 2^32 - 1.
  long long first = ntot * thistask / ntask, last = ntot * (thistask + 1) / ntask;
  int nloc        = (int)(last - first);
  double G        = gravity_constant(o);
  // Counted on every task so all hot particles share one normalisation.
  long long nhot  = o.cmd == "blast" ? blast_hot_count(o) : 0;

  // At least one slot, so a task with no particles still allocates.
  Sp.MaxPart    = std::max(1, nloc);
  // Plummer has no gas; in the other models every particle is gas.
  Sp.MaxPartSph = o.cmd == "plummer" ? 1 : std::max(1, nloc);
  Sp.allocate_memory();

  for(int t = 0; t < NTYPES; t++)
    All.MassTable[t] = 0;
  // Plummer masses come from the table; the gas models store per-particle masses.
  if(o.cmd == "plummer")
    All.MassTable[1] = o.mass / ntot;
  All.BoxSize = 0;

  // frame: the models lie within a few radii of the origin
  double extent = o.cmd == "plummer" ? 80 * o.radius : 4 * o.radius;
  double center[3] = {0, 0, 0};
  // Positions must lie in this region before pos_to_intpos converts them: Plummer radii reach 20
  // R, and the other models stay within R of the origin.
  Sp.set_region(center, extent);

  for(int k = 0; k < nloc; k++)
    {
      long long i = first + k;
      generated g = o.cmd == "plummer" ? plummer(o, G, i) : o.cmd == "collapse" ? collapse(o, G, i) : blast(o, i, nhot);
      particle_data &p = Sp.P[k];
      Sp.pos_to_intpos(g.pos, p.IntPos);
      for(int d = 0; d < 3; d++)
        p.Vel[d] = g.vel[d];
      p.setType(g.type);
      p.setMass(g.mass);
      // IDs start at 1, so particle i carries ID i + 1 whatever the task count.
      p.ID.set((MyIDType)(i + 1));
      if(g.type == 0)
        {
          // written in pass-through mode (see write_set): the slot holds u
          Sp.SphP[k].Entropy = g.u;
        }
    }
  Sp.NumPart = nloc;
  // All particles of a gas model are type 0, so NumGas equals NumPart there.
  Sp.NumGas  = o.cmd == "plummer" ? 0 : nloc;
}

// Prints every particle once, on task 0, in ID order: each task packs its particles into plain
// rows, task 0 gathers them as bytes and sorts them.
void dump(simparticles &Sp, MPI_Comm comm)
{
  struct row
  {
    double pos[3], vel[3], mass, u, rho, hsml, z, ne;
    unsigned id;
    int type;
  };
  std::vector<row> loc(Sp.NumPart);
  for(int i = 0; i < Sp.NumPart; i++)
    {
      row &r = loc[i];
      Sp.intpos_to_pos(Sp.P[i].IntPos, r.pos);
      for(int k = 0; k < 3; k++)
        r.vel[k] = Sp.P[i].Vel[k];
      r.type = Sp.P[i].getType();
      // A nonzero mass-table entry overrides the per-particle mass, as the file formats store it.
      r.mass = All.MassTable[r.type] > 0 ? All.MassTable[r.type] : Sp.P[i].getMass();
      r.id   = Sp.P[i].ID.get();
      r.u    = r.type == 0 ? Sp.SphP[i].Entropy : 0;  // as read: the internal energy
      r.rho  = r.type == 0 ? Sp.SphP[i].Density : 0;
      r.hsml = r.type == 0 ? Sp.SphP[i].Hsml : 0;
      r.z    = Sp.P[i].Metallicity;
      r.ne   = r.type == 0 ? Sp.SphP[i].Ne : 0;
    }
  int ntask, thistask;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &thistask);
  // Counts and displacements are in bytes, since rows are sent as MPI_BYTE.
  int n = (int)loc.size() * (int)sizeof(row);
  std::vector<int> counts(ntask), displs(ntask);
  MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
  long long total = 0;
  for(int t = 0; t < ntask; t++)
    displs[t] = (int)total, total += counts[t];
  // Only task 0 holds the gathered rows.
  std::vector<row> all(thistask == 0 ? total / sizeof(row) : 0);
  MPI_Gatherv(loc.data(), n, MPI_BYTE, all.data(), counts.data(), displs.data(), MPI_BYTE, 0, comm);
  if(thistask == 0)
    {
      std::sort(all.begin(), all.end(), [](const row &a, const row &b) { return a.id < b.id; });
      printf("# id type x y z vx vy vz mass u rho hsml z ne\n");
      for(const row &r : all)
        printf("P %u %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", r.id, r.type, r.pos[0], r.pos[1], r.pos[2],
               r.vel[0], r.vel[1], r.vel[2], r.mass, r.u, r.rho, r.hsml, r.z, r.ne);
    }
}

// A refusal that every task knows of ends them all in order, so that the
// message cannot be cut short by an abort.
void refuse_cosmo(const std::string &why)
{
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if(rank == 0)
    fprintf(stderr, "vortan-ics cosmo: %s\nNothing was written.\n", why.c_str());
}

// Internal energies and velocities are written as held, with none of the
// conversions a running simulation applies.
void write_set(const char *base, simparticles &Sp, MPI_Comm comm, int format)
{
  // Pass-through mode is what lets the Entropy slot hold u in the written file.
  snap_io snap(&Sp, comm, format, SNAP_PASS_THROUGH);
  snap.init_basic(&Sp);
  snap.write_file_set(base);
}

// On world task 0, which opens the report of the compute tasks: a fresh
// directory in the temp folder, made the output directory.
std::string scratch_report_dir()
{
  // Only world task 0 makes a directory; the others return an empty name, which remove_reports
  // then ignores.
  if(Shmem.World_ThisTask != 0)
    return "";
  const char *t    = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vortan_ics_XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl then holds the created name.
  if(!mkdtemp(tmpl.data()))
    FATAL_ERROR("cannot make a scratch directory '%s': %s", tmpl.c_str(), strerror(errno));
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s/", tmpl.c_str());
  return tmpl;
}

// The listeners open their report on their own time, after the window
// allocation that start_memory shares with them; its name is removed as soon
// as it appears.
void remove_reports(const std::string &dir)
{
  if(dir.empty())
    return;
  // The compute tasks' report exists once start_memory has returned, so it is removed at once; the
  // listeners' report may appear later.
  unlink((dir + "/memory.txt").c_str());
  if(Shmem.listeners_in_use())
    {
      std::string ghost = dir + "/memory_ghostranks.txt";
      // Retries every millisecond, up to 10000 times (about 10 s), until the listeners' report has
      // appeared and been removed.
      for(int wait = 0; wait < 10000 && unlink(ghost.c_str()) != 0; wait++)
        usleep(1000);
    }
  // rmdir succeeds only once the directory is empty.
  rmdir(dir.c_str());
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  options o = parse(argc, argv);

  // cosmo: the values are checked on every task before anything is set up
  std::vector<double> output_a;
  cosmo_units cu{o.ul, o.um, o.uv};
  // These checks run before start_islands, so a refusal can end every task with MPI_Finalize while
  // no listener is waiting.
  if(o.cmd == "cosmo")
    {
      std::string why = cosmo_check(o.cosmo, cu, output_a);
      const std::string &fo = o.cosmo.field_out;
      // --field-out must not name a file written here: OUTBASE itself, OUTBASE.hdf5, the parameter
      // file or output list, or any longer name starting with OUTBASE. and ending in .hdf5; with
      // OUTBASE ics, ics.3.hdf5 is refused.
      if(why.empty() && !fo.empty() &&
         (fo == o.out || fo == o.out + ".hdf5" || fo == o.out + "-param.txt" || fo == o.out + "-outputs.txt" ||
          (fo.rfind(o.out + ".", 0) == 0 && fo.size() > o.out.size() + 5 && fo.compare(fo.size() - 5, 5, ".hdf5") == 0)))
        why = "--field-out '" + fo + "' would overwrite a file of the initial conditions or the run";
      if(!why.empty())
        {
          refuse_cosmo(why);
          MPI_Finalize();
          return 2;
        }
    }

  // On several shared-memory islands one rank per island becomes a listener,
  // as in the simulation; it follows the same start-up protocol and is
  // released at the end.
  MPI_Comm comm = start_islands(listeners::serve);

  // Estimated total particle count for sizing memory; cosmo doubles its lattice count when baryons
  // add gas particles.
  long long nest = o.cmd == "blast"   ? o.n * o.n * o.n
                   : o.cmd == "cosmo" ? cosmo_lattice_points(o.cosmo) * (o.cosmo.omega_b > 0 ? 2 : 1)
                                      : (o.n > 0 ? o.n : 0);
  All.MaxMemSize = o.maxmem > 0 ? o.maxmem : 0;
  if(All.MaxMemSize == 0)
    {
      // The estimate spread over the simulation tasks and divided by 0.6, so the particles fill at
      // most 60% of the region, times the particle, SPH and 64 extra bytes per particle; converted
      // to MB with 96 MB added. A count of zero is treated as one particle.
      double per = (double)(nest > 0 ? nest : 1) / Shmem.Sim_NTask / 0.6 * (sizeof(particle_data) + sizeof(sph_particle_data) + 64);
      All.MaxMemSize = (int)(per / (1 << 20)) + 96;
      if(o.cmd == "convert" || o.cmd == "dump")
        All.MaxMemSize = CONVERT_MAXMEM_MB;  // --maxmem for larger sets
    }
  // The allocator's reports are of no use to a tool: they are opened in a
  // scratch directory whose names are removed at once, so that nothing is
  // left behind even when the tool stops on bad input.
  std::string report_dir = scratch_report_dir();
  All.RestartFlag        = RST_BEGIN;
  start_memory(comm);
  // Must follow start_memory, which opens the reports being removed.
  remove_reports(report_dir);
  // HDF5's automatic error printing is turned off for the rest of the program.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

  static simparticles Sp(comm);
  start_particles(Sp);

  if(o.cmd == "convert" || o.cmd == "dump")
    {
      setup_run_data(o, o.from);
      {
        // dump reads as a run from a snapshot does (the file's time, its
        // fields as the run holds them); convert passes the files through
        snap_read_options from_snapshot;
        // With time_from_file the time in the file's header replaces the 0 set by setup_run_data.
        from_snapshot.time_from_file = true;
        snap_io reader(&Sp, comm, o.from, o.cmd == "convert" ? SNAP_PASS_THROUGH : SNAP_RUN_STATE, from_snapshot);
        reader.init_basic(&Sp);
        reader.read_ic(o.in.c_str());
      }
      if(o.cmd == "convert")
        write_set(o.out.c_str(), Sp, comm, o.to);
      else
        dump(Sp, comm);
    }
  else if(o.cmd == "cosmo")
    {
      setup_run_data(o, o.format);
      // After the common setup: comoving integration on, and Hubble's constant in internal inverse
      // time units (HUBBLE times length unit over velocity unit); derive_units runs again so the
      // derived units see the change.
      All.ComovingIntegrationOn = 1;
      All.HubbleParam           = o.cosmo.hubble_param;
      All.Hubble                = HUBBLE * o.ul / o.uv;
      All.derive_units();
      // Returns the same reason on every task, so all tasks take the same branch here.
      std::string why = cosmo_generate(o.cosmo, cu, Sp, comm);
      if(!why.empty())
        {
          refuse_cosmo(why);
          // After start_islands the tasks are ended through finish_processes, which also releases
          // the listeners.
          finish_processes();
          return 2;
        }
      write_set(o.out.c_str(), Sp, comm, o.format);
      // Needs output_a from cosmo_check and runs after the particle files are written.
      cosmo_write_run_files(o.cosmo, cu, output_a, o.out.c_str(), o.format, comm);
    }
  else
    {
      setup_run_data(o, o.format);
      generate(o, Sp, comm);
      write_set(o.out.c_str(), Sp, comm, o.format);
    }

  // Ends the islands and MPI on every path that gets past start_islands.
  finish_processes();
  return 0;
}
