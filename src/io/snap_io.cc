/*
 * Reads and writes particle snapshots and initial conditions through a table of field rows, each
 * giving a memory type, a file type, the particle types that carry it and a conversion called on
 * runs of records in both directions (mode 0 fills the I/O buffer from the particles, any other
 * mode fills the particles from it). Writing surveys the local particle types once, sums them over
 * all tasks and hands the set to the generic multi-file writer, which calls back here for headers,
 * group names and runs of one type. Reading makes two passes over the files: the first counts
 * particles and sizes the storage, the second fills records that are cleared as they are reached.
 * Positions are staged as doubles while their bounding box is gathered, and the integer frame
 * built from that box at the end converts them. Every header is checked, and compared with the
 * first file of its set, before its counts drive allocation or loops.
 */
#include "io/snap_io.h"

#include <sys/stat.h>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <type_traits>

#include "build/build_info.h"
#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"
#include "io/hdf5_util.h"
#include "io/integer_frame.h"
#include "io/io_format.h"
#include "logs/logs.h"

// A legacy initial-conditions file in format 1 holds only the first fields:
// positions, velocities, identifiers, masses and internal energies.
#define FIELDS_IN_LEGACY_IC 5

namespace
{
// The unit factors are functions, not constants, so each is looked up from the run's unit
// parameters when a row is converted rather than when the static table is built.
double cgs_length() { return All.UnitLength_in_cm; }
double cgs_velocity() { return All.UnitVelocity_in_cm_per_s; }
double cgs_mass() { return All.UnitMass_in_g; }
double cgs_specific_energy() { return All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s; }
double cgs_density() { return All.UnitDensity_in_cgs; }
// stellar mass per year in grams per second: solar mass / seconds per year
double cgs_sfr() { return SOLAR_MASS / SEC_PER_YEAR; }

// Rows with this value carry no unit data: the flag is false, every exponent is zero and there is
// no cgs factor function.
const io_units NO_UNITS = {false, 0, 0, 0, 0, 0, nullptr};
}  // namespace

// The fields of a snapshot, in file order. A new quantity is one more row:
// a conversion, or io_func_member for a record member stored as it is held.
// Units: exponents of a, h, length, mass and velocity, and the factor to cgs.
// clang-format off
const io_field_def snap_io::Fields[] = {
  // label   dataset name            in memory      in file           on reading       n  types       records  moved by
  {"POS ", "Coordinates",          MEM_MY_DOUBLE, FILE_MY_IO_FLOAT, READ_REQUIRED,   3, ALL_TYPES,  A_P,    io_func_pos,
   {true, 1, -1, 1, 0, 0, cgs_length}},
  {"VEL ", "Velocities",           MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 3, ALL_TYPES,  A_P,    io_func_vel,
   {true, 0.5, 0, 0, 0, 1, cgs_velocity}},
  {"ID  ", "ParticleIDs",          MEM_MY_ID_TYPE, FILE_MY_ID_TYPE, READ_REQUIRED,   1, ALL_TYPES,  A_P,    io_func_id,
   NO_UNITS},
  {"MASS", "Masses",               MEM_MY_DOUBLE, FILE_MY_IO_FLOAT, READ_REQUIRED,   1, MASS_BLOCK, A_P,    io_func_mass,
   {true, 0, -1, 0, 1, 0, cgs_mass}},
  {"U   ", "InternalEnergy",       MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 1, GAS_ONLY,   A_SPHP, io_func_u,
   {true, 0, 0, 0, 0, 2, cgs_specific_energy}},
  {"RHO ", "Density",              MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 1, GAS_ONLY,   A_SPHP, io_func_member<&sph_particle_data::Density>,
   {true, -3, 2, -3, 1, 0, cgs_density}},
  {"HSML", "SmoothingLength",      MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 1, GAS_ONLY,   A_SPHP, io_func_member<&sph_particle_data::Hsml>,
   {true, 1, -1, 1, 0, 0, cgs_length}},
  {"SFR ", "StarFormationRate",    MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, SKIP_ON_READ,    1, GAS_ONLY,   A_SPHP, io_func_sfr,
   {true, 0, 0, -1, 1, 1, cgs_sfr}},
  {"AGE ", "StellarFormationTime", MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 1, AGE_BLOCK,  A_P,    io_func_member<&particle_data::StellarAge>,
   NO_UNITS},
  {"Z   ", "Metallicity",          MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 1, Z_BLOCK,    A_P,    io_func_metallicity,
   NO_UNITS},
  {"NE  ", "ElectronAbundance",    MEM_MY_FLOAT,  FILE_MY_IO_FLOAT, READ_IF_PRESENT, 1, GAS_ONLY,   A_SPHP, io_func_member<&sph_particle_data::Ne>,
   NO_UNITS},
};
// clang-format on

void snap_io::init_basic(simparticles *Sp_ptr)
{
  Sp                       = Sp_ptr;
  N_IO_Fields              = 0;
  // One data group per particle type plus one more, which get_datagroup_name names /TreeTable and
  // which no typed row selects.
  N_DataGroups             = NTYPES + 1;
  header_size              = sizeof(header);
  header_buf               = &header;
  type_of_file             = FILE_IS_SNAPSHOT;
  MaxFilesWithConcurrentIO = All.MaxFilesWithConcurrentIO;
  TypedGroups              = NTYPES;
  // Only when initial conditions are read, and not in a pass-through copy, are format-1 files
  // limited to the first five rows of the table; every other case passes -1.
  FieldsInFormat1Files     = (!pass_through() && read_options.initial_conditions) ? FIELDS_IN_LEGACY_IC : -1;
  snprintf(info, sizeof(info), "SNAPSHOT: writing snapshot");
  memset(&header, 0, sizeof(header));

  // Fields skipped on reading are derived; a copy and the group finder take them.
  bool read_derived = pass_through() || read_options.read_derived;
  // def is a copy of the row, so changing its read flag leaves the shared const table as it is for
  // every other reader.
  for(io_field_def def : Fields)
    {
      // Example: with read_derived set, the SFR row becomes READ_IF_PRESENT and is taken from the
      // file when the file has it; without it the row stays skipped on reading.
      if(def.read_flag == SKIP_ON_READ && read_derived)
        def.read_flag = READ_IF_PRESENT;
      init_field(def);
    }
}

