// What the three SPH walks share: the integer search box around a target,
// the test of a node's drifted box against it, and the limits of a walk.
#ifndef VORTAN_SPH_SPH_WALK_H
#define VORTAN_SPH_SPH_WALK_H

#include <cmath>

#include "data/dtypes.h"
#include "data/macros.h"
#include "data/particle_data.h"
#include "ngbtree/ngbtree.h"

// Room of the neighbour list of one work item.
#define MAX_NGBS 500000

namespace sph_walk
{
// Half-width of a search box of physical radius h in integer units. The
// smoothing lengths are capped well below the region, so this only clamps
// what no cap can prevent (a smoothing length drifted negative, or not a
// number): the box never wraps round the region.
inline MyIntPosType search_radius(double h, double fac_coord_to_int)
{
  double r = h * fac_coord_to_int;
  if(!(r > 0))
    return 0;
  if(!(r < 0x1p62))
    return MyIntPosType(1) << 62;
  return static_cast<MyIntPosType>(r);
}

// A length in integer units as a wrapping offset; lengths beyond a quarter
// of the region (only a smoothing length drifted past its cap gets there)
// are clamped rather than overflow the conversion.
inline MyIntPosType int_offset(double x)
{
  if(!(std::fabs(x) < 0x1p62))
    x = x > 0 ? 0x1p62 : (x < 0 ? -0x1p62 : 0);
  return static_cast<MyIntPosType>(static_cast<MySignedIntPosType>(llrint(x)));
}

// a - b in physical units, through the signed integer difference
inline void difference(const MyIntPosType *a, const MyIntPosType *b, double fac_int_to_coord, double *d)
{
  for(int j = 0; j < 3; j++)
    d[j] = static_cast<double>(static_cast<MySignedIntPosType>(a[j] - b[j])) * fac_int_to_coord;
}

// x in [search_min, search_min + range] on every axis (wrapping).
inline bool in_search_box(const MyIntPosType *x, const MyIntPosType *search_min, MyIntPosType range)
{
  return (x[0] - search_min[0]) <= range && (x[1] - search_min[1]) <= range && (x[2] - search_min[2]) <= range;
}

// Whether the node's box can meet [search_min, search_min + range] on every
// axis. Differences wrap: a box that starts beyond the search range and does
// not wrap past its start lies wholly outside.
inline bool box_overlaps(const ngbnode *nop, const MyIntPosType *search_min, MyIntPosType range)
{
  for(int j = 0; j < 3; j++)
    {
      MyIntPosType lo = nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_min[j]) - search_min[j];
      MyIntPosType hi = nop->center[j] + static_cast<MyIntPosType>(nop->center_offset_max[j]) - search_min[j];
      if(lo > range && hi >= lo)
        return false;
    }
  return true;
}

[[noreturn]] inline void neighbour_list_full(const particle_data &target, int limit)
{
  FATAL_ERROR("pdat.numngb >= MAX_NGBS: gas particle ID=%llu has more than %d neighbours in its search; its smoothing length "
              "or DesNumNgb is far too large for the gas around it",
              static_cast<unsigned long long>(target.ID.get()), limit);
}
}  // namespace sph_walk

#endif
