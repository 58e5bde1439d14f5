/*
 * Keeps the run's text logs and its per-step CPU accounting. Task 0 opens the logs and writes
 * their headers. Each step, the timer sums of all tasks are reduced and written as a balance bar,
 * a CPU table and a CSV row. The LOGFILES table ties each file name to its handle through a member
 * pointer, so opening, closing, naming and failure flags all walk one list. At fixed time
 * intervals compute_statistics sums mass, energies, momentum, angular momentum and centre of mass
 * per particle type over all tasks, and every task receives the result.
 */
#include "logs/logs.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "data/allvars.h"
#include "data/mymalloc.h"
#include "data/simparticles.h"
#include "io/plain_files.h"
#include "mpi_utils/mpi_utils.h"

logs Logs;

// Each row of the timer table becomes a timer_d of parent, the enum name as a string, long label,
// bar symbol, imbalance symbol and a zero depth that init_cpu_log fills in.
#define VORTAN_TIMER_DATA(name, parent, label, symb, imbal) {parent, #name, label, symb, imbal, 0},
logs::timer_d logs::Timer_data[CPU_LAST + 1] = {VORTAN_TIMER_TABLE(VORTAN_TIMER_DATA)};
#undef VORTAN_TIMER_DATA

namespace
{
// Width in characters of the balance bar written to balance.txt.
constexpr int BAR_LEN = 120;

struct logfile_entry
{
  // A member pointer, so the one table serves whatever logs object walks it.
  FILE *logs::*handle;
  const char *name;
};

// Opening order; "sfr.txt" is last, after the headers have been written.
const logfile_entry LOGFILES[] = {
    {&logs::FdCPU, "cpu.txt"},         {&logs::FdCPUCSV, "cpu.csv"},     {&logs::FdInfo, "info.txt"},
    {&logs::FdEnergy, "energy.txt"},   {&logs::FdTimings, "timings.txt"}, {&logs::FdDensity, "density.txt"},
    {&logs::FdHydro, "hydro.txt"},     {&logs::FdBalance, "balance.txt"}, {&logs::FdTimebin, "timebins.txt"},
    {&logs::FdDomain, "domain.txt"},   {&logs::FdSfr, "sfr.txt"},
};
// A file's position in this table is also its bit number in WriteFailed.
constexpr int NLOGFILES = sizeof(LOGFILES) / sizeof(LOGFILES[0]);

// The name is appended directly to OutputDir, which begrun1 terminates with '/'; failing to open
// is fatal.
FILE *open_one(const char *name, const char *mode)
{
  char buf[MAXLEN_PATH_EXTRA];
  snprintf(buf, sizeof(buf), "%s%s", All.OutputDir, name);
  FILE *fd = open_plain_file(buf, mode);
  if(!fd)
    FATAL_ERROR("error in opening file '%s'\n%s\n", buf, strerror(errno));
  return fd;
}
}  // namespace

// Linear search of the table; a stream not in it, or an unopened one, is called "log file".
const char *logs::name_of(FILE *fd) const
{
  for(const auto &f : LOGFILES)
    if(this->*f.handle == fd)
      return f.name;
  return "log file";
}

void logs::flush_log(FILE *fd)
{
  if(!fd)
    return;
  if(fflush(fd) != 0 || ferror(fd))
    {
      int err = errno;
      // bit stays 0 for a stream not in the table, so such a stream warns on every failure, while
      // a listed file warns only once: a failure on info.txt (position 2) sets bit 4 and later
      // failures there stay silent.
      unsigned bit = 0;
      for(int i = 0; i < NLOGFILES; i++)
        if(this->*LOGFILES[i].handle == fd)
          bit = 1u << i;
      if(!(WriteFailed & bit) || bit == 0)
        {
          WriteFailed |= bit;
          RUN_WARNING("writing to '%s%s' failed: %s; its log lines are incomplete from here on", All.OutputDir, name_of(fd),
                      strerror(err));
        }
      // Clearing the error flag lets later writes proceed and makes a new failure detectable.
      clearerr(fd);
    }
}

void logs::close_logfiles()
{
  // Null handles are skipped, so closing twice, or before opening, does nothing.
  for(const auto &f : LOGFILES)
    if(this->*f.handle)
      {
        fclose(this->*f.handle);
        this->*f.handle = nullptr;
      }
}

