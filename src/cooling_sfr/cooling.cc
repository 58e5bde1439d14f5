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
#include "io/plain_files.h"

using namespace coolphys;

namespace
{
constexpr int MAXITER = 10000;
// Convergence of the electron abundance: tight enough that the implicit
// update sees a smooth function of temperature.
constexpr double NE_TOL_ABS = 1.0e-9;
constexpr double NE_TOL_REL = 1.0e-8;
// In the implicit update: the relative Newton correction of the electron
// abundance below which it is applied to first order instead of iterated;
// what is left is of order its square.
constexpr double NE_LINEAR = 1.0e-4;
// Steps in log T towards the root before it is bracketed are at most this
// long, so that the first sign change from u_old is found unless a pair of
// roots lies closer together; such pairs are looked for after steps longer
// than DIP_MIN_STEP where the cubic through the ends comes within DIP_MARGIN
// of the smaller end value to the other side.
constexpr double MAX_STEP     = 0.5;
constexpr double DIP_MIN_STEP = 0.01;
constexpr double DIP_MARGIN   = 0.5;
// bound on the relative jump of the slope of the residual at a row of the
// table (about 1% where a Boltzmann factor dominates, a few % at ionisation
// fronts)
constexpr double KINK = 0.1;
// relative accuracy of the implicit energy update
constexpr double DOCOOL_TOL = 1.0e-6;
constexpr double LN10       = 2.302585092994046;
// an electron abundance extrapolated between probes, kept physical
inline double clamp_ne(double ne) { return ne < 0 ? 0 : ne > 1 + 2 * YHELIUM ? 1 + 2 * YHELIUM : ne; }
// the interval of the rate table that holds log T = s (the top one for
// all above, where the rates have no kinks but a jump at the top)
inline int table_row(double s) { return s < TMAX ? static_cast<int>((s - TMIN) * (NCOOLTAB / (TMAX - TMIN))) : NCOOLTAB; }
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
  GasState.XH = HYDROGEN_MASSFRAC;

  RateT   = static_cast<rate_table *>(mymalloc("RateT", (NCOOLTAB + 1) * sizeof(rate_table)));
  UpdateT = static_cast<update_row *>(mymalloc("UpdateT", (NCOOLTAB + 1) * sizeof(update_row)));
  MakeRateTable();

  ReadIonizeParams(All.TreecoolFile);
}

void coolsfr::MakeRateTable()
{
  GasState.yhelium = YHELIUM;
  GasState.mhboltz = MHBOLTZ;
  deltaT           = (Tmax - Tmin) / NCOOLTAB;
  GasState.ethmin  = minimum_energy();

  for(int i = 0; i <= NCOOLTAB; i++)
    RateT[i] = rate_coefficients(std::pow(10.0, Tmin + deltaT * i));
  if(UpdateT)
    for(int i = 0; i <= NCOOLTAB; i++)
      UpdateT[i] = make_update_row(RateT[i], std::pow(10.0, Tmin + deltaT * i));
}