// -1: individual masses (types with a zero mass-table entry); -2: stellar
// formation times (stars, and in format 3 also types 2 and 3); -3:
// metallicities (gas and stars, and in format 3 types 2 and 3).
bool snap_io::selector_selects(int typelist, int g)
{
  // g == NTYPES is the tree-table group, which no block of particle data belongs to.
  if(g >= NTYPES)
    return false;
  // In file format 3, types 2 and 3 carry ages and metallicities as well.
  bool bulge_disk = (g == 2 || g == 3) && file_format == 3;
  switch(typelist)
    {
      case MASS_BLOCK:
        // Example: with MassTable[0] = 0 and MassTable[1] = 0.5, type 0 gets a mass block and type
        // 1 does not, its mass coming from the header's table instead.
        return All.MassTable[g] == 0;
      case AGE_BLOCK:
        return g == 4 || bulge_disk;
      case Z_BLOCK:
        return g == 0 || g == 4 || bulge_disk;
    }
  return false;
}

/* ------------------------------------------------------------------------ */
/* field conversions                                                        */
/* ------------------------------------------------------------------------ */

/* The loop-invariant factors and the mode are settled once per run of
   elements, and the bodies inline. */

template <auto Member>
void snap_io::io_func_member(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  using record = typename io_member_of<decltype(Member)>::record;
  using value  = typename io_member_of<decltype(Member)>::value;
  // The buffer is cast to the member's type, so a member row must hold MEM_MY_FLOAT data; the
  // assertion stops a row from naming a member of another type.
  static_assert(std::is_same<value, MyFloat>::value, "record members are stored as MEM_MY_FLOAT");
  simparticles *Sp = static_cast<snap_io *>(ptr)->Sp;
  // Chosen at compile time: a member of the SPH record reads from SphP, any other from P, both
  // indexed by the same first, which holds because gas sits at the front of the particle array.
  auto *rec        = [Sp, first] {
    if constexpr(std::is_base_of<record, sph_particle_data>::value)
      return Sp->SphP + first;
    else
      return Sp->P + first;
  }();
  value *out = static_cast<value *>(buffer);
  // mode 0 copies from the records into the buffer (writing); any other mode copies the buffer
  // into the records (reading).
  if(mode == 0)
    for(int i = 0; i < count; i++)
      out[i] = rec[i].*Member;
  else
    for(int i = 0; i < count; i++)
      rec[i].*Member = out[i];
}

void snap_io::io_func_pos(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  snap_io *thisobj = static_cast<snap_io *>(ptr);
  MyDouble *out    = static_cast<MyDouble *>(buffer);
  if(mode == 0)
    {
      const simparticles *Sp = thisobj->Sp;
      const particle_data *P = Sp->P + first;
      for(int i = 0; i < count; i++, out += 3)
        {
          double pos[3];
          // Writing turns the integer positions back into coordinates through the particle
          // container's frame.
          Sp->intpos_to_pos(P[i].IntPos, pos);
          for(int k = 0; k < 3; k++)
            out[k] = pos[k];
        }
    }
  else
    {
      // Until the frame is known, the coordinates wait as doubles in the
      // integer-position slots of their own records.
      static_assert(sizeof(MyIntPosType) == sizeof(double), "positions are staged in the integer slots");
      particle_data *P = thisobj->Sp->P + first;
      double lo[3], hi[3];
      for(int k = 0; k < 3; k++)
        {
          // The bounding box grows over every chunk in locals and is stored back at the end;
          // read_ic resets it to HUGE_VAL and -HUGE_VAL before each pass.
          lo[k] = thisobj->read_min[k];
          hi[k] = thisobj->read_max[k];
        }
      for(int i = 0; i < count; i++, out += 3)
        {
          // A non-finite coordinate is refused before it is staged, so the box and the frame built
          // from it only ever see finite values; the particle is named without an ID, since the ID
          // row comes after the position row in the table.
          if(!(std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2])))
            FATAL_ERROR("file '%s': %s has a non-finite coordinate (%g %g %g)\n", thisobj->current_fname,
                        thisobj->describe_read_particle(first + i, false), out[0], out[1], out[2]);
          // Raw bytes of the three doubles go into the integer slots; integer_frame::setup in
          // read_ic later replaces them with integer positions.
          memcpy(P[i].IntPos, out, 3 * sizeof(double));
          for(int k = 0; k < 3; k++)
            {
              lo[k] = std::min(lo[k], out[k]);
              hi[k] = std::max(hi[k], out[k]);
            }
        }
      for(int k = 0; k < 3; k++)
        {
          thisobj->read_min[k] = lo[k];
          thisobj->read_max[k] = hi[k];
        }
    }
}

const char *snap_io::describe_read_particle(int index, bool id_read)
{
  // The text lives in a static buffer that the next call overwrites, so callers pass it straight
  // into their error message.
  static char buf[200];
  int n = snprintf(buf, sizeof(buf), "particle %lld of type %d", element_in_file(index), unpack_group);
  // The ID is appended only when it has been read and the first part fit whole; n >= sizeof(buf)
  // means snprintf truncated it.
  if(id_read && n > 0 && n < (int)sizeof(buf))
    snprintf(buf + n, sizeof(buf) - n, " (ID %u)", (unsigned)Sp->P[index].ID.get());
  return buf;
}

