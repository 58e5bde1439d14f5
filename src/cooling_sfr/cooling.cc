// Radiative cooling and ionisation equilibrium of primordial gas, and the
// ionising background read from its table file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cooling_sfr/coolsfr.h"
#include "data/allvars.h"
#include "data/macros.h"
#include "data/mymalloc.h"

using namespace coolphys;

namespace
{
constexpr int MAXITER = 10000;
// Convergence of the electron abundance: tight enough that the implicit
// update sees a smooth function of temperature.
constexpr double NE_TOL_ABS = 1.0e-9;
constexpr double NE_TOL_REL = 1.0e-8;
// relative accuracy of the implicit energy update
constexpr double DOCOOL_TOL = 1.0e-6;
constexpr double LN10       = 2.302585092994046;
void set_abundances(coolsfr::gas_state *gs, const abundances &a)
{
  gs->nH0   = a.nH0;
  gs->nHp   = a.nHp;
  gs->nHe0  = a.nHe0;
  gs->nHep  = a.nHep;
  gs->nHepp = a.nHepp;
  gs->ne    = a.ne;
}
}  // namespace

void coolsfr::InitCool()
{
  GasState.XH = XH;
  pc          = {};

  RateT = static_cast<rate_table *>(mymalloc("RateT", (NCOOLTAB + 1) * sizeof(rate_table)));
  MakeRateTable();

  ReadIonizeParams(All.TreecoolFile);

  All.Time = All.TimeBegin;
  All.set_cosmo_factors_for_current_time();
  IonizeParams();
}

void coolsfr::MakeRateTable()
{
  GasState.yhelium = YHELIUM;
  GasState.mhboltz = MHBOLTZ;
  deltaT           = (Tmax - Tmin) / NCOOLTAB;
  GasState.ethmin  = minimum_energy();

  for(int i = 0; i <= NCOOLTAB; i++)
    RateT[i] = rate_coefficients(std::pow(10.0, Tmin + deltaT * i));
}

// The table is read in one piece and parsed from memory, so that what is
// counted is what is parsed. Every line must hold seven non-negative finite
// numbers; blank lines are allowed, anything else names its line.
void coolsfr::ReadIonizeParams(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    FATAL_ERROR(" Cannot read ionization table in file `%s'\n", fname);
  std::string text;
  char buf[4096];
  size_t n;
  while((n = fread(buf, 1, sizeof(buf), fd)) > 0)
    text.append(buf, n);
  bool failed = ferror(fd);
  fclose(fd);
  if(failed)
    FATAL_ERROR(" Cannot read ionization table in file `%s'\n", fname);

  auto blank = [](const char *b, const char *e) {
    for(; b < e; b++)
      if(*b != ' ' && *b != '\t' && *b != '\r')
        return false;
    return true;
  };

  int nrows = 0;
  for(size_t pos = 0; pos < text.size();)
    {
      size_t end = text.find('\n', pos);
      if(end == std::string::npos)
        end = text.size();
      if(!blank(text.data() + pos, text.data() + end))
        nrows++;
      pos = end + 1;
    }

  if(PhotoTUVB)
    myfree(PhotoTUVB);
  PhotoTUVB = static_cast<photo_table *>(mymalloc("PhotoT", (nrows > 0 ? nrows : 1) * sizeof(photo_table)));
  mpi_printf("COOLING: read ionization table with %d entries in file `%s'.\n", nrows, fname);

  int row = 0, line = 0;
  for(size_t pos = 0; pos < text.size(); line++)
    {
      size_t end = text.find('\n', pos);
      if(end == std::string::npos)
        end = text.size();
      std::string l(text, pos, end - pos);
      pos = end + 1;
      if(blank(l.data(), l.data() + l.size()))
        continue;

      float v[7];
      const char *p = l.c_str();
      for(int k = 0; k < 7; k++)
        {
          char *q;
          double d = strtod(p, &q);
          if(q == p)
            {
              while(*p == ' ' || *p == '\t' || *p == '\r')
                p++;
              if(*p == 0)
                FATAL_ERROR("ionization table `%s', line %d: %d numbers instead of 7\n", fname, line + 1, k);
              FATAL_ERROR("ionization table `%s', line %d: value %d is not a number: '%.40s'\n", fname, line + 1, k + 1, p);
            }
          v[k] = static_cast<float>(d);
          if(!std::isfinite(v[k]))
            FATAL_ERROR("ionization table `%s', line %d: value %d (%g) is not a finite single-precision number\n", fname, line + 1, k + 1,
                        d);
          if(v[k] < 0)
            FATAL_ERROR("ionization table `%s', line %d: value %d is negative (%g)\n", fname, line + 1, k + 1, d);
          p = q;
        }
      if(!blank(p, l.data() + l.size()))
        FATAL_ERROR("ionization table `%s', line %d: more than 7 numbers or trailing text\n", fname, line + 1);
      if(row > 0 && !(v[0] > PhotoTUVB[row - 1].variable))
        FATAL_ERROR("ionization table `%s', line %d: log10(1+z)=%g does not follow %g in ascending order\n", fname, line + 1, v[0],
                    PhotoTUVB[row - 1].variable);

      photo_table &t = PhotoTUVB[row++];
      t.variable     = v[0];
      t.gH0          = v[1];
      t.gHe          = v[2];
      t.gHep         = v[3];
      t.eH0          = v[4];
      t.eHe          = v[5];
      t.eHep         = v[6];
    }

  // the table ends at the first row without hydrogen photo-ionisation
  NheattabUVB = nrows;
  for(int i = 0; i < nrows; i++)
    if(PhotoTUVB[i].gH0 == 0)
      {
        NheattabUVB = i;
        break;
      }

  mpi_printf("COOLING: using %d ionization table entries from file `%s'.\n", NheattabUVB, fname);

  if(NheattabUVB < 1)
    FATAL_ERROR("The length of the cooling table has to have at least one entry");
}

