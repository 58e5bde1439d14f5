// The engine with a kind of file other than snapshots: two groups of
// elements in storage of their own (no particle types), fields in every
// representation the snapshot files do not use (half precision, narrowed and
// widened integers, single precision in memory), one file and one per task,
// in all three formats. What is read back must be what was written.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "data/allvars.h"
#include "io/hdf5_util.h"
#include "io/io.h"
#include "support/allocator.h"

namespace
{
// Element of the first data group (array A_G). The member comments give the representation each
// field gets in the file, as set by the Fields table.
struct halo_rec
{
  double pos[3];  // stored as half precision
  long long id;   // stored as 4-byte int
  int len;        // stored as 8-byte int
};

// Element of the second data group (array A_S).
struct link_rec
{
  float weight;  // stored as double
  int halo;      // stored as is
};

// In-memory header, handed to the engine by address and size. In HDF5 files, the Count and
// NumFiles attributes hold its first two members.
struct cat_header
{
  long long count[2];
  int num_files;
  int spare;
};

// Drives the engine's write and read paths through callbacks for a two-group catalogue. The engine
// asks for counts, header fields, group names and record addresses, and it moves field values
// through the move functions.
class catalogue_io : public IO_Def
{
 public:
  catalogue_io(MPI_Comm comm, int format, int numfiles) : IO_Def(comm, format)
  {
    N_DataGroups = 2;
    header_size  = sizeof(header);
    header_buf   = &header;
    type_of_file = FILE_IS_GROUPCAT;
    snprintf(info, sizeof(info), "CATALOGUE: writing");
    memset(&header, 0, sizeof(header));
    header.num_files = numfiles;
    // Every entry of Fields is registered on construction, so each object knows all five fields.
    for(const io_field_def &f : Fields)
      init_field(f);
  }

  cat_header header;
  std::vector<halo_rec> halos;
  std::vector<link_rec> links;
  // These counts grow through read_increase_numbers during a read pass, and the caller resets them
  // between passes.
  int nhalos = 0, nlinks = 0;  // counted while reading