// A quantity that no physical particle can have is refused when it is read,
// naming the first particle that has it; masses must also not be negative.
void snap_io::refuse_values(int first, int count, int per, const double *values, const char *what, bool id_read)
{
  // The mass row is recognised by the exact label "mass", which alone adds the rule against
  // negative values.
  bool mass = strcmp(what, "mass") == 0;
  for(int i = 0; i < count; i++)
    for(int k = 0; k < per; k++)
      {
        double v = values[(size_t)i * per + k];
        // fabs(v) <= DBL_MAX is false for NaN as well as for infinities, so one test catches both;
        // for masses a negative finite value also stops the read at the first such particle.
        if(!(std::fabs(v) <= DBL_MAX) || (mass && v < 0))
          FATAL_ERROR("file '%s': %s has %s %s of %g; %s\n", current_fname, describe_read_particle(first + i, id_read),
                      strchr("aeiou", what[0]) ? "an" : "a", what, v, mass ? "a mass must be finite and not negative" : "it must be finite");
      }
}

void snap_io::io_func_vel(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  snap_io *thisobj = static_cast<snap_io *>(ptr);
  MyFloat *out     = static_cast<MyFloat *>(buffer);
  particle_data *P = thisobj->Sp->P + first;
  if(mode == 0)
    {
      // A pass-through copy writes velocities as held; otherwise they are scaled by
      // sqrt(cf_a3inv), e.g. cf_a3inv = 4 gives a factor 2, so a held 1.5 is written as 3.0.
      const double fac = thisobj->pass_through() ? 1.0 : sqrt(All.cf_a3inv);
      for(int i = 0; i < count; i++, out += 3)
        for(int k = 0; k < 3; k++)
          out[k] = P[i].Vel[k] * fac;
    }
  else
    {
      // The values are stored and their finiteness folded in one loop; only if some value failed
      // does refuse_values scan the chunk again to name the first offending particle.
      bool finite = true;
      for(int i = 0; i < count; i++, out += 3)
        for(int k = 0; k < 3; k++)
          {
            P[i].Vel[k] = out[k];
            finite &= std::fabs(out[k]) <= DBL_MAX;
          }
      if(!finite)
        thisobj->refuse_values(first, count, 3, static_cast<MyFloat *>(buffer), "velocity component", false);
    }
}

void snap_io::io_func_id(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  snap_io *thisobj = static_cast<snap_io *>(ptr);
  MyIDType *out    = static_cast<MyIDType *>(buffer);
  particle_data *P = thisobj->Sp->P + first;
  // IDs go through the ID member's get and set on both sides.
  if(mode == 0)
    for(int i = 0; i < count; i++)
      out[i] = P[i].ID.get();
  else
    for(int i = 0; i < count; i++)
      P[i].ID.set(out[i]);
}

void snap_io::io_func_mass(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  snap_io *thisobj = static_cast<snap_io *>(ptr);
  MyDouble *out    = static_cast<MyDouble *>(buffer);
  particle_data *P = thisobj->Sp->P + first;
  if(mode == 0)
    for(int i = 0; i < count; i++)
      out[i] = P[i].getMass();
  else
    {
      // physical stays true only if every mass lies in [0, DBL_MAX] (NaN fails both comparisons);
      // positive turns true if any mass is above zero.
      bool physical = true, positive = false;
      for(int i = 0; i < count; i++)
        {
          P[i].setMass(out[i]);
          physical &= out[i] >= 0 && out[i] <= DBL_MAX;
          positive |= out[i] > 0;
        }
      if(!physical)
        thisobj->refuse_values(first, count, 1, out, "mass", true);
      // Accumulated over every chunk and file, it lets read_ic accept a set whose mass-table
      // entries are all zero as long as some individual mass is positive.
      thisobj->read_positive_mass |= positive;
    }
}

void snap_io::io_func_u(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  snap_io *thisobj       = static_cast<snap_io *>(ptr);
  MyFloat *out           = static_cast<MyFloat *>(buffer);
  sph_particle_data *sph = thisobj->Sp->SphP + first;
  if(mode == 0)
    {
      // passed through, the entropy slot still holds the energy as read
      if(thisobj->pass_through())
        for(int i = 0; i < count; i++)
          out[i] = sph[i].Entropy;
      else
        for(int i = 0; i < count; i++)
          out[i] = utherm_from_entropy(sph[i].Entropy, sph[i].Density * All.cf_a3inv);
    }
  else
    {
      bool finite = true;
      for(int i = 0; i < count; i++)
        {
          // Reading stages the internal energy in the Entropy member, which is why a pass-through
          // copy writes that member back unchanged.
          sph[i].Entropy = out[i];
          finite &= std::fabs(out[i]) <= DBL_MAX;
        }
      if(!finite)
        thisobj->refuse_values(first, count, 1, out, "internal energy", true);
    }
}

void snap_io::io_func_sfr(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  // The SFR is copied as held through the generic member conversion; on reading its row is skipped
  // unless init_basic made it READ_IF_PRESENT.
  io_func_member<&sph_particle_data::Sfr>(ptr, first, count, buffer, mode);
}

void snap_io::io_func_metallicity(IO_Def *ptr, int first, int count, void *buffer, int mode)
{
  snap_io *thisobj = static_cast<snap_io *>(ptr);
  MyFloat *out     = static_cast<MyFloat *>(buffer);
  particle_data *P = thisobj->Sp->P + first;
  if(mode == 0)
    {
      // start-up copies the value into the gas record; a pass-through never ran it
      const bool conv = thisobj->pass_through();
      for(int i = 0; i < count; i++)
        out[i] = (P[i].getType() == 0 && !conv) ? thisobj->Sp->SphP[first + i].Metallicity : P[i].Metallicity;
    }
  else
    for(int i = 0; i < count; i++)
      P[i].Metallicity = out[i];
}