void coolsfr::SetZeroIonization() { pc = {}; }

void coolsfr::IonizeParams()
{
  if(!All.ComovingIntegrationOn)
    {
      SetZeroIonization();
      return;
    }

  int ilow, ihigh;
  double dlow = 0, dhi = 1;
  if(NheattabUVB == 1)
    ilow = ihigh = 0; // a constant background
  else
    {
      double redshift = 1 / All.Time - 1;
      double logz     = std::log10(redshift + 1.0);
      int last        = NheattabUVB - 1;
      if(logz > PhotoTUVB[last].variable)
        {
          SetZeroIonization(); // before the background switched on
          return;
        }
      if(logz <= PhotoTUVB[0].variable)
        ilow = ihigh = 0; // later than the first row: its rates, no extrapolation
      else
        {
          ilow = 0;
          for(int i = 0; i < last; i++)
            if(PhotoTUVB[i].variable < logz)
              ilow = i;
          ihigh = ilow + 1;
          dlow  = logz - PhotoTUVB[ilow].variable;
          dhi   = PhotoTUVB[ihigh].variable - logz;
        }
    }

  const photo_table &lo = PhotoTUVB[ilow], &hi = PhotoTUVB[ihigh];
  pc.J_UV   = 1;
  pc.gJH0   = interpolate_background(lo.gH0, hi.gH0, dlow, dhi);
  pc.gJHe0  = interpolate_background(lo.gHe, hi.gHe, dlow, dhi);
  pc.gJHep  = interpolate_background(lo.gHep, hi.gHep, dlow, dhi);
  pc.epsH0  = interpolate_background(lo.eH0, hi.eH0, dlow, dhi);
  pc.epsHe0 = interpolate_background(lo.eHe, hi.eHe, dlow, dhi);
  pc.epsHep = interpolate_background(lo.eHep, hi.eHep, dlow, dhi);
}