// The table is read in one piece and parsed from memory, so that what is
// counted is what is parsed. Every line must hold seven non-negative finite
// numbers; blank lines are allowed, anything else names its line.
void coolsfr::ReadIonizeParams(const char *fname)
{
  bool not_regular;
  FILE *fd = open_input_file(fname, &not_regular);
  if(!fd && not_regular)
    FATAL_ERROR("the ionization table `%s' (TreecoolFile) is not a regular file\n", fname);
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
          // a rate read as 0 would end the table at this row
          if(v[k] == 0 && d != 0)
            FATAL_ERROR("ionization table `%s', line %d: value %d (%g) is not zero but below the smallest single-precision number\n",
                        fname, line + 1, k + 1, d);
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

coolsfr::cooling_context coolsfr::cooling_context_at(double redshift) const
{
  cooling_context ctx;
  ctx.UnitDensity_in_cgs  = All.UnitDensity_in_cgs;
  ctx.UnitPressure_in_cgs = All.UnitPressure_in_cgs;
  ctx.UnitTime_in_s       = All.UnitTime_in_s;
  ctx.HubbleParam         = All.HubbleParam;
  ctx.MinEgySpec          = All.MinEgySpec;
  ctx.compton             = All.ComovingIntegrationOn;
  ctx.redshift            = redshift;
  ctx.pc                  = All.ComovingIntegrationOn ? IonizeParams(redshift) : photo_current{};
  return ctx;
}

coolsfr::photo_current coolsfr::IonizeParams(double redshift) const
{
  if(!PhotoTUVB || NheattabUVB < 1)
    FATAL_ERROR("the ionising background at z=%g is asked for before its table is read\n", redshift);
  int ilow, ihigh;
  double dlow = 0, dhi = 1;
  if(NheattabUVB == 1)
    ilow = ihigh = 0; // a constant background
  else
    {
      double logz = std::log10(redshift + 1.0);
      int last    = NheattabUVB - 1;
      if(logz > PhotoTUVB[last].variable)
        return photo_current{}; // before the background switched on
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
  photo_current pc;
  pc.J_UV   = 1;
  pc.gJH0   = interpolate_background(lo.gH0, hi.gH0, dlow, dhi);
  pc.gJHe0  = interpolate_background(lo.gHe, hi.gHe, dlow, dhi);
  pc.gJHep  = interpolate_background(lo.gHep, hi.gHep, dlow, dhi);
  pc.epsH0  = interpolate_background(lo.eH0, hi.eH0, dlow, dhi);
  pc.epsHe0 = interpolate_background(lo.eHe, hi.eHe, dlow, dhi);
  pc.epsHep = interpolate_background(lo.eHep, hi.eHep, dlow, dhi);
  return pc;
}

void coolsfr::find_abundances_and_rates(double logT, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs,
                                        do_cool_data *DoCool)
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
  gs->nHcgs = gs->XH * rho / PROTONMASS;

  // Photo-ionisation per free electron couples the ionisation balance to
  // the electron abundance; the charge balance h(ne) = ne(ionisation at ne) -
  // ne falls monotonically, so a secant iteration kept inside a bracket
  // finds its root. Without a background one pass is exact.
  const photo_current &pc = ctx.pc;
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

double coolsfr::convert_u_to_temp(double u, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool)
{
  // gas without energy is neutral at 0 K; the logarithm must not see it
  if(u <= 0)
    {
      *ne_guess = 0;
      return 0;
    }

  double u_input = u, rho_input = rho, ne_input = *ne_guess;
  double mu   = mean_molecular_weight(*ne_guess);
  double temp = GAMMA_MINUS1 * gs->mhboltz * u * mu;
  double max  = 0;
  int iter    = 0;
  double temp_old;
  do
    {
      double ne_old = *ne_guess;
      find_abundances_and_rates(std::log10(temp), rho, ne_guess, ctx, gs, DoCool);
      temp_old = temp;

      double temp_new = GAMMA_MINUS1 * gs->mhboltz * u * mean_molecular_weight(*ne_guess);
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

double coolsfr::rate_and_energy_at(double logT, double rho, double *nelec, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool,
                                   double *u, double *heat)
{
  if(logT <= Tmin)
    logT = Tmin + 0.5 * deltaT;

  gs->nHcgs = gs->XH * rho / PROTONMASS;
  if(!(gs->nHcgs > 0))
    {
      // no gas, no cooling
      *u = energy_of_temperature(std::exp(LN10 * logT), *nelec);
      if(heat)
        *heat = 0;
      return 0;
    }

  const photo_current &pc = ctx.pc;
  double T                = std::exp(LN10 * logT);
  double Lambda, Heat = 0;
  if(logT < Tmax)
    {
      find_abundances_and_rates(logT, rho, nelec, ctx, gs, DoCool);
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
  if(ctx.compton)
    Lambda += compton_exchange(*nelec, T, ctx.redshift, gs->nHcgs);

  *u = energy_of_temperature(T, *nelec);
  if(heat)
    *heat = Heat;
  return Heat - Lambda;
}

double coolsfr::CoolingRate(double logT, double rho, double *nelec, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool)
{
  double u;
  return rate_and_energy_at(logT, rho, nelec, ctx, gs, DoCool, &u);
}

double coolsfr::CoolingRateFromU(double u, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool)
{
  double temp = convert_u_to_temp(u, rho, ne_guess, ctx, gs, DoCool);
  return CoolingRate(std::log10(temp), rho, ne_guess, ctx, gs, DoCool);
}

// Constants of one implicit update, cgs.
struct coolsfr::implicit_step
{
  double uold, c;       // u_old, and nH^2 / rho * dt
  double nHcgs;
  bool photo;
  double ph[3];         // photo-ionisation rates of H0, He0, He+ / nH
  double eps[3];        // photo-heating rates of H0, He0, He+ / nH
  double compton, tcmb; // Compton coefficient / nH (0 outside comoving runs), radiation temperature
};

// The implicit update at one temperature: u + c * cooling = u_old + c *
// heating, as psi = ln(lhs / rhs), which is close to linear in log T where
// one process dominates and the rates follow power laws or Boltzmann factors.
struct coolsfr::implicit_probe
{
  double psi, dpsi;  // residual and its derivative along s = log10 T
  double net;        // heating minus cooling / nH^2
  double curv;       // bound on |psi''| / |psi'| within the table interval
  double T, u, dlnu; // temperature, energy and d ln u / ds
  double ne, dne;    // electron abundance and d ne / ds
  bool idle;         // neither heated nor cooled
};

double coolsfr::DoCooling(double u_old, double rho, double dt, double *ne_guess, const cooling_context &ctx, gas_state *gs,
                          do_cool_data *DoCool)
{
  *DoCool = do_cool_data{u_old, rho, dt, *ne_guess};
  if(!std::isfinite(u_old))
    FATAL_ERROR("invalid input: u_old=%g\n", u_old);
  if(u_old < 0 || rho < 0)
    FATAL_ERROR("invalid input: u_old=%g  rho=%g  dt=%g  All.MinEgySpec=%g\n", u_old, rho, dt, ctx.MinEgySpec);
  LastCoolingProbes = 0;
  if(rho == 0)
    return u_old;

  // divisions are kept off the path to the first probe
  implicit_step st;
  const photo_current &pc = ctx.pc;
  double to_cgs  = ctx.UnitPressure_in_cgs / ctx.UnitDensity_in_cgs;
  double rho_cgs = rho * ctx.UnitDensity_in_cgs * ctx.HubbleParam * ctx.HubbleParam;
  double nH_rho  = gs->XH * (1 / PROTONMASS);
  st.nHcgs       = nH_rho * rho_cgs;
  st.uold        = u_old * to_cgs;
  st.c = nH_rho * st.nHcgs * dt * (ctx.UnitTime_in_s / ctx.HubbleParam);
  st.photo       = pc.J_UV != 0;
  double inH     = 1 / st.nHcgs;
  st.ph[0] = pc.gJH0 * inH, st.ph[1] = pc.gJHe0 * inH, st.ph[2] = pc.gJHep * inH;
  st.eps[0] = st.photo ? pc.epsH0 * inH : 0, st.eps[1] = st.photo ? pc.epsHe0 * inH : 0, st.eps[2] = st.photo ? pc.epsHep * inH : 0;
  st.compton = st.tcmb = 0;
  if(ctx.compton)
    {
      double zp1 = 1 + ctx.redshift;
      st.compton = 5.65e-36 * zp1 * zp1 * zp1 * zp1 * inH;
      st.tcmb    = 2.73 * zp1;
    }

  // Newton steps in s = log10 T with the slopes of the table, kept inside
  // the bracket once the residual has changed sign. Before that, steps
  // towards the root are limited, so that the first sign change on the way
  // from u_old is the one found.
  const double sfloor = TMIN + 0.5 * (TMAX - TMIN) / NCOOLTAB; // the rates below are those here
  double s = std::log10(GAMMA_MINUS1 * gs->mhboltz * (1 + 4 * YHELIUM) * st.uold / (1 + YHELIUM + *ne_guess));
  implicit_probe p;
  int nprobe = 1;
  // Below the floor of the table the rates do not change with the energy, so
  // there the implicit update is the explicit one; with no net rate (neutral
  // gas without a background) u_old comes back as it was.
  auto below_table = [&](const implicit_probe &f) {
    LastCoolingProbes = nprobe;
    *ne_guess         = f.ne;
    double du         = st.c * f.net;
    if(du == 0)
      return u_old;
    double u = (st.uold + du) / to_cgs;
    return u > 0 ? u : 0.0;
  };
  if(!(s > sfloor))
    {
      s = sfloor;
      probe_implicit(st, s, *ne_guess, &p, DoCool);
      if(st.uold + st.c * p.net <= p.u)
        return below_table(p);
    }
  else
    probe_implicit(st, s, *ne_guess, &p, DoCool);

  const bool cooling = p.psi > 0;
  const double dir   = cooling ? -1 : 1;
  double sa = s, sb = s; // the last probes on the side of u_old and beyond the root
  bool bracketed     = false;
  double last_newton = 0; // length of the Newton step that led to this probe
  double delta       = 0; // from the last probe to the root
  implicit_probe prev{};
  double s_prev  = s;
  bool have_prev = false;
  auto probe_at  = [&](double snew, implicit_probe *q) {
    if(nprobe >= MAXITER)
      FATAL_ERROR(
          "failed to converge in DoCooling(): DoCool->u_old_input=%g\nDoCool->rho_input= %g\nDoCool->dt_input= %g\n"
          "DoCool->ne_guess_input= %g\n",
          DoCool->u_old_input, DoCool->rho_input, DoCool->dt_input, DoCool->ne_guess_input);
    double ne_next = clamp_ne(p.ne + p.dne * (snew - s));
    probe_implicit(st, snew, ne_next, q, DoCool);
    nprobe++;
  };
  while(p.psi != 0)
    {
      bool start_side = (p.psi > 0) == cooling;
      if(!bracketed && start_side && have_prev && std::fabs(s - s_prev) > DIP_MIN_STEP)
        {
          // A step that stays on the side of u_old may have passed over a
          // pair of roots: if the cubic through both probes and their slopes
          // dips to the other side, or close to it, look there.
          double h = s - s_prev, worst = 0, tw = 0, sig = cooling ? 1 : -1;
          for(double t : {0.2, 0.4, 0.6, 0.8})
            {
              double t2 = t * t, t3 = t2 * t;
              double y = (2 * t3 - 3 * t2 + 1) * prev.psi + (t3 - 2 * t2 + t) * h * prev.dpsi + (3 * t2 - 2 * t3) * p.psi +
                         (t3 - t2) * h * p.dpsi;
              double m = sig * y - DIP_MARGIN * std::fmin(sig * prev.psi, sig * p.psi);
              if(m < worst)
                worst = m, tw = t;
            }
          if(worst < 0)
            {
              implicit_probe pm;
              double sm = s_prev + tw * h;
              probe_at(sm, &pm);
              if((pm.psi > 0) != cooling || pm.psi == 0)
                {
                  sa = s_prev, s = sm, p = pm;
                  if(p.psi == 0)
                    break;
                  last_newton = 0;
                }
            }
        }
      start_side = (p.psi > 0) == cooling;
      if(start_side)
        sa = s;
      else
        sb = s, bracketed = true;

      double newton = -p.psi / p.dpsi;
      bool take_newton;
      if(bracketed)
        take_newton = (s + newton - sa) * (s + newton - sb) < 0;
      else
        take_newton = newton * dir > 0 && std::fabs(newton) <= MAX_STEP;

      // The error after a Newton step is about C * step^2, with C bounded by
      // the probe, or seen in the step before; a kink of the table between
      // here and the root may add a small fraction of the step.
      {
        double an   = std::fabs(newton);
        double kink = table_row(s) == table_row(s + newton) ? 0 : KINK;
        double curv = p.curv;
        if(last_newton > 0 && an > curv * last_newton * last_newton)
          curv = an / (last_newton * last_newton);
        double err = (curv * an + kink) * an * p.dlnu;
        bool inside = !bracketed || (s + newton - sa) * (s + newton - sb) <= 0 || an * p.dlnu <= 1e-3 * DOCOOL_TOL;
        if(err <= 0.25 * DOCOOL_TOL && inside)
          {
            delta = newton;
            break;
          }
      }
      if(bracketed && std::fabs(sb - sa) * p.dlnu <= DOCOOL_TOL)
        {
          delta = 0.5 * (sa + sb) - s;
          break;
        }

      double next;
      if(take_newton)
        next = s + newton, last_newton = std::fabs(newton);
      else if(bracketed)
        next = 0.5 * (sa + sb), last_newton = 0;
      else
        next = s + dir * MAX_STEP, last_newton = 0;
      if(next < sfloor)
        {
          if(s <= sfloor)
            return below_table(p); // no root above the floor
          next = sfloor, last_newton = 0;
        }
      prev = p, s_prev = s, have_prev = true;
      implicit_probe q;
      probe_at(next, &q);
      p = q, s = next;
    }

  // the root lies delta from the last probe: its temperature and abundance
  double x = LN10 * delta;
  double growth =
      std::fabs(x) < 1e-2 ? 1 + x * (1 + x * (0.5 + x * (1.0 / 6 + x * (1.0 / 24 + x * (1.0 / 120 + x / 720))))) : std::exp(x);
  double ne_root = clamp_ne(p.ne + p.dne * delta);
  double u_root  = (1 / (GAMMA_MINUS1 * MHBOLTZ * (1 + 4 * YHELIUM))) * p.T * growth * (1 + YHELIUM + ne_root);

  LastCoolingProbes = nprobe;
  *ne_guess         = ne_root;
  if(p.idle || dt == 0)
    return u_old; // u_old is the root itself; a zero step only sets the abundance
  return u_root / to_cgs;
}

void coolsfr::probe_implicit(const implicit_step &st, double s, double ne, implicit_probe *p, do_cool_data *DoCool)
{
  // In the table, derivatives are taken along the table coordinate (rows)
  // and scaled to log T at the end.
  using d1 = jet<1>;
  using d2 = jet<2>;
  abundances_of<d1> a;
  d1 Tj, Lambda;
  double per_s;
  const double dT = (TMAX - TMIN) / NCOOLTAB;
  if(s < TMAX)
    {
      double t = (s - TMIN) * (NCOOLTAB / (TMAX - TMIN));
      int j    = static_cast<int>(t);
      if(j < 0)
        j = 0;
      if(j > NCOOLTAB - 1)
        j = NCOOLTAB - 1;
      double f             = t - j;
      const update_row &rw = UpdateT[j], &up = UpdateT[j + 1];
      auto at              = [&](int k) {
        double d = up.v[k] - rw.v[k];
        return d1{rw.v[k] + f * d, {d}};
      };
      d1 recH = at(update_row::RecH), ionH = at(update_row::IonH), recHe = at(update_row::RecHe), ionHe0 = at(update_row::IonHe0),
         ionHep = at(update_row::IonHep);

      // 10^(f deltaT) < 1.022: the series is exact to rounding
      double x = f * (dT * LN10);
      double T = rw.T * (1 + x * (1 + x * (0.5 + x * (1.0 / 6 + x * (1.0 / 24 + x * (1.0 / 120 + x * (1.0 / 720)))))));
      Tj       = d1{T, {T * (LN10 * dT)}};
      per_s    = NCOOLTAB / (TMAX - TMIN);

      if(!st.photo)
        a = ionisation_balance_combined(recH, ionH, recHe, ionHe0, ionHep);
      else
        {
          // The charge balance, with the slope of the ionisation along ne as
          // well: Newton steps kept in the bracket, and once converged the
          // derivative of the equilibrium along the table.
          auto two = [](const d1 &y) { return d2{y.v, {y.d[0], 0}}; };
          d2 recH2 = two(recH), recHe2 = two(recHe);
          if(ne == 0)
            ne = 1;
          double lo_ne = 0, hi_ne = 1 + 2 * YHELIUM;
          abundances_of<d2> a2;
          for(int niter = 1;; niter++)
            {
              d2 ion[3] = {two(ionH), two(ionHe0), two(ionHep)};
              if(ne * st.nHcgs > 1.0e-25)
                {
                  double ine = 1 / ne;
                  for(int k = 0; k < 3; k++)
                    {
                      ion[k].v += st.ph[k] * ine;
                      ion[k].d[1] = -st.ph[k] * ine * ine;
                    }
                }
              a2       = ionisation_balance_combined(recH2, ion[0], recHe2, ion[1], ion[2]);
              double h = a2.ne.v - ne;
              // the Newton correction; once it is small, the abundances
              // at the corrected ne follow to first order, within 1e-8
              double step = h / (1 - a2.ne.d[1]);
              if(std::fabs(step) <= NE_LINEAR * ne)
                {
                  auto shift = [step](d2 &y) { y.v += y.d[1] * step; };
                  shift(a2.nH0), shift(a2.nHp), shift(a2.nHe0), shift(a2.nHep), shift(a2.nHepp);
                  a2.ne.v = ne + step;
                  break;
                }
              if(h > 0)
                lo_ne = ne;
              else
                hi_ne = ne;
              double next = ne + step;
              if(!(next > lo_ne && next < hi_ne))
                next = 0.5 * (lo_ne + hi_ne);
              ne = next;
              if(niter >= MAXITER)
                FATAL_ERROR(
                    "no convergence reached in find_abundances_and_rates(): logT_input= %g  rho_input= %g  ne_input= %g "
                    "DoCool->u_old_input=%g\nDoCool->rho_input= %g\nDoCool->dt_input= %g\nDoCool->ne_guess_input= %g\n",
                    s, st.nHcgs * PROTONMASS / HYDROGEN_MASSFRAC, ne, DoCool->u_old_input, DoCool->rho_input, DoCool->dt_input,
                    DoCool->ne_guess_input);
            }
          double dne = a2.ne.d[0] / (1 - a2.ne.d[1]);
          auto along = [dne](const d2 &y) { return d1{y.v, {y.d[0] + y.d[1] * dne}}; };
          a = abundances_of<d1>{along(a2.nH0), along(a2.nHp), along(a2.nHe0), along(a2.nHep), along(a2.nHepp), d1{a2.ne.v, {dne}}};
        }

      d1 sum = a.nH0 * at(update_row::CoolH0) + a.nHe0 * (3.94e-11 * ionHe0) +
               a.nHep * (at(update_row::CoolHep) + Tj * at(update_row::RecCoolHep)) + (1.036e-16 * Tj) * recH * (a.nHp + 4 * a.nHepp) +
               at(update_row::FreeFree) * (a.nHp + a.nHep + 4 * a.nHepp);
      Lambda = a.ne * sum;
    }
  else
    {
      abundances f = fully_ionised();
      a            = abundances_of<d1>{{f.nH0, {0}}, {f.nHp, {0}}, {f.nHe0, {0}}, {f.nHep, {0}}, {f.nHepp, {0}}, {f.ne, {0}}};
      double T     = std::exp(LN10 * s);
      double q     = std::exp(-(5.5 - s) * (5.5 - s) / 3);
      double g     = 1.1 + 0.34 * q;
      double L     = 1.42e-27 * std::sqrt(T) * g * (1 + 4 * YHELIUM) * f.ne;
      Tj           = d1{T, {LN10 * T}};
      Lambda       = d1{L, {L * (0.5 * LN10 + 0.34 * q * 2 * (5.5 - s) / 3 / g)}};
      per_s        = 1;
    }

  d1 heat = st.eps[0] * a.nH0 + st.eps[1] * a.nHe0 + st.eps[2] * a.nHep;
  if(st.compton != 0)
    {
      // exchange with the radiation cools or heats, whichever side it is on
      d1 x = st.compton * a.ne * (Tj + (-st.tcmb));
      if(x.v > 0)
        Lambda = Lambda + x;
      else
        heat = heat - x;
    }
  d1 u   = (1.0 / (GAMMA_MINUS1 * MHBOLTZ * (1 + 4 * YHELIUM))) * Tj * (1 + YHELIUM + a.ne);
  d1 lhs = u + st.c * Lambda, rhs = st.uold + st.c * heat;

  double ilhs = 1 / lhs.v, irhs = 1 / rhs.v;
  double q    = (lhs.v - rhs.v) * irhs;
  p->psi = std::fabs(q) < 0.05 ? q * (1 - q * (0.5 - q * (1.0 / 3 - q * (0.25 - q * (0.2 - q * (1.0 / 6 - q * (1.0 / 7 - q * 0.125)))))))
                                : std::log(lhs.v * irhs);
  double gl = lhs.d[0] * ilhs * per_s, gr = rhs.d[0] * irhs * per_s;
  p->dpsi     = gl - gr;
  // The log of a linear interpolant curves as its slope squared, and peaks
  // of the cooling curve are no narrower than a few tenths of a decade.
  p->curv = (2 * (std::fabs(gl) + std::fabs(gr)) * (std::fabs(gl) + std::fabs(gr)) + 30) / std::fabs(p->dpsi);
  p->T        = Tj.v;
  p->u        = u.v;
  p->idle     = Lambda.v == 0 && heat.v == 0;
  p->net      = heat.v - Lambda.v;
  p->ne       = a.ne.v;
  p->dne      = a.ne.d[0] * per_s;
  p->dlnu     = LN10 + p->dne / (1 + YHELIUM + p->ne);
}

double coolsfr::GetCoolingTime(double u_old, double rho, double *ne_guess, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool)
{
  DoCool->u_old_input    = u_old;
  DoCool->rho_input      = rho;
  DoCool->ne_guess_input = *ne_guess;

  if(!(rho > 0))
    return 0;

  double rho_cgs  = rho * ctx.UnitDensity_in_cgs * ctx.HubbleParam * ctx.HubbleParam;
  double nHcgs    = gs->XH * rho_cgs / PROTONMASS;
  double uold     = u_old * ctx.UnitPressure_in_cgs / ctx.UnitDensity_in_cgs;
  double ratefact = nHcgs * nHcgs / rho_cgs;

  double LambdaNet = CoolingRateFromU(uold, rho_cgs, ne_guess, ctx, gs, DoCool);
  if(LambdaNet >= 0)
    return 0;

  return uold / (-ratefact * LambdaNet) * ctx.HubbleParam / ctx.UnitTime_in_s;
}

void coolsfr::cool_sph_particle(simparticles *Sp, int i, const cooling_context &ctx, gas_state *gs, do_cool_data *DoCool)
{
  particle_data &P      = Sp->P[i];
  sph_particle_data &SP = Sp->SphP[i];

  double dt    = (P.TimeBinHydro ? (static_cast<integertime>(1) << P.TimeBinHydro) : 0) * All.Timebase_interval;
  double dtime = All.cf_atime * dt / All.cf_atime_hubble_a;
  double rho   = SP.Density * All.cf_a3inv;

  double u    = utherm_from_entropy(SP.Entropy, rho);
  double ne   = SP.Ne;
  double unew = DoCooling(std::fmax(All.MinEgySpec, u), rho, dtime, &ne, ctx, gs, DoCool);
  SP.Ne       = ne;

  if(unew < 0)
    FATAL_ERROR("invalid temperature: i=%d unew=%g\n", i, unew);

  double energy = unew < All.MinEgySpec ? All.MinEgySpec : unew;
  if(rho > 0)
    SP.Entropy = SP.EntropyPred = entropy_from_utherm(energy, rho);
  SP.set_thermodynamic_variables();
}