/* ------------------------------------------------------------------------ */
/* element access                                                           */
/* ------------------------------------------------------------------------ */

void *snap_io::get_base_address_of_structure(enum arrays array, int index)
{
  // Maps an array tag to the address of element index in that array; any other tag stops the run.
  switch(array)
    {
      case A_SPHP:
        return static_cast<void *>(Sp->SphP + index);
      case A_P:
        return static_cast<void *>(Sp->P + index);
      case A_PS:
        return static_cast<void *>(Sp->PS + index);
      default:
        FATAL_ERROR("we don't expect to get here");
    }
}

void snap_io::prepare_read_records(int first, int count, int type)
{
  // Set only for the second pass of read_ic: each record is zeroed just before it is filled, while
  // those beyond the counted particles were cleared when the storage was allocated.
  if(records_cleared_on_read)
    {
      memset(static_cast<void *>(Sp->P + first), 0, (size_t)count * sizeof(particle_data));
      // Only gas has an SPH record at the same index, so only a gas run clears SphP.
      if(type == 0)
        memset(static_cast<void *>(Sp->SphP + first), 0, (size_t)count * sizeof(sph_particle_data));
    }
  // Every record of the run gets its type before the rows are read, so later rows can find runs of
  // that type.
  if(type >= 0 && type < NTYPES)
    for(int n = 0; n < count; n++)
      Sp->P[first + n].setType(type);
}

int snap_io::find_type_run(int from, int type, int limit, int *first)
{
  const particle_data *P = Sp->P;
  int numpart            = Sp->NumPart;
  // The survey's runs are used only while they still describe this array: same storage, same count
  // and from in range; runs_of is null when the survey stopped keeping runs.
  if(P == runs_of && numpart == runs_numpart && from >= 0 && from < numpart)
    {
      size_t nruns = run_start.size();
      // upper_bound finds the run holding from; the loop then steps to the next run of the wanted
      // type and moves from to its start. Example: run_start {0, 10, 25}, run_type {0, 1, 0}, from
      // 12, type 0 gives r = 2, from 25 and a length of min(limit, NumPart - 25).
      size_t r     = std::upper_bound(run_start.begin(), run_start.end(), from) - run_start.begin() - 1;
      while(r < nruns && run_type[r] != type)
        if(++r < nruns)
          from = run_start[r];
      if(r < nruns)
        {
          *first  = from;
          int end = r + 1 < nruns ? run_start[r + 1] : numpart;
          return std::min(limit, end - from);
        }
    }

  // Without usable runs the scan is linear; the caller must only ask for a type that still has
  // records at or after from.
  while(P[from].getType() != type)
    from++;
  *first  = from;
  int len = 1;
  // The run ends at limit or at the first record of another type, whichever comes first.
  while(len < limit && P[from + len].getType() == type)
    len++;
  return len;
}

void snap_io::get_datagroup_name(int type, char *buf)
{
  if(type < NTYPES)
    sprintf(buf, "/PartType%d", type);
  else if(type == NTYPES)
    sprintf(buf, "/TreeTable");
  else
    FATAL_ERROR("wrong group");
}

void snap_io::read_increase_numbers(int type, int n_for_this_task)
{
  if(type < NTYPES)
    {
      // The sum is formed in long long, so a count that would pass INT_MAX is refused instead of
      // wrapping NumPart.
      if((long long)Sp->NumPart + n_for_this_task > INT_MAX)
        FATAL_ERROR("file '%s': more than %d particles would land on task %d; use more tasks\n", current_fname, INT_MAX, ThisTask);
      Sp->NumPart += n_for_this_task;
    }
  if(type == 0)
    Sp->NumGas += n_for_this_task;
}

/* ------------------------------------------------------------------------ */
/* header                                                                   */
/* ------------------------------------------------------------------------ */