void coolsfr::find_abundances_and_rates(double logT, double rho, double *ne_guess, gas_state *gs, do_cool_data *DoCool)
{
  if(!std::isfinite(logT))
    FATAL_ERROR("logT=%g\n", logT);

  abundances a;
  double fhi = 0;
  int j      = 0;
  if(logT <= Tmin)
    a = fully_neutral();
  else if(logT >= Tmax)
    a = fully_ionised();
  else
    j = table_position(logT, Tmin, deltaT, NCOOLTAB, &fhi);

  if(logT <= Tmin || logT >= Tmax)
    {
      set_abundances(gs, a);
      *ne_guess = a.ne;
      return;
    }

  rate_table r = interpolate_rates(RateT[j], RateT[j + 1], fhi);

  if(*ne_guess == 0)
    *ne_guess = 1.0;
  gs->nHcgs = gs->XH * rho / PROTON_MASS;

  // Photo-ionisation per free electron couples the ionisation balance to
  // the electron abundance; the charge balance h(ne) = ne(ionisation at ne) -
  // ne falls monotonically, so a secant iteration kept inside a bracket
  // finds its root. Without a background one pass is exact.
  bool photo  = pc.J_UV != 0;
  double ne   = *ne_guess;
  double nemax = 1 + 2 * gs->yhelium;
  double lo = 0, hi = nemax; // h(lo) > 0 >= h(hi)
  double ne_prev = 0, h_prev = 0;
  double gJH0ne = 0, gJHe0ne = 0, gJHepne = 0;
  int niter = 0;
  while(true)
    {
      niter++;
      double necgs = ne * gs->nHcgs;
      if(necgs <= 1.0e-25 || !photo)
        gJH0ne = gJHe0ne = gJHepne = 0;
      else
        {
          gJH0ne  = pc.gJH0 / necgs;
          gJHe0ne = pc.gJHe0 / necgs;
          gJHepne = pc.gJHep / necgs;
        }
      a = ionisation_balance(r, gJH0ne, gJHe0ne, gJHepne);
      if(!photo)
        break;

      double h = a.ne - ne;
      if(std::fabs(h) <= NE_TOL_ABS + NE_TOL_REL * ne)
        break;
      if(h > 0)
        lo = ne;
      else
        hi = ne;

      double next = niter == 1 ? 0.5 * (ne + a.ne) : ne - h * (ne - ne_prev) / (h - h_prev);
      if(!(next > lo && next < hi))
        next = 0.5 * (lo + hi);
      ne_prev = ne;
      h_prev  = h;
      ne      = next;

      if(niter > MAXITER - 10)
        printf("ne= %g  niter=%d\n", ne, niter);
      if(niter >= MAXITER)
        FATAL_ERROR(
            "no convergence reached in find_abundances_and_rates(): logT_input= %g  rho_input= %g  ne_input= %g "
            "DoCool->u_old_input=%g\nDoCool->rho_input= %g\nDoCool->dt_input= %g\nDoCool->ne_guess_input= %g\n",
            logT, rho, *ne_guess, DoCool->u_old_input, DoCool->rho_input, DoCool->dt_input, DoCool->ne_guess_input);
    }

  set_abundances(gs, a);
  gs->necgs   = a.ne * gs->nHcgs;
  gs->aHp     = r.AlphaHp;
  gs->aHep    = r.AlphaHep;
  gs->aHepp   = r.AlphaHepp;
  gs->ad      = r.Alphad;
  gs->geH0    = r.GammaeH0;
  gs->geHe0   = r.GammaeHe0;
  gs->geHep   = r.GammaeHep;
  gs->bH0     = r.BetaH0;
  gs->bHep    = r.BetaHep;
  gs->bff     = r.Betaff;
  gs->gJH0ne  = gJH0ne;
  gs->gJHe0ne = gJHe0ne;
  gs->gJHepne = gJHepne;
  *ne_guess   = a.ne;
}

double coolsfr::convert_u_to_temp(double u, double rho, double *ne_guess, gas_state *gs, do_cool_data *DoCool)
{
  // below the table the gas is neutral at 10 K; a zero energy must not
  // reach the logarithm
  if(!(u >= gs->ethmin))
    u = gs->ethmin;

  double u_input = u, rho_input = rho, ne_input = *ne_guess;
  double mu   = mean_molecular_weight(*ne_guess);
  double temp = GAMMA_M1 * gs->mhboltz * u * mu;
  double max  = 0;
  int iter    = 0;
  double temp_old;
  do
    {
      double ne_old = *ne_guess;
      find_abundances_and_rates(std::log10(temp), rho, ne_guess, gs, DoCool);
      temp_old = temp;

      double temp_new = GAMMA_M1 * gs->mhboltz * u * mean_molecular_weight(*ne_guess);
      max = std::fmax(max, temp_new / (1 + gs->yhelium + *ne_guess) * std::fabs((*ne_guess - ne_old) / (temp_new - temp_old + 1.0)));
      temp = temp_old + (temp_new - temp_old) / (1 + max);
      iter++;
      if(iter > MAXITER - 10)
        printf("-> temp= %g ne=%g\n", temp, *ne_guess);
    }
  while(std::fabs(temp - temp_old) > 1.0e-3 * temp && iter < MAXITER);

  if(iter >= MAXITER)
    {
      printf("failed to converge in convert_u_to_temp()\n");
      printf("u_input= %g\nrho_input=%g\n ne_input=%g\n", u_input, rho_input, ne_input);
      printf("DoCool->u_old_input=%g\nDoCool->rho_input= %g\nDoCool->dt_input= %g\nDoCool->ne_guess_input= %g\n", DoCool->u_old_input,
             DoCool->rho_input, DoCool->dt_input, DoCool->ne_guess_input);
      FATAL_ERROR("convergence failure");
    }

  return temp;
}

