// Balance on a clustered set: a Plummer sphere whose central particles cost
// far more than the outer ones. Every task's share of the particles and of the
// gravity work stays within the imbalance the combination reports, and the
// balance report in "domain.txt" says the same.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "domain/domain.h"
#include "logs/logs.h"
#include "main/startup.h"
#include "mpi_utils/islands.h"
#include "support/scene.h"

namespace
{
TEST(DomainBalance, PlummerSphereWithCentrallyConcentratedCost)
{
  const MPI_Comm comm = Shmem.SimulationComm;
  const int ntask = Shmem.Sim_NTask, thistask = Shmem.Sim_ThisTask;
  const long long N = 100000;

  simparticles Sp(comm);
  domain<simparticles> D(comm, &Sp);
  start_particles(Sp);

  vortan_test::scene_spec spec;
  spec.shape         = vortan_test::scene_shape::plummer;
  spec.count_of_type = {0, N, 0, 0, 0, 0};
  spec.seed          = 3;
  vortan_test::build_scene(Sp, spec, comm);

  // interactions grow towards the dense centre
  for(int i = 0; i < Sp.NumPart; i++)
    {
      double pos[3];
      Sp.intpos_to_pos(Sp.P[i].IntPos, pos);
      double r2        = pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2];
      Sp.P[i].GravCost = 1 + (int)(200 / (1 + r2));
    }

  All.TopNodeFactor                    = 2.5;
  All.TopNodeAllocFactor               = 0.08;
  All.ActivePartFracForNewDomainDecomp = 0.01;
  All.NumCurrentTiStep                 = 7;
  All.Ti_Current                       = 0;
  All.RestartFlag                      = RST_BEGIN;
  Sp.reconstruct_timebins();
  Sp.mark_active_timebins();

  FILE *report = thistask == 0 ? tmpfile() : nullptr;
  Logs.FdDomain = report;
  if(thistask == 0)
    testing::internal::CaptureStdout();

  D.domain_decomposition(STANDARD);

  std::string printed = thistask == 0 ? testing::internal::GetCapturedStdout() : "";
  Logs.FdDomain       = nullptr;

  // each task's share of the load and of the gravity work, normalised to 1
  double share[2] = {Sp.NumPart * D.NormFactorLoad, 0}, maxshare[2];
  for(int i = 0; i < Sp.NumPart; i++)
    share[1] += Sp.P[i].GravCost * D.GravCostNormFactors[0];
  MPI_Allreduce(share, maxshare, 2, MPI_DOUBLE, MPI_MAX, comm);
  long long numpart = Sp.NumPart, total;
  MPI_Allreduce(&numpart, &total, 1, MPI_LONG_LONG, MPI_SUM, comm);
  int maxcount;
  MPI_Allreduce(&Sp.NumPart, &maxcount, 1, MPI_INT, MPI_MAX, comm);
  EXPECT_EQ(total, N);

  if(thistask == 0)
    {
      double achieved, allowed, sum, totalcost;
      size_t at = printed.find("reaching maximum imbalance of ");
      ASSERT_NE(at, std::string::npos) << printed;
      ASSERT_EQ(sscanf(printed.c_str() + at, "reaching maximum imbalance of %lg|%lg", &achieved, &allowed), 2);
      // printed with six digits
      EXPECT_LE(achieved, allowed);
      EXPECT_LT(achieved, 1.1) << "a poor balance for 10^5 particles";
      EXPECT_LE(ntask * maxshare[0], achieved * (1 + 1e-5));
      EXPECT_LE(ntask * maxshare[1], achieved * (1 + 1e-5));

      at = printed.find("DOMAIN: Sum=");
      ASSERT_NE(at, std::string::npos);
      ASSERT_EQ(sscanf(printed.c_str() + at, "DOMAIN: Sum=%lg  TotalCost=%lg", &sum, &totalcost), 2);
      EXPECT_NEAR(sum, totalcost, 1e-5 * totalcost);

      // the report: the balance line carries the same load imbalance
      rewind(report);
      char line[512];
      std::string text;
      while(fgets(line, sizeof(line), report))
        text += line;
      fclose(report);
      EXPECT_NE(text.find("DOMAIN BALANCE, Sync-Point 7, Time:"), std::string::npos) << text;
      at = text.find("BALANCE,  LOAD:");
      ASSERT_NE(at, std::string::npos) << text;
      double load_dm, load_gas, load_all, work, work_hydro;
      ASSERT_EQ(sscanf(text.c_str() + at, "BALANCE,  LOAD:  %lg %lg %lg  WORK: %lg %lg", &load_dm, &load_gas, &load_all, &work,
                       &work_hydro),
                5);
      EXPECT_NEAR(load_all, (double)maxcount * ntask / N, 1e-3);
      EXPECT_NEAR(load_dm, load_all, 1e-3);
      EXPECT_EQ(load_gas, 0);
      EXPECT_LE(work, achieved + 1e-3);
    }

  D.domain_free();
  Sp.free_memory();
}
}  // namespace