void snap_io::fill_file_header(int writeTask, int lastTask, long long *n_type, long long *ntot_type)
{
  // The counts of the survey made by write_file_set are reused unless the storage or the particle
  // count has changed since.
  if(Sp->P != surveyed || Sp->NumPart != runs_numpart)
    survey_types();
  for(int n = 0; n < N_DataGroups; n++)
    n_type[n] = n < NTYPES ? local_type_count[n] : 0;

  // The tasks writeTask to lastTask share one file: the writer receives every local count before
  // it sends any total, while each other task sends its count and then waits for the totals, so
  // all of them learn the file's totals.
  if(ThisTask == writeTask)
    {
      for(int n = 0; n < N_DataGroups; n++)
        ntot_type[n] = n_type[n];
      long long nn[NTYPES + 1];
      for(int task = writeTask + 1; task <= lastTask; task++)
        {
          MPI_Recv(nn, N_DataGroups, MPI_LONG_LONG, task, TAG_IO_LOCAL_COUNTS, Communicator, MPI_STATUS_IGNORE);
          for(int n = 0; n < N_DataGroups; n++)
            ntot_type[n] += nn[n];
        }
      for(int task = writeTask + 1; task <= lastTask; task++)
        MPI_Send(ntot_type, N_DataGroups, MPI_LONG_LONG, task, TAG_IO_TOTALS, Communicator);
    }
  else
    {
      MPI_Send(n_type, N_DataGroups, MPI_LONG_LONG, writeTask, TAG_IO_LOCAL_COUNTS, Communicator);
      MPI_Recv(ntot_type, N_DataGroups, MPI_LONG_LONG, writeTask, TAG_IO_TOTALS, Communicator, MPI_STATUS_IGNORE);
    }

  memset(&header, 0, sizeof(header));
  for(int n = 0; n < NTYPES; n++)
    {
      // npart is an int in the header, so a file holding more than INT_MAX particles of one type
      // is refused.
      if(ntot_type[n] > INT_MAX)
        FATAL_ERROR("%lld particles of type %d in one file do not fit the header; use more files\n", ntot_type[n], n);
      header.npart[n]              = (int)ntot_type[n];
      // The set's 64-bit total is also split into two 32-bit words; 5,000,000,000 becomes high
      // word 1 and low word 705032704.
      header.npartTotalLowWord[n]  = (unsigned int)(ntot_type_all[n] & 0xffffffffLL);
      header.npartTotalHighWord[n] = (unsigned int)(ntot_type_all[n] >> 32);
      header.npartTotal[n]         = ntot_type_all[n];
      header.mass[n]               = All.MassTable[n];
    }

  header.time          = All.Time;
  // Under comoving integration Time is the scale factor, so Time 0.25 gives redshift 3; otherwise
  // the redshift is written as 0.
  header.redshift      = All.ComovingIntegrationOn ? 1.0 / All.Time - 1 : 0;
  header.flag_sfr      = 1;
  header.flag_feedback = 1;
  header.flag_cooling  = 1;
  header.num_files     = All.NumFilesPerSnapshot;
  header.BoxSize       = All.BoxSize;
  header.Omega0        = All.Omega0;
  header.OmegaLambda   = All.OmegaLambda;
  header.HubbleParam   = All.HubbleParam;
  header.Hubble        = All.Hubble;
}

// Counts from a file size allocations and loops, so they are checked before use.
void snap_io::validate_header(const char *fname)
{
  // Counts that size allocations are refused when negative, before any is used.
  for(int t = 0; t < NTYPES; t++)
    if(header.npart[t] < 0 || header.npartTotal[t] < 0)
      FATAL_ERROR("file '%s': corrupt header, particle count of type %d is negative (npart=%d, npartTotal=%lld)\n", fname, t,
                  header.npart[t], header.npartTotal[t]);

  // The negated range test rejects NaN as well as negative and infinite entries.
  for(int t = 0; t < NTYPES; t++)
    if(!(header.mass[t] >= 0 && header.mass[t] <= DBL_MAX))
      FATAL_ERROR("file '%s': the mass-table entry of type %d is %g; a mass must be finite and not negative\n", fname, t,
                  header.mass[t]);

  // num_files is bounded first, so the comparisons with the set size below work on a sane value.
  if(header.num_files < 0 || header.num_files > MAX_FILES_PER_SET)
    FATAL_ERROR("file '%s': corrupt header, num_files=%d\n", fname, header.num_files);
  // Only a lone file may leave num_files unset (0); in a set every file
  // must carry the size of the set.
  if(NumFilesInSet > 1 && header.num_files <= 0)
    FATAL_ERROR("file '%s': corrupt header, num_files=%d in a file of a set of %d files\n", fname, header.num_files, NumFilesInSet);
  // A file of a set must state exactly the number of files found for that set.
  if(NumFilesInSet > 1 && header.num_files != NumFilesInSet)
    FATAL_ERROR("file '%s': header says num_files=%d, but it belongs to a set of %d files\n", fname, header.num_files, NumFilesInSet);
}

namespace
{
// Legacy headers carry 32-bit totals in two words; the 64-bit total is
// preferred whenever it is present.
long long total_of_type(const io_header &h, int t)
{
  // A zero 64-bit total falls back to the two words: high word 1 and low word 705032704 give
  // 5,000,000,000.
  return h.npartTotal[t] ? h.npartTotal[t] : ((long long)h.npartTotalHighWord[t] << 32) | h.npartTotalLowWord[t];
}
}  // namespace

// The files of a set hold one snapshot; a file of another snapshot that
// happens to carry the right name is refused rather than mixed in.
void snap_io::check_same_set(const char *fname)
{
  // Only the first difference is reported, checked in the order time, number of files, then for
  // each type its mass and its total; doubles are printed with %.17g so two different values never
  // look alike.
  const char *what = nullptr;
  char mine[200] = "", first[200] = "";
  if(header.time != set_header.time)
    {
      what = "time";
      snprintf(mine, sizeof(mine), "%.17g", header.time);
      snprintf(first, sizeof(first), "%.17g", set_header.time);
    }
  else if(header.num_files != set_header.num_files)
    {
      what = "number of files";
      snprintf(mine, sizeof(mine), "%d", header.num_files);
      snprintf(first, sizeof(first), "%d", set_header.num_files);
    }
  for(int t = 0; t < NTYPES && !what; t++)
    if(header.mass[t] != set_header.mass[t])
      {
        what = "mass table";
        snprintf(mine, sizeof(mine), "%.17g for type %d", header.mass[t], t);
        snprintf(first, sizeof(first), "%.17g", set_header.mass[t]);
      }
    else if(header.npartTotal[t] != total_of_type(set_header, t))
      {
        what = "particle totals";
        snprintf(mine, sizeof(mine), "%lld of type %d", header.npartTotal[t], t);
        snprintf(first, sizeof(first), "%lld", total_of_type(set_header, t));
      }
  if(what)
    FATAL_ERROR("file '%s' does not belong to the set of '%s': its %s is %s, that of the first file %s\n", fname, set_first_file, what,
                mine, first);
}

