/*
 * Accumulates a gravity node's moments while the tree is built. add_particle, add_point and
 * add_child all feed add, which tracks the softening classes and sums mass and the first and
 * second mass moments of offsets from the node's geometric centre. Children also pass their own
 * second moments into qchild. finish is called once after all additions; it turns the sums into
 * the centre of mass and the second moment about it, then writes these into the node with the
 * classes and the non-empty flag.
 */
#ifndef VORTAN_GRAVTREE_GRAVTREE_SUMMARY_H
#define VORTAN_GRAVTREE_GRAVTREE_SUMMARY_H

// The accumulator of a gravity node (the contract in tree/tree.h).

#include <cmath>

#include "data/allvars.h"
#include "gravtree/gravtree.h"

// The moments of a node: mass, centre of mass and second moment summed in
// double precision about the node's centre, in the order the children come;
// the softening classes as the running maximum and minimum of their
// softenings, starting at the sentinels.
template <typename partset>
struct node_summary<gravnode, partset>
{
  typedef gravnode_summary carried;
  static constexpr bool with_points = true;

  const partset *Tp;
  const double *soft;
  const gravnode *nop;
  double fac;
  double mass = 0, sx = 0, sy = 0, sz = 0;
  double qxx = 0, qxy = 0, qxz = 0, qyy = 0, qyz = 0, qzz = 0;
  symtensor2<double> qchild{};
  unsigned char not_empty = 0;
  int maxsofttype = NSOFTCLASSES, minsofttype = NSOFTCLASSES + 1;

  template <typename tree_t>
  node_summary(const tree_t &t, const gravnode *n) : Tp(t.Tp), soft(All.ForceSoftening), nop(n), fac(t.Tp->FacIntToCoord)
  {
  }

  void add(double m, const MyIntPosType *x, int cmax, int cmin)
  {
    // strict comparisons: on ties the class met first stays
    if(soft[cmax] > soft[maxsofttype])
      maxsofttype = cmax;
    if(soft[minsofttype] > soft[cmin])
      minsofttype = cmin;

    // Casting the wrapped unsigned difference to signed gives the shortest periodic offset, so a
    // point just below the centre gets a small negative dx.
    const double dx = fac * static_cast<double>(static_cast<MySignedIntPosType>(x[0] - nop->center[0]));
    const double dy = fac * static_cast<double>(static_cast<MySignedIntPosType>(x[1] - nop->center[1]));
    const double dz = fac * static_cast<double>(static_cast<MySignedIntPosType>(x[2] - nop->center[2]));
    mass += m;
    sx += m * dx;
    sy += m * dy;
    sz += m * dz;
    qxx += m * dx * dx;
    qxy += m * dx * dy;
    qxz += m * dx * dz;
    qyy += m * dy * dy;
    qyz += m * dy * dz;
    qzz += m * dz * dz;
  }

  void add_particle(int i)
  {
    const auto &P = Tp->P[i];
    not_empty     = 1;
    add(P.getMass(), P.IntPos, P.getSofteningClass(), P.getSofteningClass());
  }

  void add_child(const gravnode *c)
  {
    // A child's moment is about its own centre of mass; add then contributes mass times its
    // offset, the parallel-axis shift.
    qchild += c->Q2Tensor;
    not_empty |= c->not_empty;
    add(c->mass, c->s, c->maxsofttype, c->minsofttype);
  }

  void add_point(const gravpoint_data &pt)
  {
    not_empty = 1;
    add(pt.Mass, pt.IntPos, pt.SofteningClass, pt.SofteningClass);
  }

  void finish(gravnode *n)
  {
    // A massless node puts its centre of mass at the geometric centre instead of dividing by zero.
    if(mass != 0)
      {
        sx /= mass;
        sy /= mass;
        sz /= mass;
      }
    else
      sx = sy = sz = 0;

    const double s[3] = {sx, sy, sz};
    for(int k = 0; k < 3; k++)
      n->s[k] = n->center[k] + static_cast<MyIntPosType>(static_cast<MySignedIntPosType>(llrint(s[k] * Tp->FacCoordToInt)));

    n->mass               = mass;
    symtensor2<double> &Q = n->Q2Tensor;
    // Subtracting mass*s*s^T moves the moment to the centre of mass: masses 1 at dx 1 and 3 give
    // qxx 10 and sx 2, so 10 - 2*2*2 = 2.
    Q[symtensor2<double>::qXX] = qxx + qchild[symtensor2<double>::qXX] - mass * sx * sx;
    Q[symtensor2<double>::qXY] = qxy + qchild[symtensor2<double>::qXY] - mass * sx * sy;
    Q[symtensor2<double>::qXZ] = qxz + qchild[symtensor2<double>::qXZ] - mass * sx * sz;
    Q[symtensor2<double>::qYY] = qyy + qchild[symtensor2<double>::qYY] - mass * sy * sy;
    Q[symtensor2<double>::qYZ] = qyz + qchild[symtensor2<double>::qYZ] - mass * sy * sz;
    Q[symtensor2<double>::qZZ] = qzz + qchild[symtensor2<double>::qZZ] - mass * sz * sz;
    n->maxsofttype             = maxsofttype;
    n->minsofttype             = minsofttype;
    n->not_empty               = not_empty;
  }

  static void received(gravnode &) {}
};

#endif
