#ifndef VORTAN_NGBTREE_NGBTREE_SUMMARY_H
#define VORTAN_NGBTREE_NGBTREE_SUMMARY_H

// The accumulator of a neighbour-tree node (the contract in tree/tree.h).

#include <algorithm>

#include "data/allvars.h"
#include "ngbtree/ngbtree.h"

// The bounds of a node: its gas's box relative to the centre, the range of
// their velocities and the largest sound speed, smoothing length and rate of
// change of the smoothing length. Child bounds widen the node's.
template <typename partset>
struct node_summary<ngbnode, partset>
{
  typedef ngbnode_bounds carried;
  static constexpr bool with_points = false; // built right after a decomposition: nothing is imported

  const partset *Tp;
  const ngbnode *nop;
  MySignedIntPosType omin[3], omax[3];
  double vmin[3], vmax[3];
  double maxhsml = 0, maxdthsml = 0, maxcsnd = 0;
  unsigned char not_empty = 0;

  template <typename tree_t>
  node_summary(const tree_t &t, const ngbnode *n) : Tp(t.Tp), nop(n)
  {
    ngbnode empty;
    empty.level = n->level;
    empty.set_empty_bounds();
    for(int j = 0; j < 3; j++)
      {
        omin[j] = empty.center_offset_min[j];
        omax[j] = empty.center_offset_max[j];
        vmin[j] = empty.vmin[j];
        vmax[j] = empty.vmax[j];
      }
  }

  void add_particle(int i)
  {
    const auto &P = Tp->P[i];
    // gas turned into stars stays in the gas block until the next
    // decomposition: it is no neighbour and bounds nothing
    if(P.getType() != 0)
      return;
    const auto &S = Tp->SphP[i];
    for(int j = 0; j < 3; j++)
      {
        MySignedIntPosType d = static_cast<MySignedIntPosType>(P.IntPos[j] - nop->center[j]);
        if(d < omin[j])
          omin[j] = d;
        if(d > omax[j])
          omax[j] = d;
        if(P.Vel[j] < vmin[j])
          vmin[j] = P.Vel[j];
        if(P.Vel[j] > vmax[j])
          vmax[j] = P.Vel[j];
      }
    maxcsnd   = std::max<double>(maxcsnd, S.Csnd);
    maxhsml   = std::max<double>(maxhsml, S.Hsml);
    maxdthsml = std::max<double>(maxdthsml, S.DtHsml);
    not_empty = 1;
  }

  void add_child(const ngbnode *c)
  {
    // an empty child's inverted box would only widen ours
    if(!c->not_empty)
      return;
    for(int j = 0; j < 3; j++)
      {
        MySignedIntPosType dc = static_cast<MySignedIntPosType>(c->center[j] - nop->center[j]);
        MySignedIntPosType lo = ngb_offset_add(dc, c->center_offset_min[j]);
        MySignedIntPosType hi = ngb_offset_add(dc, c->center_offset_max[j]);
        if(lo < omin[j])
          omin[j] = lo;
        if(hi > omax[j])
          omax[j] = hi;
        if(c->vmin[j] < vmin[j])
          vmin[j] = c->vmin[j];
        if(c->vmax[j] > vmax[j])
          vmax[j] = c->vmax[j];
      }
    maxcsnd   = std::max<double>(maxcsnd, c->MaxCsnd);
    maxhsml   = std::max<double>(maxhsml, c->MaxHsml);
    maxdthsml = std::max<double>(maxdthsml, c->MaxDtHsml);
    not_empty = 1;
  }

  void finish(ngbnode *n)
  {
    for(int j = 0; j < 3; j++)
      {
        n->center_offset_min[j] = omin[j];
        n->center_offset_max[j] = omax[j];
        n->vmin[j]              = vmin[j];
        n->vmax[j]              = vmax[j];
      }
    n->MaxHsml   = maxhsml;
    n->MaxDtHsml = maxdthsml;
    n->MaxCsnd   = maxcsnd;
    n->not_empty = not_empty;
    n->set_Ti_Current(All.Ti_Current);
  }

  // at the time of this build, as the owner's
  static void received(ngbnode &n) { n.set_Ti_Current(All.Ti_Current); }
};

#endif
