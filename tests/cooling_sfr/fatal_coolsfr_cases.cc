// Paths of the cooling and star formation that must end the run: one process
// per case, judged by its message (ctest). A case that returns fails.
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <string>

#include "coolsfr_setup.h"
#include "support/fatal_main.h"
#include "system/system.h"

namespace
{
// Two well-formed seven-number rows at log(1+z) 0.1 and 0.2, so most table cases differ from a
// valid table by one fault.
const std::string ROW = "0.1 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24\n", ROW2 = "0.2 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24\n";

// A single file-scope object shared by setup and every case.
coolsfr cs;

void setup()
{
  // Both communicators are bound before the units are set; galactic_units(false, 0) makes a
  // non-comoving run at t = 0.
  cs.initcomm(Shmem.SimulationComm);
  All.initcomm(Shmem.SimulationComm);
  vortan_test::galactic_units(false, 0);
}

// The background table of a case, written to the output directory.
void read_table(const std::string &text)
{
  std::string path = std::string(All.OutputDir) + "uvb_case.txt";
  // The text is written and the file closed before ReadIonizeParams opens it, so the reader sees
  // the whole table.
  FILE *fd         = fopen(path.c_str(), "w");
  fputs(text.c_str(), fd);
  fclose(fd);
  cs.ReadIonizeParams(path.c_str());
}

void docooling(double u, double rho, double dt)
{
  // The tables and units are loaded but init_clouds is skipped, since only the input checks of
  // DoCooling are reached.
  vortan_test::start_coolsfr(cs, false);
  double ne = 1;
  // ne starts at 1 and is passed by pointer, so DoCooling can update it.
  cs.DoCooling(u, rho, dt, &ne, vortan_test::context_now(cs), &cs.GasState, &cs.DoCoolData);
}
}  // namespace

const vortan_test::fatal_driver vortan_test::FatalDriver = {
    16,
    listeners::return_to_caller,
    {
        {"uvb_missing", [] { cs.ReadIonizeParams("/nonexistent-vortan-dir/uvb.txt"); }},
        {"uvb_empty", [] { read_table("\n  \n"); }},
        {"uvb_header", [] { read_table("# log(1+z) gH0 gHe gHep eH0 eHe eHep\n" + ROW); }},
        {"uvb_text", [] { read_table(ROW + "0.2 1e-12 n/a 1e-13 1e-24 1e-24 1e-24\n"); }},
        {"uvb_six_numbers", [] { read_table(ROW + "0.2 1e-12 1e-12 1e-13 1e-24 1e-24\n"); }},
        {"uvb_eight_numbers", [] { read_table(ROW + "0.2 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24 5\n"); }},
        {"uvb_descending", [] { read_table(ROW2 + ROW); }},
        {"uvb_repeated", [] { read_table(ROW + ROW); }},
        {"uvb_negative", [] { read_table(ROW + "0.2 1e-12 1e-12 -1e-13 1e-24 1e-24 1e-24\n"); }},
        {"uvb_nan", [] { read_table(ROW + "0.2 1e-12 1e-12 1e-13 nan 1e-24 1e-24\n"); }},
        {"uvb_overflow", [] { read_table(ROW + "0.2 1e-12 1e-12 1e-13 1e-24 1e-24 1e40\n"); }},
        {"uvb_underflow", [] { read_table(ROW + "0.2 1e-50 1e-12 1e-13 1e-24 1e-24 1e-24\n0.3 1e-12 1e-12 1e-13 1e-24 1e-24 1e-24\n"); }},
        {"uvb_fifo",
         [] {
           std::string path = std::string(All.OutputDir) + "uvb_fifo";
           // unlink clears a pipe left by an earlier run so that mkfifo can create it; the reader
           // is then handed a named pipe, not a regular file.
           unlink(path.c_str());
           mkfifo(path.c_str(), 0600);
           cs.ReadIonizeParams(path.c_str());
         }},
        {"uvb_first_row_without_hydrogen", [] { read_table("0.1 0 1e-12 1e-13 1e-24 1e-24 1e-24\n" + ROW2); }},
        {"no_net_supernova_heating",
         [] {
           // Only set_units_sfr runs here, so the stop must come from these three parameters
           // alone.
           All.FactorSN      = 0.01;
           All.TempSupernova = 1e5;
           All.TempClouds    = 1e4;
           cs.set_units_sfr();
         }},
        {"hot_phase_below_1e4K",
         [] {
           All.TempSupernova = 1e6;
           // This case starts the model with its threshold, so init_clouds runs with the 1e6 K hot
           // phase.
           vortan_test::start_coolsfr(cs);
         }},
        {"docooling_nan", [] { docooling(std::nan(""), 1, 1); }},
        {"docooling_negative", [] { docooling(-1, 2, 3); }},
        {"abundances_nan",
         [] {
           vortan_test::start_coolsfr(cs, false);
           double ne = 1;
           cs.find_abundances_and_rates(std::nan(""), 1e-24, &ne, vortan_test::context_now(cs), &cs.GasState, &cs.DoCoolData);
         }},
        {"star_heavier_than_gas",
         [] {
           // One gas particle of mass 1.0, from which make_star is asked to take 2.0.
           vortan_test::gas_scene g(1, 1, 3, 1.0, 1.0, 1.0);
           double sum = 0;
           cs.make_star(&g.sp, 0, 1.0, 2.0, &sum);
         }},
        {"no_space_for_star",
         [] {
           // The store holds two gas particles and MaxPart is 2, so a spawned star has no free
           // slot; init_rng(0) seeds the generator that make_star may draw from.
           vortan_test::gas_scene g(2, 2, 3, 1.0, 1.0, 1.0);
           double sum = 0;
           init_rng(0);
           cs.make_star(&g.sp, 0, 1.0, 0.5, &sum);
         }},
    },
    setup,
};
