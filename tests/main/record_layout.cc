// Prints where the fields that the tests read from restart files lie in the
// particle and gas records of this build, as "name offset" lines.
#include <cstdio>

#include "data/particle_data.h"
#include "data/sph_particle_data.h"

namespace
{
template <class R, class F>
void print(const char *name, const R &r, const F &field)
{
  printf("%s %td\n", name, reinterpret_cast<const char *>(&field) - reinterpret_cast<const char *>(&r));
}
}  // namespace

int main()
{
  static particle_data p;
  static sph_particle_data s;
  printf("particle_data %zu\n", sizeof(particle_data));
  printf("sph_particle_data %zu\n", sizeof(sph_particle_data));
  print("ID", p, p.ID);
  print("Vel", p, p.Vel);
  print("GravAccel", p, p.GravAccel);
  print("TimeBinGrav", p, p.TimeBinGrav);
  print("TimeBinHydro", p, p.TimeBinHydro);
  print("Hsml", s, s.Hsml);
  print("Density", s, s.Density);
  print("Pressure", s, s.Pressure);
  print("DivVel", s, s.DivVel);
  print("HydroAccel", s, s.HydroAccel);
  print("DtEntropy", s, s.DtEntropy);
  print("MaxSignalVel", s, s.MaxSignalVel);
  print("CurrentMaxTiStep", s, s.CurrentMaxTiStep);
  return 0;
}
