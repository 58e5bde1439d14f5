// Resumption steps of the restart files on the run object: the timeline
// re-scaling for a larger TimeMax and the update of changeable parameters.
#include <gtest/gtest.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "io/checksum.h"
#include "io/restart.h"
#include "io/test_io_bandwidth.h"
#include "main/simulation.h"
#include "support/allocator.h"
#include "support/scratch_dir.h"
#include "time_integration/driftfac.h"

namespace
{
sim *Sim = nullptr;

class RunEnvironment : public ::testing::Environment
{
 public:
  void SetUp() override
  {
    MPI_Comm comm = vortan_test::start_allocator(64, "restart_unit_test");
    All.initcomm(comm);
    static sim s(comm);
    Sim = &s;
    start_particles(Sim->Sp);
    All.register_parameters();
  }
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new RunEnvironment);

struct part
{
  int type, bin_grav, bin_hydro;
  integertime ti;
};

// A run stopped at tick ti_now of a Newtonian timeline from 0 to 1.
void load(const std::vector<part> &parts, integertime ti_now)
{
  simparticles &Sp = Sim->Sp;
  if(Sp.P)
    Sp.free_memory();
  Sp.MaxPart    = parts.size() + 2;
  Sp.MaxPartSph = parts.size() + 2;
  Sp.allocate_memory();
  Sp.NumPart = parts.size();
  Sp.NumGas  = 0;
  for(size_t i = 0; i < parts.size(); i++)
    {
      Sp.P[i].setType(parts[i].type);
      Sp.P[i].TimeBinGrav  = parts[i].bin_grav;
      Sp.P[i].TimeBinHydro = parts[i].bin_hydro;
      Sp.P[i].set_Ti_Current(parts[i].ti);
      if(parts[i].type == 0)
        Sp.NumGas = i + 1;  // gas first
    }
  All.ComovingIntegrationOn = 0;
  All.TimeBegin             = 0;
  All.TimeMax               = 1;
  All.Timebase_interval     = 1.0 / TIMEBASE;
  All.Ti_Current            = ti_now;
  All.Ti_lastoutput         = ti_now - (1 << 20);
  for(int b = 0; b < TIMEBINS; b++)
    {
      integertime dt       = b > 0 ? (integertime)1 << b : 1;
      All.Ti_begstep[b]    = ti_now / dt * dt;
      Sp.TimeBinSynchronized[b] = ti_now % dt == 0;
    }
  Sp.reconstruct_timebins();
}

TEST(Restart, LargerTimeMaxHalvesEveryIntegerTime)
{
  // TimeMax three times as far: two halvings (3 * 2^29 -> 0.75 * 2^29)
  // bins above 11 are in the middle of their steps: those particles keep their drift times
  const integertime now = (3 << 24) + (1 << 11);
  std::vector<part> parts = {
      {0, 10, 9, now}, {0, 12, 0, now - (1 << 10)}, {1, 5, 0, now}, {1, 0, 0, now - 4}, {1, 20, 0, now - (1 << 16)}, {4, 7, 0, now},
  };
  load(parts, now);
  integertime begstep_before[TIMEBINS];
  memcpy(begstep_before, All.Ti_begstep, sizeof(begstep_before));
  integertime lastoutput = All.Ti_lastoutput;
  std::vector<integertime> ti(parts.size());
  for(size_t i = 0; i < parts.size(); i++)
    ti[i] = Sim->Sp.P[i].get_Ti_Current();
  EXPECT_EQ(ti[4], now - (1 << 16));

  restart r(Sim->Communicator);
  r.Sim = Sim;
  r.readjust_timebase(1.0, 3.0);

  simparticles &Sp = Sim->Sp;
  EXPECT_EQ(All.TimeMax, 3.0);
  EXPECT_EQ(All.Timebase_interval, 4.0 / TIMEBASE);
  EXPECT_EQ(All.Ti_Current, now / 4);
  EXPECT_EQ(All.Ti_lastoutput, lastoutput / 4);
  for(size_t i = 0; i < parts.size(); i++)
    {
      // bin 0 has no step to shorten, but its drift time is a time like any other
      EXPECT_EQ(Sp.P[i].get_Ti_Current(), ti[i] / 4) << i;
      EXPECT_EQ(Sp.P[i].TimeBinGrav, parts[i].bin_grav > 0 ? parts[i].bin_grav - 2 : 0) << i;
      EXPECT_EQ(Sp.P[i].TimeBinHydro, parts[i].bin_hydro > 0 ? parts[i].bin_hydro - 2 : 0) << i;
    }
  // a step keeps its begin in time: the new bin b is the old bin b + 2
  for(int b = 1; b < TIMEBINS - 2; b++)
    EXPECT_EQ(All.Ti_begstep[b], begstep_before[b + 2] / 4) << b;
  // the lists follow the new bins
  for(int b = 0; b < TIMEBINS; b++)
    {
      int grav = 0, hydro = 0;
      for(size_t i = 0; i < parts.size(); i++)
        {
          grav += Sp.P[i].TimeBinGrav == b;
          hydro += parts[i].type == 0 && Sp.P[i].TimeBinHydro == b;
        }
      EXPECT_EQ(Sp.TimeBinsGravity.TimeBinCount[b], grav) << b;
      EXPECT_EQ(Sp.TimeBinsHydro.TimeBinCount[b], hydro) << b;
      int listed = 0;
      for(int i = Sp.TimeBinsGravity.FirstInTimeBin[b]; i >= 0; i = Sp.TimeBinsGravity.NextInTimeBin[i])
        {
          EXPECT_EQ(Sp.P[i].TimeBinGrav, b);
          listed++;
        }
      EXPECT_EQ(listed, grav) << b;
    }
}

TEST(Restart, TimeMaxWithinTheTimelineChangesNothingButTimeMax)
{
  const integertime now = 5 << 22;
  load({{1, 9, 0, now}, {1, 4, 0, now - 16}}, now);
  integertime ti1 = Sim->Sp.P[1].get_Ti_Current();
  restart r(Sim->Communicator);
  r.Sim = Sim;
  r.readjust_timebase(1.0, 1.0 + 0.5 / TIMEBASE);
  EXPECT_EQ(All.Timebase_interval, 1.0 / TIMEBASE);
  EXPECT_EQ(All.Ti_Current, now);
  EXPECT_EQ(Sim->Sp.P[0].TimeBinGrav, 9);
  EXPECT_EQ(Sim->Sp.P[1].get_Ti_Current(), ti1);
}

int param_index(const char *tag)
{
  for(int i = 0; i < All.NParameters; i++)
    if(strcmp(All.ParametersTag[i], tag) == 0)
      return i;
  ADD_FAILURE() << tag << " is not registered";
  return 0;
}

TEST(Restart, ChangeableParametersComeFromTheParameterFile)
{
  // the restart files' values in All, the parameter file's in the copy
  std::vector<char> copy(All.get_data_size());
  All.TimeBetSnapshot = 0.25;
  All.MaxFilesWithConcurrentIO = 2;
  All.BoxSize = 10;
  memset(All.SnapshotFileBase, 'x', sizeof(All.SnapshotFileBase));  // not terminated in the file
  memcpy(copy.data(), All.get_data_ptr(), copy.size());
  global_data_run &C = *reinterpret_cast<global_data_run *>(copy.data());
  C.TimeBetSnapshot = 0.5;
  C.MaxFilesWithConcurrentIO = 1;
  C.BoxSize = 20;
  memset(C.SnapshotFileBase, 0, sizeof(C.SnapshotFileBase));
  memset(C.SnapshotFileBase, 'y', sizeof(C.SnapshotFileBase) - 1);  // as long as the field takes

  restart r(Sim->Communicator);
  r.Sim = Sim;
  r.update_changeable_parameters(copy.data());
  EXPECT_EQ(All.TimeBetSnapshot, 0.5);
  EXPECT_EQ(All.MaxFilesWithConcurrentIO, 1);
  EXPECT_EQ(All.BoxSize, 10);  // fixed: the run keeps its own
  EXPECT_EQ(strlen(All.SnapshotFileBase), sizeof(All.SnapshotFileBase) - 1);
  EXPECT_EQ(0, strcmp(All.SnapshotFileBase, C.SnapshotFileBase));
  strcpy(All.SnapshotFileBase, "snap");

  // a parameter that ends exactly at the end of the record is inside it
  int i = param_index("MaxFilesWithConcurrentIO");
  void *saved = All.ParametersValue[i];
  All.ParametersValue[i] = static_cast<char *>(All.get_data_ptr()) + All.get_data_size() - sizeof(int);
  r.update_changeable_parameters(copy.data());
  All.ParametersValue[i] = saved;
}

TEST(Checksum, PiecesOfAnySizeGiveTheChecksumOfTheWhole)
{
  EXPECT_EQ(stream_checksum::of("", 0), 0xEF46DB3751D8E999ULL);
  std::vector<unsigned char> bytes(1000);
  for(size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<unsigned char>(i * 37 + (i >> 3));
  // lengths around the 32-byte stripes and the 8- and 4-byte tails
  for(size_t n : {1, 3, 4, 7, 8, 31, 32, 33, 63, 64, 65, 1000})
    {
      const uint64_t whole = stream_checksum::of(bytes.data(), n);
      for(size_t piece = 1; piece <= 70; piece++)
        {
          stream_checksum s;
          for(size_t at = 0; at < n; at += piece)
            s.add(bytes.data() + at, std::min(piece, n - at));
          EXPECT_EQ(s.value(), whole) << n << " in pieces of " << piece;
          EXPECT_EQ(s.length(), n);
        }
      // every byte counts
      std::vector<unsigned char> other(bytes.begin(), bytes.begin() + n);
      other[n / 2] ^= 1;
      EXPECT_NE(stream_checksum::of(other.data(), n), whole) << n;
    }
}

struct bandwidth_probe : test_io_bandwidth
{
  using test_io_bandwidth::contents_restart_file;
  using test_io_bandwidth::test_io_bandwidth;
};

TEST(Restart, BandwidthTestFilesHoldDefinedBytes)
{
  // two passes over the same scratch block: the second must not carry
  // whatever the first (or anything else) left in it
  char dir[MAXLEN_PATH] = "";
  int task;
  MPI_Comm_rank(Sim->Communicator, &task);
  if(task == 0)
    snprintf(dir, sizeof(dir), "%s", vortan_test::make_scratch_dir("vortan_bandwidth_").c_str());
  MPI_Bcast(dir, sizeof(dir), MPI_CHAR, 0, Sim->Communicator);
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s/", dir);
  if(task == 0)
    ASSERT_EQ(mkdir((std::string(dir) + "/testdata").c_str(), 0755), 0);
  MPI_Barrier(Sim->Communicator);

  bandwidth_probe probe(Sim->Communicator);
  std::vector<char> first;
  for(int pass = 0; pass < 2; pass++)
    {
      char *scratch = static_cast<char *>(mymalloc("scratch", test_io_bandwidth::TEST_BYTES));
      memset(scratch, 0x5a + pass, test_io_bandwidth::TEST_BYTES);
      myfree(scratch);
      probe.contents_restart_file(0);
      std::string name = std::string(dir) + "/testdata/testdata." + std::to_string(task);
      FILE *fd         = fopen(name.c_str(), "r");
      ASSERT_TRUE(fd);
      std::vector<char> bytes(test_io_bandwidth::TEST_BYTES + 1);
      EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), fd), test_io_bandwidth::TEST_BYTES);
      fclose(fd);
      unlink(name.c_str());
      bytes.pop_back();
      if(pass == 0)
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << "the file depends on what the memory held before";
      EXPECT_NE(std::count(bytes.begin(), bytes.end(), 0x5a + pass), (long)bytes.size());
    }
  MPI_Barrier(Sim->Communicator);
  if(task == 0)
    vortan_test::remove_scratch_dir(dir);
}

}  // namespace