double coolsfr::rate_and_energy_at(double logT, double rho, double *nelec, gas_state *gs, do_cool_data *DoCool, double *u, double *heat)
{
  if(logT <= Tmin)
    logT = Tmin + 0.5 * deltaT;

  gs->nHcgs = gs->XH * rho / PROTON_MASS;
  if(!(gs->nHcgs > 0))
    {
      // no gas, no cooling
      *u = energy_of_temperature(std::exp(LN10 * logT), *nelec);
      if(heat)
        *heat = 0;
      return 0;
    }

  double redshift = All.ComovingIntegrationOn ? 1 / All.Time - 1 : 0;
  double T        = std::exp(LN10 * logT);
  double Lambda, Heat = 0;
  if(logT < Tmax)
    {
      find_abundances_and_rates(logT, rho, nelec, gs, DoCool);
      abundances a{gs->nH0, gs->nHp, gs->nHe0, gs->nHep, gs->nHepp, *nelec};
      rate_table r{gs->bH0, gs->bHep, gs->bff, gs->aHp, gs->aHep, gs->ad, gs->aHepp, gs->geH0, gs->geHe0, gs->geHep};
      Lambda = radiative_cooling(r, a, T);
      if(pc.J_UV != 0)
        Heat = (gs->nH0 * pc.epsH0 + gs->nHe0 * pc.epsHe0 + gs->nHep * pc.epsHep) / gs->nHcgs;
    }
  else
    {
      gs->nHp   = 1;
      gs->nHepp = gs->yhelium;
      gs->nHep  = 0;
      gs->nH0 = gs->nHe0 = 0;
      gs->ne             = gs->nHp + 2 * gs->nHepp;
      *nelec             = gs->ne;
      Lambda             = free_free_hot(T, *nelec);
    }
  if(All.ComovingIntegrationOn)
    Lambda += compton_exchange(*nelec, T, redshift, gs->nHcgs);

  *u = energy_of_temperature(T, *nelec);
  if(heat)
    *heat = Heat;
  return Heat - Lambda;
}

double coolsfr::CoolingRate(double logT, double rho, double *nelec, gas_state *gs, do_cool_data *DoCool)
{
  double u;
  return rate_and_energy_at(logT, rho, nelec, gs, DoCool, &u);
}

double coolsfr::CoolingRateFromU(double u, double rho, double *ne_guess, gas_state *gs, do_cool_data *DoCool)
{
  double temp = convert_u_to_temp(u, rho, ne_guess, gs, DoCool);
  return CoolingRate(std::log10(temp), rho, ne_guess, gs, DoCool);
}

double coolsfr::DoCooling(double u_old, double rho, double dt, double *ne_guess, gas_state *gs, do_cool_data *DoCool)
{
  *DoCool = do_cool_data{u_old, rho, dt, *ne_guess};
  if(!std::isfinite(u_old))
    FATAL_ERROR("invalid input: u_old=%g\n", u_old);
  if(u_old < 0 || rho < 0)
    FATAL_ERROR("invalid input: u_old=%g  rho=%g  dt=%g  All.MinEgySpec=%g\n", u_old, rho, dt, All.MinEgySpec);
  LastCoolingProbes = 0;
  if(rho == 0 || dt == 0)
    return u_old;

  cooling_lane l;
  l.rho_cgs    = rho * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam;
  double nHcgs = gs->XH * l.rho_cgs / PROTON_MASS;
  l.uold       = std::fmax(u_old * All.UnitPressure_in_cgs / All.UnitDensity_in_cgs, gs->ethmin);
  l.c          = nHcgs * nHcgs / l.rho_cgs * dt * All.UnitTime_in_s / All.HubbleParam;
  l.ne         = *ne_guess;
  l.nprobe     = 0;
  l.root.start(std::log10(GAMMA_M1 * gs->mhboltz * l.uold * mean_molecular_weight(*ne_guess)), Tmin, DOCOOL_TOL, MAXITER);
  while(!l.root.done)
    probe_cooling(l, gs, DoCool);

  if(l.root.capped)
    FATAL_ERROR(
        "failed to converge in DoCooling(): DoCool->u_old_input=%g\nDoCool->rho_input= %g\nDoCool->dt_input= %g\nDoCool->ne_guess_input= "
        "%g\n",
        DoCool->u_old_input, DoCool->rho_input, DoCool->dt_input, DoCool->ne_guess_input);

  LastCoolingProbes = l.root.evals;
  *ne_guess         = l.ne;
  return l.root.u_root * All.UnitDensity_in_cgs / All.UnitPressure_in_cgs;
}

