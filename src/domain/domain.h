#ifndef VORTAN_DOMAIN_DOMAIN_H
#define VORTAN_DOMAIN_DOMAIN_H

#include <mpi.h>

#include "data/allvars.h"
#include "data/dtypes.h"
#include "mpi_utils/setcomm.h"
#include "sort/peano.h"

enum domain_options
{
  STANDARD       = 0,
  COLL_SUBFIND   = 1,
  SERIAL_SUBFIND = 2
};

// The domain decomposition: an oct-tree of the integer cube that is identical
// on all tasks (the top-level tree), whose leaves, in Peano-Hilbert order, are
// cut into runs and dealt to the tasks so that every task gets a balanced
// share of every cost being balanced; then the particles move to the owners of
// their leaves and are ordered along the curve.
//
// What outlives a decomposition, and what the trees mirror: TopNodes
// (NTopnodes entries; children of a node are Daughter .. Daughter+7, child i
// holding the keys whose octal digit at the node's level is i), leaves
// numbered 0 .. NTopleaves-1 in curve order, TaskOfLeaf, and per task its
// leaves in increasing order at ListOfTopleaves[FirstTopleafOfTask[t] ..
// + NumTopleafOfTask[t] - 1]. Afterwards each task holds its gas first, both
// blocks in key order, and every particle lies in one of its own leaves.
template <typename partset>
class domain : public setcomm
{
 public:
  domain(MPI_Comm comm, partset *tp_ptr) : setcomm(comm), Tp(tp_ptr) {}

  struct topnode_data
  {
    int Daughter; // first of the 8 children, -1 for a leaf
    int Leaf;     // leaf number, valid for leaves
  };

  struct local_topnode_data
  {
    double Cost;       // global cost of the node
    long long CountTot; // global particle count
    peanokey StartKey; // first key of the node's range
    int Count;         // local particles
    int Level;         // 0 for the root
    int PIndex;        // first local particle of the node in the sorted mp
  };

  struct domain_peano_hilbert_data
  {
    peanokey key;
    float cost;
  };

  struct domain_cost_data
  {
    double Cost;
  };

  // one way of combining leaves onto tasks
  struct balance_try_data
  {
    int nextra;         // segments fewer than NTask * MultipleDomains
    double try_balance; // largest allowed ratio of a task's cost to the average
  };

  // a run of consecutive leaves start .. end
  struct domain_segments_data
  {
    int task, start, end, used;
    double bin_GravCost[TIMEBINS];
    double bin_HydroCost[TIMEBINS];
    double load;
    double loadsph;
  };

  struct cost_queue_data
  {
    double value;
    int index;
  };

  struct peano_hilbert_data
  {
    peanokey key;
    int index;
  };

  partset *Tp;
  domain_options Mode = STANDARD;

  int NTopnodes       = 0;
  int NTopleaves      = 0;
  int MultipleDomains = 1;
  int MaxTopNodes     = 0;

  int *ListOfTopleaves    = nullptr;
  int *NumTopleafOfTask   = nullptr;
  int *FirstTopleafOfTask = nullptr;
  int *TaskOfLeaf         = nullptr;

  topnode_data *TopNodes = nullptr;

  // only during a decomposition
  domain_peano_hilbert_data *mp      = nullptr;
  domain_cost_data *domain_leaf_cost = nullptr;
  local_topnode_data *topNodes       = nullptr;
  peanokey *domain_key               = nullptr;

  int NumTimeBinsToBeBalanced = 0;
  int ListOfTimeBinsToBeBalanced[TIMEBINS] = {};
  double GravCostPerListedTimeBin[TIMEBINS]    = {};
  double MaxGravCostPerListedTimeBin[TIMEBINS] = {};
  double GravCostNormFactors[TIMEBINS]         = {};
  double HydroCostPerListedTimeBin[TIMEBINS]   = {};
  double HydroCostNormFactors[TIMEBINS]        = {};

  double NormFactorLoad    = 0;
  double NormFactorLoadSph = 0;
  double TotalCost         = 0;

  int domain_grav_weight[TIMEBINS]    = {};
  int domain_hydro_weight[TIMEBINS]   = {};
  int domain_to_be_balanced[TIMEBINS] = {};

  // The whole decomposition; collective. The previous top-level arrays must
  // have been given back with domain_free().
  void domain_decomposition(domain_options mode);

  void domain_allocate();
  void domain_allocate(int maxtopnodes);
  void domain_free();

  // Progress text to standard output on task 0.
  void domain_printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Text for "domain.txt" (task 0, runs that keep logs).
  void domain_printf(char *buf);

  // Top leaf of local particle i; only while domain_key exists.
  int n_to_no(int i) const
  {
    const peanokey &key = domain_key[i];
    int no              = 0;
    for(int level = 0; TopNodes[no].Daughter >= 0; level++)
      no = TopNodes[no].Daughter + key_digit(key, level);
    return TopNodes[no].Leaf;
  }

  // Octal digit of the key at the given level, counted from the most
  // significant end: the child to take when descending from that level.
  static int key_digit(const peanokey &key, int level)
  {
    const int low          = 189 - 3 * level;
    const MyIntPosType w[3] = {key.ls, key.is, key.hs};
    const int word = low >> 6, bit = low & 63;
    MyIntPosType v = w[word] >> bit;
    if(bit > 61)
      v |= w[word + 1] << (64 - bit);
    return static_cast<int>(v & 7);
  }

  // steps of the decomposition, in the order the driver calls them
  void do_box_wrapping();
  void domain_init_sum_cost();
  void domain_find_total_cost();
  double domain_get_cost_summed_over_timebins(int i) const;
  void domain_determineTopTree();
  void domain_do_local_refine(int n, int *list);
  void domain_walktoptree(int no);
  void domain_combine_multipledomains();
  void domain_rearrange_particle_sequence();
  void domain_exchange();
  void domain_resize_storage(int count_get_total, int count_get_sph, int option_flag);
  void domain_countToGo(int *toGoDM, int *toGoSph);
  void peano_hilbert_order(peanokey *key);
  void reorder_gas(int *Id);
  void reorder_particles(int *Id, int Nstart, int N);
  void domain_report_balance();

  static bool domain_compare_key(const domain_peano_hilbert_data &a, const domain_peano_hilbert_data &b) { return a.key < b.key; }
  static bool domain_sort_cost_queue_data(const cost_queue_data &a, const cost_queue_data &b) { return a.value > b.value; }
  static bool domain_compare_trybalance(const balance_try_data &a, const balance_try_data &b) { return a.try_balance < b.try_balance; }
  static bool compare_peano_hilbert_data(const peano_hilbert_data &a, const peano_hilbert_data &b) { return a.key < b.key; }

 private:
  long long TotNumPartDecomposed = 0; // particles of all tasks, found by the cost model

  // capacity of the top-node arrays for the current cost categories
  int domain_max_topnodes() const;
  void domain_grow_topnode_storage(int **list);
  void domain_build_list_of_topleaves();
  // achieved maximum of one setting, or DOMAIN_FAILED_SETTING
  double domain_evaluate_setting(const balance_try_data &setting, const double *cost_data);
};

#endif