  // Every task from writeTask to lastTask must call this together. The other tasks send their
  // local counts to writeTask, which sums them and sends the totals back, so all tasks write the
  // same header. Example: shares of 333, 333 and 334 halos give a total of 1000 on all three
  // tasks.
  void fill_file_header(int writeTask, int lastTask, long long *n_type, long long *ntot_type) override
  {
    n_type[0] = (long long)halos.size();
    n_type[1] = (long long)links.size();
    if(ThisTask == writeTask)
      {
        ntot_type[0] = n_type[0];
        ntot_type[1] = n_type[1];
        for(int t = writeTask + 1; t <= lastTask; t++)
          {
            long long n[2];
            MPI_Recv(n, 2, MPI_LONG_LONG, t, TAG_IO_LOCAL_COUNTS, Communicator, MPI_STATUS_IGNORE);
            ntot_type[0] += n[0];
            ntot_type[1] += n[1];
          }
        for(int t = writeTask + 1; t <= lastTask; t++)
          MPI_Send(ntot_type, 2, MPI_LONG_LONG, t, TAG_IO_TOTALS, Communicator);
      }
    else
      {
        MPI_Send(n_type, 2, MPI_LONG_LONG, writeTask, TAG_IO_LOCAL_COUNTS, Communicator);
        MPI_Recv(ntot_type, 2, MPI_LONG_LONG, writeTask, TAG_IO_TOTALS, Communicator, MPI_STATUS_IGNORE);
      }
    header.count[0] = ntot_type[0];
    header.count[1] = ntot_type[1];
  }
  // Uses the header counts already loaded by read_header_fields. It gives task ThisTask its share
  // among the lastTask - readTask + 1 reading tasks, and it sets the start offset to zero.
  void read_file_header(const char *, int, int readTask, int lastTask, long long *n_type, long long *ntot_type, int *nstart) override
  {
    for(int g = 0; g < 2; g++)
      {
        ntot_type[g] = header.count[g];
        n_type[g]    = share_of(ntot_type[g], ThisTask - readTask, lastTask - readTask + 1);
      }
    if(nstart)
      *nstart = 0;
  }
  void get_datagroup_name(int g, char *buf) override { sprintf(buf, g == 0 ? "/Halos" : "/Links"); }
  void write_header_fields(hid_t h) override
  {
    write_vector_attribute(h, "Count", header.count, H5T_NATIVE_INT64, 2);
    write_scalar_attribute(h, "NumFiles", &header.num_files, H5T_NATIVE_INT);
  }
  void read_header_fields(const char *fname) override
  {
    hid_t f = my_H5Fopen(fname, H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t h = my_H5Gopen(f, "/Header");
    read_vector_attribute(h, "Count", header.count, H5T_NATIVE_INT64, 2);
    read_scalar_attribute(h, "NumFiles", &header.num_files, H5T_NATIVE_INT);
    my_H5Gclose(h, "/Header");
    my_H5Fclose(f, fname);
  }
  // Called by the engine with each batch it reads; g picks the counter.
  void read_increase_numbers(int g, int n) override { (g == 0 ? nhalos : nlinks) += n; }
  int get_filenr_from_header() override { return header.num_files; }
  void set_filenr_in_header(int n) override { header.num_files = n; }
  // Returns a pointer into the vectors, so they must be sized before any pass that moves data. A_G
  // selects halos, and every other array selects links.
  void *get_base_address_of_structure(enum arrays array, int index) override
  {
    if(array == A_G)
      return halos.data() + index;
    return links.data() + index;
  }
  // These elements carry no particle type, and any call that tries to set one fails the test.
  int get_type_of_element(int) override { return -1; }
  void set_type_of_element(int, int) override { ADD_FAILURE() << "elements of this kind have no type"; }

 private:
  // Copies one member between the engine's packed buffer and count records, starting at record
  // first, sizeof(value) bytes per record. Mode 0 packs the records into the buffer for writing,
  // and any other mode unpacks them for reading. The record type picks the array, so pos moves 24
  // bytes per halo.
  template <auto Member>
  static void move(IO_Def *io, int first, int count, void *buffer, int mode)
  {
    using record  = typename io_member_of<decltype(Member)>::record;
    using value   = typename io_member_of<decltype(Member)>::value;
    auto *self    = static_cast<catalogue_io *>(io);
    record *rec   = (record *)self->get_base_address_of_structure(std::is_same<record, halo_rec>::value ? A_G : A_S, first);
    char *buf     = static_cast<char *>(buffer);
    for(int i = 0; i < count; i++, buf += sizeof(value))
      if(mode == 0)
        memcpy(buf, &(rec[i].*Member), sizeof(value));
      else
        memcpy(&(rec[i].*Member), buf, sizeof(value));
  }

  static const io_field_def Fields[5];
};

// Units entry with its first flag false and no scaling function, used for the fields that carry no
// unit.
const io_units NONE = {false, 0, 0, 0, 0, 0, nullptr};
double unit_length() { return 3.0e21; }

// Half precision, narrowed and widened integers, and a float widened to double each get one entry.
// Halo fields carry 1 and link fields 2 in the column after the component count, and only Weight
// is read if present rather than required.
const io_field_def catalogue_io::Fields[5] = {
    {"HPOS", "Position", MEM_DOUBLE, FILE_HALF, READ_REQUIRED, 3, 1, A_G, move<&halo_rec::pos>, {true, 1, -1, 1, 0, 0, unit_length}},
    {"HID ", "ID", MEM_INT64, FILE_INT, READ_REQUIRED, 1, 1, A_G, move<&halo_rec::id>, NONE},
    {"HLEN", "Length", MEM_INT, FILE_INT64, READ_REQUIRED, 1, 1, A_G, move<&halo_rec::len>, NONE},
    {"LWT ", "Weight", MEM_FLOAT, FILE_DOUBLE, READ_IF_PRESENT, 1, 2, A_S, move<&link_rec::weight>, NONE},
    {"LHAL", "Halo", MEM_INT, FILE_INT, READ_REQUIRED, 1, 2, A_S, move<&link_rec::halo>, NONE},
};

// Values that every stored representation holds exactly.
halo_rec halo_of(long long i)
{
  // Positions are multiples of 0.25 up to 1040, which half precision holds exactly (its spacing is
  // 1 from 1024 to 2048). IDs lie between 1999999001 and 2000000000 in magnitude with alternating
  // sign, inside a 4-byte int, and lengths run from 0 down to -999.
  return {{0.5 * (i % 7), -0.25 * (i % 5), 1024.0 + 8 * (i % 3)}, (i % 2 ? -1 : 1) * (2000000000LL - i), -(int)i};
}
// Weights are multiples of 0.125 from -0.5 to 0.5, exact in float and double alike.
link_rec link_of(long long i) { return {0.125f * (float)(i % 9) - 0.5f, (int)(i * 3)}; }

// Example: base "b", three files, file 1 and format 3 give "b.1.hdf5". A single file gets no
// number.
std::string file_name(const std::string &base, int format, int files, int k)
{
  return base + (files > 1 ? "." + std::to_string(k) : "") + (format == 3 ? ".hdf5" : "");
}

TEST(EngineFiles, AnotherKindOfFileReadsBackWhatWasWritten)
{
  // Static, so the allocator starts once per process even if the test is run again.
  static MPI_Comm comm = vortan_test::start_allocator(200);
  All.MaxFilesWithConcurrentIO = 0;
  int ntask, task;
  MPI_Comm_size(comm, &ntask);
  MPI_Comm_rank(comm, &task);

  // every task holds a share of both groups; the last task holds no links
  const long long NH = 1000, NL = 700;
  // Start of task t's share: with 1000 halos and three tasks, the starts are 0, 333, 666 and 1000.
  auto first = [&](long long n, int t) { return n * t / ntask; };
  // Links are spread over all tasks but the last, and a single task holds them all.
  long long nl_tasks = ntask > 1 ? ntask - 1 : 1;

  std::vector<int> set_sizes = {1};
  if(ntask > 1)
    set_sizes.push_back(ntask);
  for(int format = 1; format <= 3; format++)
    for(int files : set_sizes)
      {
        SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(files) + " file(s)");
        std::string base = ::testing::TempDir() + "/engine_files_np" + std::to_string(ntask) + "_" + std::to_string(format) + "_" +
                           std::to_string(files);
        {
          catalogue_io out(comm, format, files);
          for(long long i = first(NH, task); i < first(NH, task + 1); i++)
            out.halos.push_back(halo_of(i));
          if(task < nl_tasks)
            for(long long i = NL * task / nl_tasks; i < NL * (task + 1) / nl_tasks; i++)
              out.links.push_back(link_of(i));
          // write_multiple_files takes a writable name, so a terminated copy is made.
          std::vector<char> name(base.begin(), base.end());
          name.push_back(0);
          out.write_multiple_files(name.data(), files);
        }

        catalogue_io in(comm, format, 0);
        // The reader starts from zero files and learns the count from find_files.
        int nfiles = in.find_files(base.c_str(), base.c_str());
        EXPECT_EQ(nfiles, files);
        // Pass 0 only counts elements into nhalos and nlinks. The vectors are then sized (at least
        // one element, so a task without elements still has storage), and pass 1 fills them,
        // counting again to the same totals.
        in.read_files_driver(base.c_str(), 0, nfiles);
        in.halos.resize(std::max(1, in.nhalos));
        in.links.resize(std::max(1, in.nlinks));
        int counted[2] = {in.nhalos, in.nlinks};
        in.nhalos = in.nlinks = 0;
        in.read_files_driver(base.c_str(), 1, nfiles);
        EXPECT_EQ(in.nhalos, counted[0]);
        EXPECT_EQ(in.nlinks, counted[1]);

        // the elements arrive in file order: a task's share of each group
        // follows those of the tasks before it
        long long before[2] = {0, 0}, mine[2] = {in.nhalos, in.nlinks};
        // MPI_Exscan leaves task 0's output undefined, hence the reset below.
        MPI_Exscan(mine, before, 2, MPI_LONG_LONG, MPI_SUM, comm);
        if(task == 0)
          before[0] = before[1] = 0;
        long long total[2];
        MPI_Allreduce(mine, total, 2, MPI_LONG_LONG, MPI_SUM, comm);
        EXPECT_EQ(total[0], NH);
        EXPECT_EQ(total[1], NL);

        int bad_halos = 0, bad_links = 0;
        for(int i = 0; i < in.nhalos; i++)
          {
            halo_rec h = halo_of(before[0] + i), &r = in.halos[i];
            // Positions are compared bit for bit, so any rounding in the half conversion counts as
            // an error.
            bad_halos += r.id != h.id || r.len != h.len || memcmp(r.pos, h.pos, sizeof(h.pos)) != 0;
          }
        for(int i = 0; i < in.nlinks; i++)
          {
            link_rec l = link_of(before[1] + i), &r = in.links[i];
            bad_links += r.weight != l.weight || r.halo != l.halo;
          }
        EXPECT_EQ(bad_halos, 0) << "task " << task;
        EXPECT_EQ(bad_links, 0) << "task " << task;

        // No task may still be reading when task 0 removes the files.
        MPI_Barrier(comm);
        if(task == 0)
          for(int k = 0; k < files; k++)
            unlink(file_name(base, format, files, k).c_str());
      }
}
}  // namespace
