// Write and read rates of a restart set next to fwrite+fsync and fread of the
// same bytes per task, in the same run and the same directory. The restart
// write includes its fsync and the renaming of the set; reads come from the
// page cache the writes left, for both. The plain transfers use a block of
// the allocator's region, the memory the particles live in.
//
//   bench/io/bench_restart [--n N] [--dir DIR] [--reps R]
//   mpiexec -n 2 bench/io/bench_restart --n 2000000
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "io/restart.h"
#include "main/simulation.h"
#include "support/allocator.h"
#include "support/bench_output.h"
#include "support/scene.h"
#include "system/system.h"

namespace
{
// A run state of n particles, half of them gas, with a one-leaf domain.
void fill_state(sim &S, long long n, MPI_Comm comm)
{
  vortan_test::scene_spec spec;
  spec.count_of_type = {n / 2, n - n / 2, 0, 0, 0, 0};
  spec.gas_records   = true;
  spec.velocity      = 1;
  vortan_test::build_scene(S.Sp, spec, comm);
  S.Sp.TotNumPart = n;
  S.Sp.TotNumGas  = n / 2;
  S.Sp.reconstruct_timebins();

  S.Domain.domain_allocate(1);
  S.Domain.NTopnodes = S.Domain.NTopleaves = 1;
  S.Domain.TopNodes[0]                     = {-1, 0};
  S.Domain.TaskOfLeaf[0]                   = 0;
  S.Domain.ListOfTopleaves[0]              = 0;
  for(int t = 0; t < S.NTask; t++)
    {
      S.Domain.FirstTopleafOfTask[t] = 0;
      S.Domain.NumTopleafOfTask[t]   = t == 0;
    }
}

void drop_state(sim &S)
{
  S.Domain.domain_free();
  S.Sp.free_memory();
}

double plain_write(const std::string &name, const char *buf, size_t size)
{
  double t0 = MPI_Wtime();
  FILE *fd  = fopen(name.c_str(), "w");
  if(!fd || fwrite(buf, 1, size, fd) != size || fflush(fd) != 0 || fsync(fileno(fd)) != 0 || fclose(fd) != 0)
    {
      perror(name.c_str());
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  return MPI_Wtime() - t0;
}

double plain_read(const std::string &name, char *buf, size_t size)
{
  double t0 = MPI_Wtime();
  FILE *fd  = fopen(name.c_str(), "r");
  if(!fd || fread(buf, 1, size, fd) != size || fclose(fd) != 0)
    {
      perror(name.c_str());
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  return MPI_Wtime() - t0;
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  long long n     = 2000000;
  std::string dir = "/tmp";
  int reps        = 3;
  for(int i = 1; i + 1 < argc; i += 2)
    {
      if(!strcmp(argv[i], "--n"))
        n = atoll(argv[i + 1]);
      else if(!strcmp(argv[i], "--dir"))
        dir = argv[i + 1];
      else if(!strcmp(argv[i], "--reps"))
        reps = atoi(argv[i + 1]);
    }

  int ntask_world;
  MPI_Comm_size(MPI_COMM_WORLD, &ntask_world);
  long long mb_per_task = 600 * n / 1000000 / ntask_world + 64;
  MPI_Comm comm         = vortan_test::start_allocator((int)mb_per_task, nullptr, listeners::none);
  All.initcomm(comm);
  static sim S(comm);
  start_particles(S.Sp);
  init_rng(S.ThisTask);

  char outdir[MAXLEN_PATH];
  snprintf(outdir, sizeof(outdir), "%s/vortan_bench_restart_np%d/", dir.c_str(), S.NTask);
  if(S.ThisTask == 0)
    mkdir(outdir, 0755);
  MPI_Barrier(comm);
  strcpy(All.OutputDir, outdir);
  All.MaxFilesWithConcurrentIO = S.NTask;

  fill_state(S, n, comm);

  double t_rw = 1e30, t_rr = 1e30, t_pw = 1e30, t_pr = 1e30;
  long long bytes = 0;
  for(int r = 0; r < reps; r++)
    {
      restart w(comm);
      double t0;
      {
        vortan_test::quiet_stdout q;
        MPI_Barrier(comm);
        t0 = MPI_Wtime();
        w.write(&S);
      }
      t_rw  = std::min(t_rw, vortan_test::max_over_tasks(MPI_Wtime() - t0, comm));
      bytes = w.byte_count;

      drop_state(S);
      restart rd(comm);
      rd.Sim = &S;
      {
        vortan_test::quiet_stdout q;
        MPI_Barrier(comm);
        t0 = MPI_Wtime();
        rd.do_restart(1);
      }
      t_rr = std::min(t_rr, vortan_test::max_over_tasks(MPI_Wtime() - t0, comm));

      // the particles' own memory: the set just read is written again from it
      drop_state(S);
      char *buf = static_cast<char *>(mymalloc("plain", bytes));
      for(long long i = 0; i < bytes; i += 4096)
        buf[i] = (char)i;
      std::string plain = std::string(outdir) + "plain." + std::to_string(S.ThisTask);
      MPI_Barrier(comm);
      t_pw = std::min(t_pw, vortan_test::max_over_tasks(plain_write(plain, buf, bytes), comm));
      MPI_Barrier(comm);
      t_pr = std::min(t_pr, vortan_test::max_over_tasks(plain_read(plain, buf, bytes), comm));
      unlink(plain.c_str());
      myfree(buf);
      fill_state(S, n, comm);
    }

  long long total = bytes;
  MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_LONG_LONG, MPI_SUM, comm);
  double mb = total / 1048576.0;
  if(S.ThisTask == 0)
    {
      printf("restart set of %lld particles on %d tasks: %.1f MB, best of %d\n", n, S.NTask, mb, reps);
      printf("  %-22s %10.1f MB/s\n", "restart write", mb / t_rw);
      printf("  %-22s %10.1f MB/s   (restart at %.0f %%)\n", "fwrite+fsync", mb / t_pw, 100 * t_pw / t_rw);
      printf("  %-22s %10.1f MB/s\n", "restart read", mb / t_rr);
      printf("  %-22s %10.1f MB/s   (restart at %.0f %%)\n", "fread", mb / t_pr, 100 * t_pr / t_rr);
    }

  char name[MAXLEN_PATH_EXTRA];
  for(const char *fmt : {"%s/restartfiles/restart.%d", "%s/restartfiles/bak-restart.%d"})
    {
      snprintf(name, sizeof(name), fmt, outdir, S.ThisTask);
      unlink(name);
    }
  MPI_Barrier(comm);
  if(S.ThisTask == 0)
    {
      snprintf(name, sizeof(name), "%s/restartfiles", outdir);
      rmdir(name);
      rmdir(outdir);
    }
  finish_processes();
  return 0;
}