void logs::open_logfiles()
{
  if(ThisTask != 0)
    return;

  // A second call (some run modes open the logs again) must not leak handles.
  close_logfiles();
  WriteFailed = 0;

  // A fresh start truncates the logs; every other run mode appends to them.
  const char *mode = All.RestartFlag == RST_BEGIN ? "w" : "a";
  // Every entry but the last, sfr.txt, is opened here; sfr.txt follows once the headers are
  // written.
  for(int i = 0; i < NLOGFILES - 1; i++)
    this->*LOGFILES[i].handle = open_one(LOGFILES[i].name, mode);

  fprintf(FdBalance, "\n");
  // Only timers with both symbols are drawn in the bar, so only they are listed in this legend.
  for(int i = 0; i < CPU_LAST; i++)
    if(Timer_data[i].symb != 0 && Timer_data[i].symbImbal != 0)
      fprintf(FdBalance, "%-20s = '%c' / '%c'\n", Timer_data[i].longname, Timer_data[i].symb, Timer_data[i].symbImbal);
  fprintf(FdBalance, "\n");
  flush_log(FdBalance);

  // The rows carry step, time, tasks and highest active bin; the header names
  // exactly those, so header and rows have the same columns.
  fprintf(FdCPUCSV, "STEP, TIME, CPUS, HIGHESTTIMEBIN");
  // Three columns per timer, matching the inclusive step time, cumulative time and cumulative
  // percentage that write_cpu_log appends to each row.
  for(int i = 0; i < CPU_LAST; i++)
    fprintf(FdCPUCSV, ", %s1, %s2, %s3", Timer_data[i].shortname, Timer_data[i].shortname, Timer_data[i].shortname);
  fprintf(FdCPUCSV, "\n");
  flush_log(FdCPUCSV);

  // sfr.txt stays in the table, so close_logfiles, name_of and the failure bits still cover it.
  FdSfr = open_one("sfr.txt", mode);
}

void logs::init_cpu_log(simparticles *Sp_ptr)
{
  Sp = Sp_ptr;

  // A depth is its parent's depth plus one, so a parent must come before its children in the
  // table; a root has depth 0.
  for(int i = 0; i < CPU_LAST; i++)
    {
      if(Timer_data[i].parent >= 0)
        Timer_data[i].depth = Timer_data[Timer_data[i].parent].depth + 1;
      else
        Timer_data[i].depth = 0;
    }

  CPUThisRun = 0;
  for(int i = 0; i < CPU_LAST; i++)
    CPU_Sum[i] = CPU_Step[i] = 0;

  TimerStackPos = 0;
  // Level 0 of the timer stack is CPU_MISC, the timer running when nothing else is.
  TimerStack[0] = CPU_MISC;

  WallclockTime = StartOfRun = MPI_Wtime();
}

// Example: t0 = 0.25 and t1 = 0.5 give first = 30 (rounded) and last = 60 (truncated), so
// characters 30 to 60 get c; the terminator is written at BAR_LEN even if last reached it.
void logs::put_symbol(char *string, double t0, double t1, char c)
{
  int first = static_cast<int>(BAR_LEN * t0 + 0.5);
  int last  = static_cast<int>(BAR_LEN * t1);
  if(first < 0)
    first = 0;
  if(last > BAR_LEN)
    last = BAR_LEN;
  for(int i = first; i <= last; i++)
    string[i] = c;
  string[BAR_LEN] = 0;
}