// u + c * cooling = u_old + c * heating, with the residual (lhs - rhs) / (lhs
// + rhs): bounded and smooth where the rates change by orders of magnitude.
// The electron abundance of a probe, and of a root found beyond the last
// probe, is extrapolated from the last two probes.
void coolsfr::probe_cooling(cooling_lane &l, gas_state *gs, do_cool_data *DoCool)
{
  auto extrapolated_ne = [&](double s) {
    if(l.nprobe < 2 || l.s1 == l.s2)
      return l.ne;
    return std::fmin(std::fmax(l.ne1 + (s - l.s1) * (l.ne1 - l.ne2) / (l.s1 - l.s2), 0.0), 1 + 2 * gs->yhelium);
  };

  double s = l.root.s;
  l.ne     = extrapolated_ne(s);
  double heat, u;
  double net = rate_and_energy_at(s, l.rho_cgs, &l.ne, gs, DoCool, &u, &heat);
  l.s2 = l.s1, l.ne2 = l.ne1, l.s1 = s, l.ne1 = l.ne;
  l.nprobe++;
  double lhs = u + l.c * (heat - net), rhs = l.uold + l.c * heat;
  l.root.advance((lhs - rhs) / (lhs + rhs), u, l.uold + l.c * net);

  if(l.root.done && l.root.extrapolated)
    {
      l.ne          = extrapolated_ne(l.root.s_root);
      l.root.u_root = energy_of_temperature(std::exp(LN10 * l.root.s_root), l.ne);
    }
}

double coolsfr::GetCoolingTime(double u_old, double rho, double *ne_guess, gas_state *gs, do_cool_data *DoCool)
{
  DoCool->u_old_input    = u_old;
  DoCool->rho_input      = rho;
  DoCool->ne_guess_input = *ne_guess;

  if(!(rho > 0))
    return 0;

  double rho_cgs  = rho * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam;
  double nHcgs    = gs->XH * rho_cgs / PROTON_MASS;
  double uold     = std::fmax(u_old * All.UnitPressure_in_cgs / All.UnitDensity_in_cgs, gs->ethmin);
  double ratefact = nHcgs * nHcgs / rho_cgs;

  double LambdaNet = CoolingRateFromU(uold, rho_cgs, ne_guess, gs, DoCool);
  if(LambdaNet >= 0)
    return 0;

  return uold / (-ratefact * LambdaNet) * All.HubbleParam / All.UnitTime_in_s;
}

void coolsfr::cool_sph_particle(simparticles *Sp, int i, gas_state *gs, do_cool_data *DoCool)
{
  particle_data &P      = Sp->P[i];
  sph_particle_data &SP = Sp->SphP[i];

  double dt    = (P.TimeBinHydro ? (static_cast<integertime>(1) << P.TimeBinHydro) : 0) * All.Timebase_interval;
  double dtime = All.cf_atime * dt / All.cf_atime_hubble_a;
  double rho   = SP.Density * All.cf_a3inv;

  double u    = SP.Entropy * std::pow(rho, GAMMA_M1) / GAMMA_M1;
  double ne   = SP.Ne;
  double unew = DoCooling(std::fmax(All.MinEgySpec, u), rho, dtime, &ne, gs, DoCool);
  SP.Ne       = ne;

  if(unew < 0)
    FATAL_ERROR("invalid temperature: i=%d unew=%g\n", i, unew);

  double energy = unew < All.MinEgySpec ? All.MinEgySpec : unew;
  if(rho > 0)
    SP.Entropy = SP.EntropyPred = GAMMA_M1 * energy / std::pow(rho, GAMMA_M1);
  SP.set_thermodynamic_variables();
}
