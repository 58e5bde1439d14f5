#ifndef VORTAN_IO_SNAP_IO_H
#define VORTAN_IO_SNAP_IO_H

// Snapshot and initial-condition files: the 256-byte header, the table of
// per-particle fields and their conversions, the rules of the kind of file
// for the engine, writing and reading.

#include <cstddef>
#include <vector>

#include "data/simparticles.h"
#include "io/io.h"

// Group selections of a field: a bit mask of particle types, or a selector.
#define ALL_TYPES 63
#define GAS_ONLY 1
#define MASS_BLOCK -1  // types whose mass-table entry is zero
#define AGE_BLOCK -2   // stellar formation times
#define Z_BLOCK -3     // metallicities

// What the stored quantities are to the particles in memory.
enum snap_values
{
  // The simulation's state: velocities, energies and metallicities are
  // converted on writing; on reading, derived fields are skipped and the start
  // time follows the run mode. Start-up converts what was read.
  SNAP_RUN_STATE,
  // A lossless copy (run mode 5, the tools): every stored field is written and
  // read exactly as held, the header time is kept.
  SNAP_PASS_THROUGH
};

// What the run mode makes of a file that is read; the caller says it.
struct snap_read_options
{
  // initial conditions: a legacy file (format 1) holds only positions,
  // velocities, identifiers, masses and internal energies
  bool initial_conditions = false;
  // the derived fields (star-formation rates) are read as well
  bool read_derived = false;
  // the start time is the file's, not TimeBegin of the parameter file
  bool time_from_file = false;
};

enum mysnaptype
{
  NORMAL_SNAPSHOT,
  MOST_BOUND_PARTICLE_SNAPHOT,
  MOST_BOUND_PARTICLE_SNAPHOT_REORDERED
};

struct io_header
{
  int npart[NTYPES];
  double mass[NTYPES];
  double time;
  double redshift;
  int flag_sfr;
  int flag_feedback;
  unsigned int npartTotalLowWord[NTYPES];
  int flag_cooling;
  int num_files;
  double BoxSize;
  double Omega0;
  double OmegaLambda;
  double HubbleParam;
  double Hubble;
  unsigned int npartTotalHighWord[NTYPES];
  int flag_entropy_instead_u;
  int flag_doubleprecision;
  int flag_ic_info;
  float lpt_scalingfactor;
  long long npartTotal[NTYPES];
};
static_assert(sizeof(io_header) == 256, "the legacy header is 256 bytes");
static_assert(offsetof(io_header, npartTotalLowWord) == 96 && offsetof(io_header, num_files) == 124 &&
                  offsetof(io_header, npartTotalHighWord) == 168 && offsetof(io_header, npartTotal) == 208,
              "legacy header layout");

class snap_io : public IO_Def
{
 public:
  // A reader takes its options; pass-through reads every stored field and
  // keeps the file's time whatever they say.
  snap_io(simparticles *Sp_ptr, MPI_Comm comm, int format, snap_values values, snap_read_options read = {})
      : IO_Def(comm, format), Sp(Sp_ptr), values(values), read_options(read)
  {
  }

  void init_basic(simparticles *Sp_ptr);

  void write_snapshot(int num, mysnaptype loc_snap_type);
  // Writes the local particles as the file set with base name fname
  // (All.NumFilesPerSnapshot files); collective.
  void write_file_set(const char *fname);
  void read_ic(const char *fname);

  io_header header;
  simparticles *Sp;
  mysnaptype snap_type = NORMAL_SNAPSHOT;
  const snap_values values;
  const snap_read_options read_options;
  long long ntot_type_all[NTYPES];

  // Extent of the positions read so far, kept while they pass through.
  double read_min[3], read_max[3];
  // Whether any particle read so far has a positive mass of its own.
  bool read_positive_mass = false;

  void fill_file_header(int writeTask, int lastTask, long long *nloc_part, long long *npart) override;
  void read_file_header(const char *fname, int filenr, int readTask, int lastTask, long long *nloc_part, long long *npart,
                        int *nstart) override;
  void get_datagroup_name(int grnr, char *gname) override;
  void write_header_fields(hid_t) override;
  void read_header_fields(const char *fname) override;
  void read_increase_numbers(int type, int n_for_this_task) override;
  int get_filenr_from_header() override { return header.num_files; }
  void set_filenr_in_header(int numfiles) override { header.num_files = numfiles; }
  void *get_base_address_of_structure(enum arrays array, int index) override;
  int get_type_of_element(int index) override { return Sp->P[index].getType(); }
  void set_type_of_element(int index, int type) override
  {
    if(type < NTYPES)
      Sp->P[index].setType(type);
  }
  bool selector_selects(int typelist, int g) override;
  int find_type_run(int from, int type, int limit, int *first) override;
  void prepare_read_records(int first, int count, int type) override;

 private:
  // Runs of equal type in the local storage, taken when a file header is
  // filled: the writing of each field then jumps from run to run instead of
  // touching the type of every particle. Valid only for the storage it was
  // taken from; too many runs are not kept.
  std::vector<int> run_start;
  std::vector<unsigned char> run_type;
  const particle_data *runs_of = nullptr, *surveyed = nullptr;
  int runs_numpart             = -1;
  long long local_type_count[NTYPES];
  void survey_types();

  void validate_header(const char *fname);
  // The header of the first file of the set being read, which every file of
  // the set must agree with, and the name of that file.
  io_header set_header;
  char set_first_file[MAXLEN_PATH_EXTRA];
  void check_same_set(const char *fname);
  void check_set_totals();

  bool pass_through() const { return values == SNAP_PASS_THROUGH; }

  // The particle of the piece being read at local index `index`, for a
  // message: its place among the particles of its type in the file, and its
  // ID when that has been read already.
  const char *describe_read_particle(int index, bool id_read);
  void refuse_values(int first, int count, int per, const double *values, const char *what, bool id_read);

  static const io_field_def Fields[];

  static void io_func_pos(IO_Def *ptr, int first, int count, void *buffer, int mode);
  static void io_func_vel(IO_Def *ptr, int first, int count, void *buffer, int mode);
  static void io_func_id(IO_Def *ptr, int first, int count, void *buffer, int mode);
  static void io_func_mass(IO_Def *ptr, int first, int count, void *buffer, int mode);
  static void io_func_u(IO_Def *ptr, int first, int count, void *buffer, int mode);
  static void io_func_sfr(IO_Def *ptr, int first, int count, void *buffer, int mode);
  static void io_func_metallicity(IO_Def *ptr, int first, int count, void *buffer, int mode);
  // A quantity held as it is stored, in a member of the particle or the gas record.
  template <auto Member>
  static void io_func_member(IO_Def *ptr, int first, int count, void *buffer, int mode);
};

#endif