void logs::write_cpu_log()
{
  timer_start(CPU_LOGS);

  double local_total = 0;
  // This task's time over all timers for the step.
  for(int i = 0; i < CPU_LAST; i++)
    local_total += CPU_Step[i];

  double max_total = 0, max_step[CPU_LAST], sum_step[CPU_LAST];
  // All tasks learn the maximum, so the per-bin step times in All stay
  // identical everywhere (they go into every task's restart file).
  MPI_Allreduce(&local_total, &max_total, 1, MPI_DOUBLE, MPI_MAX, Communicator);
  // Per-timer maximum and sum are needed only on task 0, which draws and writes the logs.
  MPI_Reduce(CPU_Step, max_step, CPU_LAST, MPI_DOUBLE, MPI_MAX, 0, Communicator);
  MPI_Reduce(CPU_Step, sum_step, CPU_LAST, MPI_DOUBLE, MPI_SUM, 0, Communicator);

  if(ThisTask == 0)
    {
      double avg_incl[CPU_LAST], avg[CPU_LAST];
      for(int i = 0; i < CPU_LAST; i++)
        avg_incl[i] = sum_step[i];
      // Walking from the end adds each timer's sum into its parent, turning exclusive into
      // inclusive times; this is complete only when every child has a higher index than its
      // parent, and index 0 is never added to a parent.
      for(int i = CPU_LAST - 1; i > 0; i--)
        if(Timer_data[i].parent >= 0)
          avg_incl[Timer_data[i].parent] += avg_incl[i];
      for(int i = 0; i < CPU_LAST; i++)
        {
          // Both averages are per task; only the inclusive one accumulates into CPU_Sum.
          avg_incl[i] /= NTask;
          avg[i] = sum_step[i] / NTask;
          CPU_Sum[i] += avg_incl[i];
        }

      char bar[BAR_LEN + 1];
      memset(bar, '-', BAR_LEN);
      bar[BAR_LEN] = 0;

      // T, the summed exclusive average, corresponds to the full bar width.
      double T = 0;
      for(int i = 0; i < CPU_LAST; i++)
        T += avg[i];

      if(T > 0)
        {
          double s = 0;
          // Each drawn timer takes a^2/m of the width with its symbol and a(m-a)/m with its
          // imbalance symbol, a in total. Example: average 2 s and maximum 4 s give 1 s of each;
          // with perfect balance (m = a) the imbalance part is empty. Index 0 is not drawn.
          for(int i = 1; i < CPU_LAST; i++)
            {
              double m = max_step[i], a = avg[i];
              if(m > 0 && Timer_data[i].symb != 0 && Timer_data[i].symbImbal != 0)
                {
                  double t1 = s + a * a / m;
                  put_symbol(bar, s / T, t1 / T, Timer_data[i].symb);
                  s       = t1;
                  double t2 = s + a * (m - a) / m;
                  put_symbol(bar, s / T, t2 / T, Timer_data[i].symbImbal);
                  s = t2;
                }
            }
        }

      fprintf(FdBalance, "Step=%7d  sec=%10.3f Nsync-grv=%10llu Nsync-hyd=%10llu  %s\n", All.NumCurrentTiStep, max_total,
              static_cast<unsigned long long>(All.GlobalNSynchronizedGravity),
              static_cast<unsigned long long>(All.GlobalNSynchronizedHydro), bar);
      flush_log(FdBalance);

      fprintf(FdCPUCSV, "%d, %g, %d, %d", All.NumCurrentTiStep, All.Time, NTask, All.HighestActiveTimeBin);

      fprintf(FdCPU, "Step %d, Time: %g, CPUs: %d, HighestActiveTimeBin: %d\n", All.NumCurrentTiStep, All.Time, NTask,
              All.HighestActiveTimeBin);
      fprintf(FdCPU, "                          diff                 cumulative\n");
      for(int i = 0; i < CPU_LAST; i++)
        {
          // Percentages of CPU_ALL; a zero total yields 0 instead of a division by zero.
          double pstep = avg_incl[CPU_ALL] > 0 ? avg_incl[i] / avg_incl[CPU_ALL] * 100 : 0;
          double psum  = CPU_Sum[CPU_ALL] > 0 ? CPU_Sum[i] / CPU_Sum[CPU_ALL] * 100 : 0;
          // Indented two spaces per nesting level; the negative width left-justifies the name in
          // 20 - d columns so the numbers line up.
          int d        = 2 * Timer_data[i].depth;
          fprintf(FdCPU, "%*s%*s%10.2f  %5.1f%% %10.2f  %5.1f%%\n", d, "", d - 20, Timer_data[i].longname, avg_incl[i], pstep,
                  CPU_Sum[i], psum);
          // The same three values per timer as named in the CSV header.
          fprintf(FdCPUCSV, ", %f, %f, %f", avg_incl[i], CPU_Sum[i], psum);
        }
      fprintf(FdCPU, "\n");
      flush_log(FdCPU);
      fprintf(FdCPUCSV, "\n");
      flush_log(FdCPUCSV);
    }

  // The bin is -1 before any bin was active; nothing to record then.
  int hb = All.HighestActiveTimeBin;
  if(hb >= 0 && hb < TIMEBINS)
    {
      // Keeps the six latest step times of the bin: at count 6 the oldest is dropped and the rest
      // move down, so t1..t6 become t2..t6, the new time goes into slot 5 and the count is back at
      // 6.
      int &cnt = All.CPU_TimeBinCountMeasurements[hb];
      if(cnt >= 6)
        {
          for(int k = 0; k < 5; k++)
            All.CPU_TimeBinMeasurements[hb][k] = All.CPU_TimeBinMeasurements[hb][k + 1];
          cnt = 5;
        }
      // A negative count is treated as an empty history.
      if(cnt < 0)
        cnt = 0;
      // Every task stores the same max_total, since it came from the Allreduce.
      All.CPU_TimeBinMeasurements[hb][cnt++] = max_total;
    }

  // Elapsed time since StartOfRun, taken after the log output.
  CPUThisRun = timediff(StartOfRun, MPI_Wtime());
  for(int i = 0; i < CPU_LAST; i++)
    CPU_Step[i] = 0;

  timer_stop(CPU_LOGS);
}

