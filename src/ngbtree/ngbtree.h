#ifndef VORTAN_NGBTREE_NGBTREE_H
#define VORTAN_NGBTREE_NGBTREE_H

// The neighbour-tree instance of the tree: built over the gas after each
// domain decomposition and kept for several steps. Instead of rebuilding,
// its nodes carry conservative bounds (a box around their particles, the
// range of their velocities, the largest smoothing length, its rate of
// change and the largest sound speed) that are drifted forward in time and
// widened when particles change; the SPH walks test nodes against them.

#include "data/dtypes.h"
#include "data/intposconvert.h"
#include "data/sph_particle_data.h"
#include "tree/tree.h"

// The bounds of a node's gas; a top leaf's travel between tasks as they are.
struct ngbnode_bounds
{
  // particle position - center, in integer units; min > max on every axis
  // for an empty node
  MySignedIntPosType center_offset_min[3];
  MySignedIntPosType center_offset_max[3];
  MyNgbTreeFloat vmin[3]; // particle velocities (Vel)
  MyNgbTreeFloat vmax[3];
  MyNgbTreeFloat MaxHsml;
  MyNgbTreeFloat MaxDtHsml;
  MyNgbTreeFloat MaxCsnd;
};

struct ngbnode : public basenode, public ngbnode_bounds
{
  integertime Ti_Current; // time of the box and MaxHsml; atomic accessors only

  integertime get_Ti_Current() const { return __atomic_load_n(&Ti_Current, __ATOMIC_ACQUIRE); }
  void set_Ti_Current(integertime t) { __atomic_store_n(&Ti_Current, t, __ATOMIC_RELEASE); }

  // Moves the box and MaxHsml to `time` with the velocity and DtHsml bounds.
  // Any rank of the island (and the listener) may call it on a shared node;
  // the node's lock makes the drift happen once.
  void drift_node(integertime time, const intposconvert *conv);

  // The values of a node without particles (level as in the node).
  void set_empty_bounds();
};

// Offsets in integer units add modulo 2^64, as the positions do.
inline MySignedIntPosType ngb_offset_add(MySignedIntPosType a, MySignedIntPosType b)
{
  return static_cast<MySignedIntPosType>(static_cast<MyIntPosType>(a) + static_cast<MyIntPosType>(b));
}

// A gas particle sent to the owner of its top leaf. The neighbour tree is
// built right after a decomposition, so it never has any.
struct ngbpoint_data
{
  MyIntPosType IntPos[3];
  int no;
};

// A gas particle fetched from another island, drifted to the walk's time.
struct foreign_sphpoint_data
{
  sph_particle_data_hydrocore SphCore;
  MyDouble Mass;
  MyIntPosType IntPos[3];
  int Nextnode;
  unsigned char Nextnode_shmrank;
  signed char TimeBinHydro;
  // gas turned into a star since the build keeps its place in the tree
  // until the next decomposition; walkers skip it as they skip local stars
  unsigned char Type;
};

// Records of the bound updates of top-level nodes. Both carry the sound
// speed bound too: kicks, cooling and densities change it between builds,
// and the time-step limiter must not see a stale one.
struct ngb_vbounds_data
{
  MyNgbTreeFloat vmin[3];
  MyNgbTreeFloat vmax[3];
  MyNgbTreeFloat MaxCsnd;
};

struct ngb_hsmlbounds_data
{
  MyNgbTreeFloat MaxHsml;
  MyNgbTreeFloat MaxDtHsml;
  MyNgbTreeFloat MaxCsnd;
};

// The records travel as raw bytes between tasks of one build and to and from
// the listeners; their sizes are part of that protocol.
static_assert(sizeof(ngbnode) == 192, "neighbour-tree node record");
static_assert(sizeof(foreign_sphpoint_data) == 120, "fetched gas point record");
static_assert(sizeof(ngb_vbounds_data) == 56, "velocity-bounds record");

template <typename partset>
class ngbtree : public tree<ngbnode, partset, ngbpoint_data, foreign_sphpoint_data>
{
 public:
  typedef tree<ngbnode, partset, ngbpoint_data, foreign_sphpoint_data> basetree;
  using basetree::D;
  using basetree::Tp;

  void report_log_message() override;
  void fill_in_export_points(ngbpoint_data *exp_point, int i, int no) override;

  // After the first half kicks: widen the velocity (and sound-speed) bounds
  // for the gas whose velocities changed. Collective.
  void update_velocities();
  // After the densities: widen MaxHsml, MaxDtHsml (and MaxCsnd) for the
  // active gas. Collective.
  void update_maxhsml();

  // A resumed run whose integer timeline got a tick twice as long: the times
  // of the nodes halve with every other integer time.
  void halve_node_times();

 private:
  // The steps of the two updates, for a widening U (ngbtree_build.cc).
  template <typename U>
  void widen_bounds(enum timers timer, bool with_synchronized_bins);
  template <typename U>
  void widen_from_particle(int i, int &nchanged, int *nodelist, char *flag_changed);
  template <typename U>
  void widen_top_level(int nchanged, int *nodelist);

  // the node of a top-level index met while climbing; fatal outside the
  // node ranges
  ngbnode *climb_nodep(int no);
};

#endif
