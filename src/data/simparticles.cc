/*
 * Creates, grows and frees one task's particle array P and gas array SphP as movable allocator
 * blocks, together with the gravity and hydro time-bin data, and drops deleted particles from the
 * active lists. Clearing starts at the allocator's fresh offset so that pages no block has reached
 * yet are not written.
 */
#include "data/simparticles.h"

#include <algorithm>
#include <cstring>

#include "data/mymalloc.h"

void simparticles::allocate_memory()
{
  P    = static_cast<particle_data *>(mymalloc_movable_clear(&P, "P", MaxPart * sizeof(particle_data)));
  SphP = static_cast<sph_particle_data *>(mymalloc_movable_clear(&SphP, "SphP", MaxPartSph * sizeof(sph_particle_data)));

  TimeBinsHydro.timebins_allocate();
  TimeBinsGravity.timebins_allocate();
}

void simparticles::allocate_memory_cleared_from(int npart, int ngas)
{
  // Clamping keeps the cleared ranges from being negative or larger than the arrays; npart = -5
  // becomes 0, so all of P is cleared.
  npart = std::clamp(npart, 0, MaxPart);
  ngas  = std::clamp(ngas, 0, MaxPartSph);
  // The records a run does not use yet stay untouched pages where the region
  // is still fresh.
  size_t fresh = Mem.fresh_offset();
  // The fresh offset must be read before these allocations, or the pages they reach for the first
  // time would not count as untouched.
  P     = static_cast<particle_data *>(mymalloc_movable(&P, "P", MaxPart * sizeof(particle_data)));
  SphP  = static_cast<sph_particle_data *>(mymalloc_movable(&SphP, "SphP", MaxPartSph * sizeof(sph_particle_data)));
  // Clears only the records behind the caller's; with MaxPart 100 and npart 60 that is records 60
  // to 99.
  Mem.clear_bytes(P + npart, (size_t)(MaxPart - npart) * sizeof(particle_data), fresh);
  Mem.clear_bytes(SphP + ngas, (size_t)(MaxPartSph - ngas) * sizeof(sph_particle_data), fresh);

  TimeBinsHydro.timebins_allocate();
  TimeBinsGravity.timebins_allocate();
}

void simparticles::free_memory()
{
  TimeBinsGravity.timebins_free();
  TimeBinsHydro.timebins_free();
  // Frees the blocks in the reverse order of their allocation.
  myfree_movable(SphP);
  myfree_movable(P);
}

void simparticles::reallocate_memory_maxpart(int maxpartNew)
{
  mpi_printf("ALLOCATE: Changing to MaxPart = %d\n", maxpartNew);

  size_t fresh = Mem.fresh_offset();
  P            = static_cast<particle_data *>(myrealloc_movable(P, maxpartNew * sizeof(particle_data)));
  // Only records beyond the old MaxPart are cleared; shrinking clears nothing.
  if(maxpartNew > MaxPart)
    Mem.clear_bytes(P + MaxPart, (size_t)(maxpartNew - MaxPart) * sizeof(particle_data), fresh);
  // Updated only after the clear, which needs the old count.
  MaxPart = maxpartNew;

  TimeBinsGravity.timebins_reallocate();
}

void simparticles::reallocate_memory_maxpartsph(int maxpartsphNew)
{
  mpi_printf("ALLOCATE: Changing to MaxPartSph = %d\n", maxpartsphNew);

  size_t fresh = Mem.fresh_offset();
  SphP         = static_cast<sph_particle_data *>(myrealloc_movable(SphP, maxpartsphNew * sizeof(sph_particle_data)));
  if(maxpartsphNew > MaxPartSph)
    Mem.clear_bytes(SphP + MaxPartSph, (size_t)(maxpartsphNew - MaxPartSph) * sizeof(sph_particle_data), fresh);
  MaxPartSph = maxpartsphNew;

  TimeBinsHydro.timebins_reallocate();
}

void simparticles::timebin_cleanup_list_of_active_particles()
{
  for(int idx = 0; idx < TimeBinsGravity.NActiveParticles; idx++)
    {
      int i = TimeBinsGravity.ActiveParticleList[idx];
      if(i >= 0 && is_deleted(i))
        TimeBinsGravity.timebin_remove_particle(idx, P[i].TimeBinGrav);
    }

  for(int idx = 0; idx < TimeBinsHydro.NActiveParticles; idx++)
    {
      int i = TimeBinsHydro.ActiveParticleList[idx];
      // Only gas particles (type 0) are removed from the hydro list.
      if(i >= 0 && is_deleted(i) && P[i].getType() == 0)
        TimeBinsHydro.timebin_remove_particle(idx, P[i].TimeBinHydro);
    }
}