void logs::output_log_messages()
{
  timer_start(CPU_LOGS);

  long long tot_count[TIMEBINS], tot_count_sph[TIMEBINS];
  // Particle counts per bin summed over all tasks; only task 0 uses them.
  sumup_large_ints(TIMEBINS, Sp->TimeBinsGravity.TimeBinCount, tot_count, Communicator);
  sumup_large_ints(TIMEBINS, Sp->TimeBinsHydro.TimeBinCount, tot_count_sph, Communicator);

  Mem.report_detailed_memory_usage_of_largest_task();

  if(ThisTask == 0)
    {
      unsigned long long ngrav = All.GlobalNSynchronizedGravity, nhydro = All.GlobalNSynchronizedHydro;
      if(All.ComovingIntegrationOn)
        {
          // Time is treated as the scale factor here, so Time 0.5 prints redshift 1.
          double z     = 1.0 / All.Time - 1;
          // The step in ln a: Time 0.5 after a step of 0.1 gives ln 0.5 - ln 0.4, about 0.223.
          double dloga = log(All.Time) - log(All.Time - All.TimeStep);
          fprintf(FdInfo, "\nSync-Point %d, Time: %g, Redshift: %g, Systemstep: %g, Dloga: %g, Nsync-grv: %10llu, Nsync-hyd: %10llu\n",
                  All.NumCurrentTiStep, All.Time, z, All.TimeStep, dloga, ngrav, nhydro);
          printf("\n\nSync-Point %d, Time: %g, Redshift: %g, Systemstep: %g, Dloga: %g, Nsync-grv: %10llu, Nsync-hyd: %10llu\n",
                 All.NumCurrentTiStep, All.Time, z, All.TimeStep, dloga, ngrav, nhydro);
          fprintf(FdTimebin, "\nSync-Point %d, Time: %g, Redshift: %g, Systemstep: %g, Dloga: %g\n", All.NumCurrentTiStep, All.Time, z,
                  All.TimeStep, dloga);
        }
      else
        {
          fprintf(FdInfo, "\nSync-Point %d, Time: %g, Systemstep: %g, Nsync-grv: %10llu, Nsync-hyd: %10llu\n", All.NumCurrentTiStep,
                  All.Time, All.TimeStep, ngrav, nhydro);
          printf("\n\nSync-Point %d, Time: %g, Systemstep: %g, Nsync-grv: %10llu, Nsync-hyd: %10llu\n", All.NumCurrentTiStep,
                 All.Time, All.TimeStep, ngrav, nhydro);
          fprintf(FdTimebin, "\nSync-Point %d, Time: %g, Systemstep: %g\n", All.NumCurrentTiStep, All.Time, All.TimeStep);
        }
      flush_log(FdInfo);

      long long cumul[TIMEBINS], cumul_sph[TIMEBINS];
      for(int b = 0; b < TIMEBINS; b++)
        {
          // cumul[b] counts the particles in bins 0 up to b.
          cumul[b]     = tot_count[b] + (b > 0 ? cumul[b - 1] : 0);
          cumul_sph[b] = tot_count_sph[b] + (b > 0 ? cumul_sph[b - 1] : 0);
        }

      double avg_cpu[TIMEBINS];
      for(int b = 0; b < TIMEBINS; b++)
        {
          int n      = All.CPU_TimeBinCountMeasurements[b];
          double sum = 0;
          for(int k = 0; k < n && k < 6; k++)
            sum += All.CPU_TimeBinMeasurements[b][k];
          // Mean over the stored step times of the bin, at most six.
          avg_cpu[b] = n > 0 ? sum / (n < 6 ? n : 6) : 0;
        }

      double frac[TIMEBINS] = {};
      double total          = 0;
      int top = All.HighestOccupiedTimeBin < TIMEBINS ? All.HighestOccupiedTimeBin : TIMEBINS - 1;
      double w = 1;
      int lowest = top + 1;
      // From the top occupied bin downward, while bins hold gravity particles, each bin's average
      // time is weighted 1, 1, 2, 4, ...; bins below the first empty one get no share. The shares
      // are then divided by their total so they sum to 1.
      for(int b = top; b >= 0 && tot_count[b] > 0; b--)
        {
          frac[b] = (w > 1 ? w / 2 : w) * avg_cpu[b];
          total += frac[b];
          w *= 2;
          lowest = b;
        }
      if(total > 0)
        for(int b = lowest; b <= top; b++)
          frac[b] /= total;

      fprintf(FdTimebin,
              "Occupied timebins: gravity         sph          dt              cumul-grav   cumul-sph A D    avg-time  cpu-frac\n");
      long long tot_active = 0, tot_active_sph = 0;
      for(int b = TIMEBINS - 1; b >= 0; b--)
        if(tot_count[b] > 0 || tot_count_sph[b] > 0)
          {
            // X marks bins synchronized this step; only their counts enter the active totals.
            bool sync = Sp->TimeBinSynchronized[b] != 0;
            if(sync)
              {
                tot_active += tot_count[b];
                tot_active_sph += tot_count_sph[b];
              }
            // The step of bin b is 2^b Timebase_interval; bin 0 shows 0.
            double dt = b > 0 ? (static_cast<integertime>(1) << b) * All.Timebase_interval : 0;
            char colA = b == All.HighestActiveTimeBin ? '<' : ' ';
            // '<' marks the highest active bin; '*' is added when that bin is also at or above the
            // smallest bin that triggers a domain decomposition.
            char colD = (b == All.HighestActiveTimeBin && b >= All.SmallestTimeBinWithDomainDecomposition) ? '*' : ' ';
            fprintf(FdTimebin, " %c  bin=%2d      %10llu  %10llu   %16.12f       %10llu  %10llu %c %c  %10.2f    %5.1f%%\n",
                    sync ? 'X' : ' ', b, static_cast<unsigned long long>(tot_count[b]),
                    static_cast<unsigned long long>(tot_count_sph[b]), dt, static_cast<unsigned long long>(cumul[b]),
                    static_cast<unsigned long long>(cumul_sph[b]), colA, colD, avg_cpu[b], 100.0 * frac[b]);
          }
      fprintf(FdTimebin, "               ------------------------\n");
      fprintf(FdTimebin, "Total active:   %10llu  %10llu\n", static_cast<unsigned long long>(tot_active),
              static_cast<unsigned long long>(tot_active_sph));
      fprintf(FdTimebin, "\n");
      flush_log(FdTimebin);
    }

  timer_stop(CPU_LOGS);
}

