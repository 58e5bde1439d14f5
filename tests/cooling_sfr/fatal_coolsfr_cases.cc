// Paths of the cooling and star formation that must end the run: one process
// per case, judged by its message (ctest). A case that returns fails.
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/allocator.h"
#include "coolsfr_setup.h"
#include "system/system.h"

namespace
{
const char *const ROW = "0.1 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24\n";

// The background table of a case, written to the output directory.
void read_table(coolsfr &c, const std::string &text)
{
  std::string path = std::string(All.OutputDir) + "uvb_case.txt";
  FILE *fd         = fopen(path.c_str(), "w");
  fputs(text.c_str(), fd);
  fclose(fd);
  c.ReadIonizeParams(path.c_str());
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  std::string c = argc > 1 ? argv[1] : "";
  vortan_test::start_allocator(16, "fatal_coolsfr_out");
  static coolsfr cs;
  cs.initcomm(Shmem.SimulationComm);
  All.initcomm(Shmem.SimulationComm);
  vortan_test::galactic_units(false, 0);

  const std::string row = ROW, row2 = "0.2 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24\n";
  if(c == "uvb_missing")
    cs.ReadIonizeParams("/nonexistent-vortan-dir/uvb.txt");
  else if(c == "uvb_empty")
    read_table(cs, "\n  \n");
  else if(c == "uvb_header")
    read_table(cs, "# log(1+z) gH0 gHe gHep eH0 eHe eHep\n" + row);
  else if(c == "uvb_text")
    read_table(cs, row + "0.2 1e-12 n/a 1e-13 1e-24 1e-24 1e-24\n");
  else if(c == "uvb_six_numbers")
    read_table(cs, row + "0.2 1e-12 1e-12 1e-13 1e-24 1e-24\n");
  else if(c == "uvb_eight_numbers")
    read_table(cs, row + "0.2 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24 5\n");
  else if(c == "uvb_descending")
    read_table(cs, row2 + row);
  else if(c == "uvb_repeated")
    read_table(cs, row + row);
  else if(c == "uvb_negative")
    read_table(cs, row + "0.2 1e-12 1e-12 -1e-13 1e-24 1e-24 1e-24\n");
  else if(c == "uvb_nan")
    read_table(cs, row + "0.2 1e-12 1e-12 1e-13 nan 1e-24 1e-24\n");
  else if(c == "uvb_overflow")
    read_table(cs, row + "0.2 1e-12 1e-12 1e-13 1e-24 1e-24 1e40\n");
  else if(c == "uvb_underflow")
    read_table(cs, row + "0.2 1e-50 1e-12 1e-13 1e-24 1e-24 1e-24\n0.3 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24\n");
  else if(c == "uvb_fifo")
    {
      std::string path = std::string(All.OutputDir) + "uvb_fifo";
      unlink(path.c_str());
      mkfifo(path.c_str(), 0600);
      cs.ReadIonizeParams(path.c_str());
    }
  else if(c == "uvb_first_row_without_hydrogen")
    read_table(cs, "0.1 0 1e-12 1e-13 1e-24 1e-24 1e-24\n" + row2);
  else if(c == "no_net_supernova_heating")
    {
      All.FactorSN      = 0.01;
      All.TempSupernova = 1e5;
      All.TempClouds    = 1e4;
      cs.set_units_sfr();
    }
  else if(c == "hot_phase_below_1e4K")
    {
      All.TempSupernova = 1e6;
      vortan_test::start_coolsfr(cs);
    }
  else if(c == "docooling_nan")
    {
      vortan_test::start_coolsfr(cs, false);
      double ne = 1;
      cs.DoCooling(std::nan(""), 1, 1, &ne, vortan_test::context_now(cs), &cs.GasState, &cs.DoCoolData);
    }
  else if(c == "docooling_negative")
    {
      vortan_test::start_coolsfr(cs, false);
      double ne = 1;
      cs.DoCooling(-1, 2, 3, &ne, vortan_test::context_now(cs), &cs.GasState, &cs.DoCoolData);
    }
  else if(c == "abundances_nan")
    {
      vortan_test::start_coolsfr(cs, false);
      double ne = 1;
      cs.find_abundances_and_rates(std::nan(""), 1e-24, &ne, vortan_test::context_now(cs), &cs.GasState, &cs.DoCoolData);
    }
  else if(c == "star_heavier_than_gas")
    {
      vortan_test::gas_scene g(1, 1, 3, 1.0, 1.0, 1.0);
      double sum = 0;
      cs.make_star(&g.sp, 0, 1.0, 2.0, &sum);
    }
  else if(c == "no_space_for_star")
    {
      vortan_test::gas_scene g(2, 2, 3, 1.0, 1.0, 1.0);
      double sum = 0;
      init_rng(0);
      cs.make_star(&g.sp, 0, 1.0, 0.5, &sum);
    }
  printf("returned\n");
  MPI_Finalize();
  return 0;
}