void snap_io::read_file_header(const char *fname, int filenr, int readTask, int lastTask, long long *n_type, long long *ntot_type,
                               int *nstart)
{
  // The header is checked before any of its counts is used.
  validate_header(fname);

  // Totals are made 64-bit first, so the set check and the totals below see the same form in every
  // file.
  for(int t = 0; t < NTYPES; t++)
    header.npartTotal[t] = total_of_type(header, t);
  if(NumFilesInSet > 1)
    check_same_set(fname);

  // Only the first header read, while TotNumPart is still zero, sets the global totals, the mass
  // table and the time.
  if(Sp->TotNumPart == 0)
    {
      // A lone file's own counts are taken as its totals, whatever its total fields say.
      if(header.num_files <= 1)
        for(int t = 0; t < NTYPES; t++)
          header.npartTotal[t] = header.npart[t];

      Sp->TotNumGas  = header.npartTotal[0];
      Sp->TotNumPart = 0;
      for(int t = 0; t < NTYPES; t++)
        {
          // The running sum is kept below LLONG_MAX / 8, so a corrupt total cannot overflow it.
          if(header.npartTotal[t] > LLONG_MAX / 8 - Sp->TotNumPart)
            FATAL_ERROR("file '%s': corrupt header, total of type %d is %lld\n", fname, t, header.npartTotal[t]);
          Sp->TotNumPart += header.npartTotal[t];
        }

      if(Sp->TotNumPart == 0)
        FATAL_ERROR("file '%s': the header announces no particles at all\n", fname);

      if(header.flag_ic_info == 2)
        FATAL_ERROR("Detected second order ICs but SECOND_ORDER_LPT_ICS is not enabled.\n");

      for(int t = 0; t < NTYPES; t++)
        All.MassTable[t] = header.mass[t];

      // a copy keeps the header's time; a run starting from initial
      // conditions takes it from the parameter file
      if(pass_through() || read_options.time_from_file)
        All.TimeBegin = header.time;
      // A run from initial conditions without time_from_file keeps the TimeBegin already set and
      // starts its clock there.
      All.set_current_time(All.TimeBegin);
    }

  // The contents are printed once per read, by the reader of file 0, and only when the call has no
  // nstart.
  if(ThisTask == readTask && filenr == 0 && nstart == nullptr)
    {
      mpi_printf("\nREADIC: filenr=%d, '%s' contains:\nREADIC: Type 0 (gas):   %8lld  (tot=%15lld) masstab= %g\n", filenr, fname,
                 (long long)header.npart[0], header.npartTotal[0], All.MassTable[0]);
      for(int type = 1; type < NTYPES; type++)
        mpi_printf("READIC: Type %d:         %8lld  (tot=%15lld) masstab= %g\n", type, (long long)header.npart[type],
                   header.npartTotal[type], All.MassTable[type]);
      mpi_printf("\n");
    }

  long long nall = 0;
  for(int t = 0; t < NTYPES; t++)
    {
      ntot_type[t] = header.npart[t];
      // The file's particles of each type are split among the tasks readTask to lastTask, this
      // task taking the share for its offset in that group.
      n_type[t]    = share_of(ntot_type[t], ThisTask - readTask, lastTask - readTask + 1);
      nall += n_type[t];
    }
  // The tree-table group holds no particles.
  ntot_type[NTYPES] = n_type[NTYPES] = 0;

  if(nstart)
    {
      // With nstart the particles are placed, so the storage sized from the counting pass must
      // hold them; more than counted means the files changed in between.
      if(Sp->NumPart + nall > Sp->MaxPart || Sp->NumGas + n_type[0] > Sp->MaxPartSph)
        FATAL_ERROR("file '%s' holds more particles than counted before (NumPart=%d + %lld > MaxPart=%d); did it change?\n", fname,
                    Sp->NumPart, nall, Sp->MaxPart);

      // make room behind the gas block so gas stays contiguous at the front
      int nmove = Sp->NumPart - Sp->NumGas;
      // The non-gas block moves up by nall so the new particles start right after the existing gas
      // and gas stays contiguous at the front. Example: NumGas 100, NumPart 150, nall 30 moves 50
      // records from index 100 to 130, and nstart becomes 100.
      if(nmove > 0 && nall > 0)
        {
          memmove(&Sp->P[Sp->NumGas + nall], &Sp->P[Sp->NumGas], nmove * sizeof(particle_data));
        }
      *nstart = Sp->NumGas;
    }
}