void logs::compute_statistics()
{
  // Statistics run only once the interval has passed and on a step where all occupied bins are
  // active.
  if(All.Time - All.TimeLastStatistics >= All.TimeBetStatistics && All.HighestActiveTimeBin == All.HighestOccupiedTimeBin)
    {
      compute_global_quantities_of_system();

      if(ThisTask == 0)
        {
          fprintf(FdEnergy, "%14.8g %14.8g %14.8g %14.8g", All.Time, SysState.EnergyInt, SysState.EnergyPot, SysState.EnergyKin);
          for(int t = 0; t < NTYPES; t++)
            fprintf(FdEnergy, " %14.8g %14.8g %14.8g", SysState.EnergyIntComp[t], SysState.EnergyPotComp[t],
                    SysState.EnergyKinComp[t]);
          for(int t = 0; t < NTYPES; t++)
            fprintf(FdEnergy, " %14.8g", SysState.MassComp[t]);
          fprintf(FdEnergy, "\n");
          flush_log(FdEnergy);
        }

      // Advancing by the interval rather than setting it to Time keeps the samples on a fixed
      // grid; an interval still owed after a long step triggers again at the next full step.
      All.TimeLastStatistics += All.TimeBetStatistics;
    }
}

void logs::compute_global_quantities_of_system()
{
  // Every component starts at zero, so task sums begin empty.
  state_of_system sys = {};

  for(int i = 0; i < Sp->NumPart; i++)
    {
      const particle_data &p = Sp->P[i];
      int t                  = p.getType();
      double m               = p.getMass();
      double x[3];
      Sp->intpos_to_pos(p.IntPos, x);
      const MyFloat *v = p.Vel;

      sys.MassComp[t] += m;
      // The same comoving factor for every type: gas velocities are stored in
      // the same variable as those of the other types.
      sys.EnergyKinComp[t] += 0.5 * m * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * All.cf_a2inv;

      // Only gas within the first NumGas slots has SPH data; its internal energy comes from
      // entropy at the physical density, Density times cf_a3inv.
      if(t == 0 && i < Sp->NumGas)
        {
          const sph_particle_data &s = Sp->SphP[i];
          sys.EnergyIntComp[0] += m * utherm_from_entropy(s.Entropy, s.Density * All.cf_a3inv);
        }

      for(int k = 0; k < 3; k++)
        {
          sys.MomentumComp[t][k] += m * v[k];
          sys.CenterOfMassComp[t][k] += m * x[k];
        }
      // Angular momentum m (x × v) about the coordinate origin.
      sys.AngMomentumComp[t][0] += m * (x[1] * v[2] - x[2] * v[1]);
      sys.AngMomentumComp[t][1] += m * (x[2] * v[0] - x[0] * v[2]);
      sys.AngMomentumComp[t][2] += m * (x[0] * v[1] - x[1] * v[0]);
    }

  // The per-type arrays are contiguous from MassComp to the end of the record.
  constexpr size_t first = offsetof(state_of_system, MassComp);
  // The number of doubles from MassComp to the end of the record, all summed in one call; this
  // needs every member from MassComp on to be a double with no padding.
  constexpr int ncomp    = (sizeof(state_of_system) - first) / sizeof(double);
  MPI_Reduce(reinterpret_cast<char *>(&sys) + first, reinterpret_cast<char *>(&SysState) + first, ncomp, MPI_DOUBLE, MPI_SUM, 0,
             Communicator);

  if(ThisTask == 0)
    {
      state_of_system &s = SysState;
      // The totals are rebuilt from the reduced per-type sums; slot 3 of each vector later takes
      // its length.
      s.Mass = s.EnergyKin = s.EnergyPot = s.EnergyInt = s.EnergyTot = 0;
      for(int k = 0; k < 4; k++)
        s.Momentum[k] = s.AngMomentum[k] = s.CenterOfMass[k] = 0;

      for(int t = 0; t < NTYPES; t++)
        {
          s.EnergyTotComp[t] = s.EnergyKinComp[t] + s.EnergyPotComp[t] + s.EnergyIntComp[t];
          s.Mass += s.MassComp[t];
          s.EnergyKin += s.EnergyKinComp[t];
          s.EnergyPot += s.EnergyPotComp[t];
          s.EnergyInt += s.EnergyIntComp[t];
          s.EnergyTot += s.EnergyTotComp[t];
          for(int k = 0; k < 3; k++)
            {
              s.Momentum[k] += s.MomentumComp[t][k];
              s.AngMomentum[k] += s.AngMomentumComp[t][k];
              s.CenterOfMass[k] += s.CenterOfMassComp[t][k];
            }
        }

      // A type with no mass keeps its undivided sum instead of dividing by zero.
      for(int t = 0; t < NTYPES; t++)
        if(s.MassComp[t] > 0)
          for(int k = 0; k < 3; k++)
            s.CenterOfMassComp[t][k] /= s.MassComp[t];
      if(s.Mass > 0)
        for(int k = 0; k < 3; k++)
          s.CenterOfMass[k] /= s.Mass;

      // The fourth element becomes the Euclidean length of the first three.
      auto len = [](double *v) { v[3] = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
      len(s.Momentum);
      len(s.AngMomentum);
      len(s.CenterOfMass);
      for(int t = 0; t < NTYPES; t++)
        {
          len(s.MomentumComp[t]);
          len(s.AngMomentumComp[t]);
          len(s.CenterOfMassComp[t]);
        }
    }

  // Every task receives task 0's record, totals included.
  MPI_Bcast(&SysState, sizeof(state_of_system), MPI_BYTE, 0, Communicator);
}
