#ifndef VORTAN_GRAVTREE_GRAVTREE_H
#define VORTAN_GRAVTREE_GRAVTREE_H

// The gravity instance of the tree: nodes carry mass, centre of mass, the
// second mass moment about it and the range of softening classes below.

#include "data/dtypes.h"
#include "data/symtensors.h"
#include "tree/tree.h"

// What a gravity node knows of its subtree; a top leaf's travels between
// tasks as it is.
struct gravnode_summary
{
  MyDouble mass;
  MyIntPosType s[3];            // centre of mass
  symtensor2<MyDouble> Q2Tensor; // sum of m d d^T about s, d physical (not trace-free)
  unsigned char maxsofttype;     // indices into All.ForceSoftening
  unsigned char minsofttype;
};

struct gravnode : public basenode, public gravnode_summary
{
};

// a particle sent to the task that owns its top leaf
struct gravpoint_data
{
  MyIntPosType IntPos[3];
  MyDouble Mass;
  float OldAcc;
  int index; // on the sending task
  int no;    // top leaf
  unsigned char Type;
  unsigned char SofteningClass : 7;
  unsigned char ActiveFlag : 1; // gravity bin active in this step
};

// a point fetched from another island
struct foreign_gravpoint_data
{
  MyIntPosType IntPos[3];
  MyDouble Mass;
  int Nextnode;
  unsigned char Nextnode_shmrank;
  unsigned char Type;
  float OldAcc;
  unsigned char SofteningClass;
};

// The records travel as raw bytes between tasks of one build; their sizes are
// part of the protocol with the listeners.
static_assert(sizeof(gravnode) == 152, "gravity node record");
static_assert(sizeof(foreign_gravpoint_data) == 48, "fetched gravity point record");

template <typename partset>
class gravtree : public tree<gravnode, partset, gravpoint_data, foreign_gravpoint_data>
{
 public:
  typedef tree<gravnode, partset, gravpoint_data, foreign_gravpoint_data> basetree;
  using basetree::D;
  using basetree::Tp;

  struct resultsactiveimported_data
  {
    vector<double> GravAccel;
    int GravCost;
    int index;
  };

  char MeasureCostFlag = 0;
  resultsactiveimported_data *ResultsActiveImported = nullptr;
  char DoEwald = 0; // no periodic correction in this configuration

  void report_log_message() override;
  void fill_in_export_points(gravpoint_data *exp_point, int i, int no) override;

  // The softening table of the current time: All.SofteningTable and
  // All.ForceSoftening, with the sentinels 0 and 1e37 as the start values of
  // the running maximum and minimum of a node's classes.
  static void set_softenings();
};

#endif