void snap_io::write_header_fields(hid_t handle)
{
  // The header is written as attributes of the group handle it is given, under these names.
  write_vector_attribute(handle, "NumPart_ThisFile", header.npart, H5T_NATIVE_UINT, NTYPES);
  write_vector_attribute(handle, "NumPart_Total", header.npartTotal, H5T_NATIVE_UINT64, NTYPES);
  write_vector_attribute(handle, "MassTable", header.mass, H5T_NATIVE_DOUBLE, NTYPES);
  write_scalar_attribute(handle, "Time", &header.time, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(handle, "Redshift", &header.redshift, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(handle, "BoxSize", &header.BoxSize, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(handle, "NumFilesPerSnapshot", &header.num_files, H5T_NATIVE_INT);
  write_string_attribute(handle, "Git_commit", GIT_COMMIT);
  write_string_attribute(handle, "Git_date", GIT_DATE);
}

void snap_io::read_header_fields(const char *fname)
{
  for(int i = 0; i < NTYPES; i++)
    {
      header.npart[i]      = 0;
      header.npartTotal[i] = 0;
      header.mass[i]       = 0;
    }

  hid_t hdf5_file   = my_H5Fopen(fname, H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t hdf5_header = my_H5Gopen(hdf5_file, "/Header");

  // The attribute's length is checked before any array of NTYPES entries is read from it; a failed
  // dataspace query gives -1, which is refused too.
  hid_t attr  = my_H5Aopen_name(hdf5_header, "NumPart_ThisFile");
  hid_t space = H5Aget_space(attr);
  int ntypes  = space >= 0 ? (int)H5Sget_simple_extent_npoints(space) : -1;
  if(space >= 0)
    H5Sclose(space);
  my_H5Aclose(attr, "NumPart_ThisFile");
  if(ntypes != NTYPES)
    FATAL_ERROR("file '%s': length of attribute /Header/NumPart_ThisFile (%d) does not match NTYPES(ICS) (%d)\n", fname, ntypes, NTYPES);

  read_vector_attribute(hdf5_header, "NumPart_ThisFile", header.npart, H5T_NATIVE_UINT, NTYPES);
  read_vector_attribute(hdf5_header, "NumPart_Total", header.npartTotal, H5T_NATIVE_UINT64, NTYPES);
  read_vector_attribute(hdf5_header, "MassTable", header.mass, H5T_NATIVE_DOUBLE, NTYPES);
  read_scalar_attribute(hdf5_header, "Time", &header.time, H5T_NATIVE_DOUBLE);
  read_scalar_attribute(hdf5_header, "Redshift", &header.redshift, H5T_NATIVE_DOUBLE);
  read_scalar_attribute(hdf5_header, "BoxSize", &header.BoxSize, H5T_NATIVE_DOUBLE);
  read_scalar_attribute(hdf5_header, "NumFilesPerSnapshot", &header.num_files, H5T_NATIVE_INT);

  my_H5Gclose(hdf5_header, "/Header");
  my_H5Fclose(hdf5_file, fname);
}

/* ------------------------------------------------------------------------ */
/* writing and reading                                                      */
/* ------------------------------------------------------------------------ */

void snap_io::write_snapshot(int num, mysnaptype loc_snap_type)
{
  // The snapshot type is kept in the object for the calls made while the set is written.
  snap_type = loc_snap_type;
  Logs.timer_start(CPU_SNAPSHOT);

  mpi_printf("\nSNAPSHOT: writing snapshot file #%d @ time %g ... \n", num, All.Time);
  double t0 = MPI_Wtime();
  reset_io_byte_count();

  char buf[MAXLEN_PATH_EXTRA];
  // A single file lies directly under OutputDir; a set gets its own snapdir_NNN directory, made by
  // task 0 only (an existing one is accepted), and the barrier keeps every task from writing
  // before the directory exists.
  if(All.NumFilesPerSnapshot < 2)
    build_name(buf, sizeof(buf), "%s%s_%03d", All.OutputDir, All.SnapshotFileBase, num);
  else
    {
      build_name(buf, sizeof(buf), "%s/snapdir_%03d", All.OutputDir, num);
      if(ThisTask == 0 && mkdir(buf, 02755) != 0 && errno != EEXIST)
        FATAL_ERROR("cannot create the snapshot directory '%s': %s\n", buf, strerror(errno));
      MPI_Barrier(Communicator);
      build_name(buf, sizeof(buf), "%s/snapdir_%03d/%s_%03d", All.OutputDir, num, All.SnapshotFileBase, num);
    }

  write_file_set(buf);

  // Every task's bytes are summed, so the printed rate is that of the whole set.
  long long byte_count_all = 0, bc = get_io_byte_count();
  MPI_Allreduce(&bc, &byte_count_all, 1, MPI_LONG_LONG, MPI_SUM, Communicator);
  double t1 = MPI_Wtime(), dt = t1 - t0;
  double mb = byte_count_all / (1024.0 * 1024.0);
  mpi_printf("SNAPSHOT: done with writing snapshot.  Took %g sec, total size %g MB, corresponds to effective I/O rate of %g MB/sec\n",
             dt, mb, dt > 0 ? mb / dt : 0.0);

  All.Ti_lastoutput = All.Ti_Current;
  Logs.timer_stop(CPU_SNAPSHOT);
}

void snap_io::write_file_set(const char *fname)
{
  // The local counts are summed over all tasks before writing, and these totals go into every
  // file's header.
  survey_types();
  MPI_Allreduce(local_type_count, ntot_type_all, NTYPES, MPI_LONG_LONG, MPI_SUM, Communicator);

  char buf[MAXLEN_PATH_EXTRA];
  build_name(buf, sizeof(buf), "%s", fname);
  write_multiple_files(buf, All.NumFilesPerSnapshot);
  // The cached survey is dropped, so the next write counts again.
  runs_of = surveyed = nullptr;  // the storage may change before the next write
  runs_numpart       = -1;
}

// One pass over the local particles gives their counts per type and the runs
// of equal type the field passes then jump between.
void snap_io::survey_types()
{
  for(int n = 0; n < NTYPES; n++)
    local_type_count[n] = 0;
  // At most 65536 runs are kept; beyond that the run list is given up and find_type_run scans
  // linearly, while the counts stay complete.
  const size_t max_runs = 1 << 16;
  run_start.clear();
  run_type.clear();
  bool keep_runs = true;
  for(int n = 0; n < Sp->NumPart; n++)
    {
      int t = Sp->P[n].getType();
      local_type_count[t]++;
      // A new run begins wherever the type changes: the types 0 0 1 1 0 give run_start {0, 2, 4}
      // and run_type {0, 1, 0}.
      if(keep_runs && (run_type.empty() || run_type.back() != t))
        {
          if(run_start.size() == max_runs)
            keep_runs = false;
          else
            {
              run_start.push_back(n);
              run_type.push_back(t);
            }
        }
    }
  // surveyed is set even when the runs were given up, so fill_file_header still reuses the counts.
  runs_of      = keep_runs ? Sp->P : nullptr;
  surveyed     = Sp->P;
  runs_numpart = Sp->NumPart;
}

// The totals of a set that its first file announces are what the files hold
// together (the counts of every file are known after the counting pass).
void snap_io::check_set_totals()
{
  // ntype_in_files holds one row of N_DataGroups counts per file, filled during the counting pass.
  for(int t = 0; t < NTYPES; t++)
    {
      long long sum = 0;
      for(int f = 0; f < NumFilesInSet; f++)
        sum += ntype_in_files[(size_t)f * N_DataGroups + t];
      if(sum != total_of_type(set_header, t))
        FATAL_ERROR("file '%s' says its set holds %lld particles of type %d, but the %d files of the set hold %lld\n", set_first_file,
                    total_of_type(set_header, t), t, NumFilesInSet, sum);
    }
}

void snap_io::read_ic(const char *fname)
{
  // Only file formats 1 to 4 are handled.
  if(file_format < 1 || file_format > 4)
    FATAL_ERROR("ICFormat = %d not supported.\n", file_format);
  if(Sp->P || Sp->NumPart)
    FATAL_ERROR("read_ic() needs an empty particle container\n");

  Logs.timer_start(CPU_SNAPSHOT);
  double t0      = MPI_Wtime();
  Sp->TotNumPart = 0;

  // set_header takes the header as it stands after find_files and is the reference against which
  // check_same_set and check_set_totals compare every file.
  int num_files = find_files(fname, fname);
  reset_io_byte_count();
  set_header = header;
  if(num_files > 1)
    build_name(set_first_file, sizeof(set_first_file), "%s.0%s", fname, io_format::extension(file_format));
  else
    build_name(set_first_file, sizeof(set_first_file), "%s%s", fname, io_format::extension(file_format));

  int counted_part = 0, counted_gas = 0;
  bool table_mass  = false;
  // Pass 0 only counts and sizes the storage; pass 1 reads the records. Both start from zero
  // counts and an empty bounding box.
  for(int rep = 0; rep < 2; rep++)
    {
      Sp->NumPart = 0;
      Sp->NumGas  = 0;
      for(int k = 0; k < 3; k++)
        {
          read_min[k] = HUGE_VAL;
          read_max[k] = -HUGE_VAL;
        }
      read_files_driver(fname, rep, num_files);

      if(rep == 0)
        {
          int loc[2] = {Sp->NumPart, Sp->NumGas}, max[2];
          MPI_Allreduce(loc, max, 2, MPI_INT, MPI_MAX, Communicator);
          // Storage is the largest per-task count divided by 0.6, leaving room for imbalance: 600
          // particles on the fullest task give MaxPart 1000.
          double maxpart = max[0] / 0.6, maxpartsph = max[1] / 0.6;
          if(maxpart >= INT_MAX)
            FATAL_ERROR("%d particles on one task leave no room for imbalance; use more tasks\n", max[0]);
          // MaxPart is at least 1, while MaxPartSph may be 0 when no task has gas.
          Sp->MaxPart    = std::max(1, (int)maxpart);
          // No gas: no gas storage, which the first exchange would otherwise
          // give back by moving every block above it.
          Sp->MaxPartSph = (int)maxpartsph;
          // Reading writes the records of the particles it reads, each cleared
          // as it is reached (while in cache); only those behind are cleared now.
          counted_part = Sp->NumPart;
          counted_gas  = Sp->NumGas;
          if(num_files > 1)
            check_set_totals();
          // The mass table supplies mass only if some type with a non-zero entry has particles in
          // some file.
          for(int t = 0; t < NTYPES; t++)
            for(int f = 0; f < num_files; f++)
              table_mass |= All.MassTable[t] > 0 && ntype_in_files[(size_t)f * N_DataGroups + t] > 0;
          Sp->allocate_memory_cleared_from(counted_part, counted_gas);
          records_cleared_on_read = true;
        }
    }

  records_cleared_on_read = false;
  // without any mass there is nothing to simulate; such a file is broken
  int massive = table_mass || read_positive_mass;
  // The check is global: one task holding any mass is enough for every task, and the counts of
  // both passes must also match, since only the storage behind the counted particles was cleared
  // in advance.
  MPI_Allreduce(MPI_IN_PLACE, &massive, 1, MPI_INT, MPI_LOR, Communicator);
  if(!massive)
    FATAL_ERROR("'%s': every particle has zero mass (mass table and individual masses)\n", set_first_file);
  // the storage is cleared only behind the counted particles
  if(Sp->NumPart != counted_part || Sp->NumGas != counted_gas)
    FATAL_ERROR("the initial conditions changed while they were read: %d particles (%d gas) counted, %d (%d gas) read\n",
                counted_part, counted_gas, Sp->NumPart, Sp->NumGas);

  MPI_Barrier(Communicator);
  long long byte_count_all = 0, bc = get_io_byte_count();
  MPI_Allreduce(&bc, &byte_count_all, 1, MPI_LONG_LONG, MPI_SUM, Communicator);
  double dt = MPI_Wtime() - t0, mb = byte_count_all / (1024.0 * 1024.0);
  mpi_printf("READIC: reading done. Took %g sec, total size %g MB, corresponds to effective I/O rate of %g MB/sec\n", dt, mb,
             dt > 0 ? mb / dt : 0.0);
  mpi_printf("\nREADIC: Total number of particles :  %lld\n\n", Sp->TotNumPart);

  // The frame is built from the bounding box over all staged positions and turns them into integer
  // positions.
  integer_frame(Communicator).setup(Sp, read_min, read_max, set_first_file);

  // Files flagged as holding entropy instead of internal energy are refused.
  if(header.flag_entropy_instead_u)
    FATAL_ERROR("Initial condition file contains entropy, but INITIAL_CONDITIONS_CONTAIN_ENTROPY is not set\n");

  Logs.timer_stop(CPU_SNAPSHOT);
}
