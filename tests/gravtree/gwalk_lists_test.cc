// The interaction-list sums of the grouped gravity walk against the scalar
// pair and node kernels, entry by entry, in every softening regime (and the
// Newtonian lists beyond the softening): a list of zero masses but one puts
// each case into another lane of the vector loop, and the sum must then be
// the scalar kernel's value exactly. Also the
// opening decision of a group against that of each of its targets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gravtree/gwalk_kernels.h"

namespace
{
// integer units: a region of 10^4 length units, so that the offsets of the
// cases from the reference point (up to a few units) are exact in doubles
constexpr double FAC = 1e4 / 18446744073709551616.0;

// Divides a length in units by FAC and rounds it to the nearest integer unit. The cast through the
// signed type lets a negative length wrap around modulo 2^64, so that adding to_int(-x) to a
// position subtracts x. With FAC = 1e4 / 2^64, to_int(50) is 50 * 2^64 / 1e4, about 9.2e16, well
// inside the signed range.
MyIntPosType to_int(double x) { return static_cast<MyIntPosType>(static_cast<MySignedIntPosType>(std::llrint(x / FAC))); }

// Structure-of-arrays storage behind the lists.
struct particle_store
{
  // Parallel arrays indexed by list entry: position offsets in integer units, mass, softening and
  // its inverse.
  std::vector<double> x, y, z, m, h, hinv;
  explicit particle_store(int n) : x(n), y(n), z(n), m(n), h(n), hinv(n) {}
  // Exposes only the first n entries, so the same store of LANES + 3 entries also serves as a list
  // of exactly LANES.
  gwalk_particle_list list(int n) { return gwalk_particle_list{x.data(), y.data(), z.data(), m.data(), h.data(), hinv.data(), n}; }
};

struct node_store
{
  // Twelve arrays filled by the node test in this order: three position offsets, the mass, six
  // second-moment entries, the softening and its inverse.
  std::vector<double> a[12];
  explicit node_store(int n)
  {
    for(auto &v : a)
      v.assign(n, 0.0);
  }
  gwalk_node_list list(int n)
  {
    return gwalk_node_list{a[0].data(), a[1].data(), a[2].data(),  a[3].data(),  a[4].data(),  a[5].data(), a[6].data(),
                           a[7].data(), a[8].data(), a[9].data(), a[10].data(), a[11].data(), n};
  }
};

double norm3(const double *a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The lists are tried with LANES and with LANES + 3 entries: one of only whole blocks and one that
// leaves a remainder.
constexpr int LANES = 16; // a multiple of every vector width, plus remainder cases below

// Distance from the target in units of the pair's softening radius.
const double REGIMES[] = {0.0, 0.1, 0.3, 0.49, 0.5, 0.51, 0.7, 0.99, 1.0, 1.01, 1.5, 3.0, 40.0};
}  // namespace

// Each case puts one source with mass into lane cases % LANES of a list whose other entries have
// zero mass. Their terms then add exactly nothing, so the list sum must equal the scalar kernel
// bit for bit.
TEST(GravityLists, PairSumsAreTheScalarKernel)
{
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(0, 1);
  const MyIntPosType ref[3] = {to_int(50), to_int(50), to_int(50)};
  int cases                 = 0;
  for(double q : REGIMES)
    for(int soft = 0; soft < 3; soft++) // target's softening larger, equal, smaller
      for(int rep = 0; rep < 5; rep++, cases++)
        {
          // h_s lies in [0.01, 0.03). h_i is twice, equal to or half of it, and h is the larger
          // one. The separation q * h is therefore measured in the pair's softening radius.
          const double h_s = 0.01 + 0.02 * uni(rng);
          const double h_i = soft == 0 ? 2 * h_s : soft == 1 ? h_s : 0.5 * h_s;
          const double h   = std::max(h_s, h_i);
          MyIntPosType t[3], s[3];
          // A uniform direction on the sphere: cos theta is uniform in [-1, 1] and phi is uniform
          // in [0, 2 pi).
          const double cth = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), sth = std::sqrt(1 - cth * cth);
          const double dir[3] = {sth * std::cos(phi), sth * std::sin(phi), cth};
          for(int k = 0; k < 3; k++)
            {
              // Target within 0.025 units of the reference on each axis. The source lies q * h
              // away along dir, so q = 0 puts it on the target.
              t[k] = ref[k] + to_int(0.05 * (uni(rng) - 0.5));
              s[k] = t[k] + to_int(q * h * dir[k]);
            }
          const double m = 0.5 + uni(rng);
          double scalar[3] = {0, 0, 0};
          gwalk_pair_acc(t, h_i, s, m, h_s, FAC, scalar);

          // Successive cases move the source through all 16 lanes in turn.
          const int lane = cases % LANES;
          particle_store st(LANES + 3);
          for(int j = 0; j < LANES + 3; j++)
            {
              // zero masses elsewhere, at other positions and softenings
              const bool it = j == lane;
              // Offsets are taken from ref as signed integers before the conversion to double, so
              // points below the reference come out negative rather than near 2^64.
              st.x[j]       = static_cast<double>(static_cast<MySignedIntPosType>((it ? s[0] : s[0] + to_int(0.01 * j)) - ref[0]));
              st.y[j]       = static_cast<double>(static_cast<MySignedIntPosType>(s[1] - ref[1]));
              st.z[j]       = static_cast<double>(static_cast<MySignedIntPosType>(s[2] - ref[2]));
              st.m[j]       = it ? m : 0.0;
              st.h[j]       = it ? h_s : 0.02;
              st.hinv[j]    = 1.0 / st.h[j];
            }
          double tpos[3];
          for(int k = 0; k < 3; k++)
            tpos[k] = static_cast<double>(static_cast<MySignedIntPosType>(t[k] - ref[k]));
          for(int n : {LANES, LANES + 3})
            {
              double vec[3] = {0, 0, 0}, newtonian[3] = {0, 0, 0};
              // The template argument true selects the softened kernel. The target's own softening
              // and its inverse are passed separately, so the list must form the pair's larger
              // softening itself, as the scalar call did.
              gwalk_sum_particles<true>(tpos, h_i, 1.0 / h_i, FAC, st.list(n), vec);
              for(int k = 0; k < 3; k++)
                EXPECT_EQ(vec[k], scalar[k]) << "u=" << q << " softening case " << soft << " lane " << lane << " of " << n;
              // The Newtonian list is only checked when q > 1, where the source lies beyond the
              // pair's softening.
              if(q > 1)
                {
                  // the other zero masses lie beyond the softening too
                  for(int j = 0; j < n; j++)
                    if(j != lane)
                      st.x[j] += 1e3 / FAC;
                  gwalk_sum_particles<false>(tpos, h_i, 1.0 / h_i, FAC, st.list(n), newtonian);
                  // Moves the zero-mass entries back by the same 1e3 units, so that the next pass
                  // of the n loop sees the same list as this one.
                  for(int j = 0; j < n; j++)
                    if(j != lane)
                      st.x[j] -= 1e3 / FAC;
                  for(int k = 0; k < 3; k++)
                    EXPECT_EQ(newtonian[k], scalar[k]) << "Newtonian list, u=" << q << " softening case " << soft << " lane " << lane;
                }
            }
        }
}

TEST(GravityLists, NodeSumsAreTheScalarKernel)
{
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> uni(0, 1);
  const MyIntPosType ref[3] = {to_int(50), to_int(50), to_int(50)};
  int cases                 = 0;
  for(double q : REGIMES)
    {
      // q = 0 would put the node's mass centre on the target.
      if(q == 0)
        continue; // a node never acts at its own centre of mass
      // Node sides of 0.001, 0.02 and 0.5 units, from a second moment much smaller than the
      // separation up to one comparable to it.
      for(double len : {0.001, 0.02, 0.5}) // node sides
        for(int soft = 0; soft < 3; soft++)
          for(int rep = 0; rep < 4; rep++, cases++)
            {
              const double H   = 0.01 + 0.02 * uni(rng);
              const double h_i = soft == 0 ? 2 * H : soft == 1 ? H : 0.5 * H;
              const double h   = std::max(H, h_i);
              MyIntPosType t[3], s[3];
              const double cth = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), sth = std::sqrt(1 - cth * cth);
              const double dir[3] = {sth * std::cos(phi), sth * std::sin(phi), cth};
              for(int k = 0; k < 3; k++)
                {
                  t[k] = ref[k] + to_int(0.05 * (uni(rng) - 0.5));
                  s[k] = t[k] + to_int(q * h * dir[k]);
                }
              // qq = m * len^2 / 12 is the per-axis second moment of a uniform cube of side len.
              // Entries 0, 3 and 5 get values in [qq, 2qq); the other three get small values
              // within ±0.1 qq.
              const double m = 0.5 + uni(rng), qq = m * len * len / 12;
              const double Q[6] = {qq * (1 + uni(rng)), 0.2 * qq * (uni(rng) - 0.5), 0.2 * qq * (uni(rng) - 0.5),
                                   qq * (1 + uni(rng)), 0.2 * qq * (uni(rng) - 0.5), qq * (1 + uni(rng))};
              double d[3], scalar[3] = {0, 0, 0};
              // The scalar reference is the double offset from target to node, the node kernel on
              // its squared length, and the pair's larger softening h.
              gwalk_offset(t, s, FAC, d);
              gwalk_node_acc(d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2], m, Q, h, scalar);

              const int lane = cases % LANES;
              node_store st(LANES + 3);
              for(int j = 0; j < LANES + 3; j++)
                {
                  const bool it = j == lane;
                  // The zero-mass nodes sit 0.01 * (j + 1) along x from the source, so even entry
                  // 0 is moved off it.
                  st.a[0][j]    = static_cast<double>(static_cast<MySignedIntPosType>((it ? s[0] : s[0] + to_int(0.01 * (j + 1))) - ref[0]));
                  st.a[1][j]    = static_cast<double>(static_cast<MySignedIntPosType>(s[1] - ref[1]));
                  st.a[2][j]    = static_cast<double>(static_cast<MySignedIntPosType>(s[2] - ref[2]));
                  st.a[3][j]    = it ? m : 0.0;
                  for(int k = 0; k < 6; k++)
                    st.a[4 + k][j] = it ? Q[k] : 0.0;
                  st.a[10][j] = it ? H : 0.02;
                  st.a[11][j] = 1.0 / st.a[10][j];
                }
              double tpos[3];
              for(int k = 0; k < 3; k++)
                tpos[k] = static_cast<double>(static_cast<MySignedIntPosType>(t[k] - ref[k]));
              for(int n : {LANES, LANES + 3})
                {
                  double vec[3] = {0, 0, 0}, newtonian[3] = {0, 0, 0};
                  gwalk_sum_nodes<true>(tpos, h_i, 1.0 / h_i, FAC, st.list(n), vec);
                  // Here the zero-mass entries stay where they are for the Newtonian sum.
                  if(q > 1)
                    gwalk_sum_nodes<false>(tpos, h_i, 1.0 / h_i, FAC, st.list(n), newtonian);
                  for(int k = 0; k < 3; k++)
                    {
                      EXPECT_EQ(vec[k], scalar[k]) << "u=" << q << " side " << len << " softening case " << soft << " lane " << lane;
                      if(q > 1)
                        {
                          EXPECT_EQ(newtonian[k], scalar[k]) << "Newtonian list, u=" << q << " side " << len << " lane " << lane;
                        }
                    }
                }
            }
    }
}

// A long list of many sources: the lanes' partial sums add up to the scalar
// sum to rounding.
TEST(GravityLists, LongListsSumToTheScalarSum)
{
  // A list of 1001 entries, which is 62 blocks of 16 and a remainder of 9.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0, 1);
  const int n               = 1001;
  const MyIntPosType ref[3] = {to_int(50), to_int(50), to_int(50)};
  // Target near the reference among sources spread ±0.1 units around it. Many pairs therefore fall
  // inside the softening.
  const MyIntPosType t[3]   = {ref[0] + to_int(0.003), ref[1] - to_int(0.002), ref[2]};
  const double h_i          = 0.02;
  particle_store st(n);
  double scalar[3] = {0, 0, 0}, scale = 0;
  for(int j = 0; j < n; j++)
    {
      MyIntPosType s[3];
      for(int k = 0; k < 3; k++)
        s[k] = ref[k] + to_int(0.2 * (uni(rng) - 0.5));
      st.x[j] = static_cast<double>(static_cast<MySignedIntPosType>(s[0] - ref[0]));
      st.y[j] = static_cast<double>(static_cast<MySignedIntPosType>(s[1] - ref[1]));
      st.z[j] = static_cast<double>(static_cast<MySignedIntPosType>(s[2] - ref[2]));
      st.m[j] = uni(rng);
      // Alternating softenings of 0.01 and 0.03 around h_i = 0.02, so the pair's larger softening
      // alternates between target and source.
      st.h[j] = j % 2 ? 0.01 : 0.03;
      st.hinv[j] = 1.0 / st.h[j];
      double a[3] = {0, 0, 0};
      gwalk_pair_acc(t, h_i, s, st.m[j], st.h[j], FAC, a);
      for(int k = 0; k < 3; k++)
        scalar[k] += a[k];
      // The sum of the terms' magnitudes bounds the rounding of a sum whose terms cancel. The
      // tolerance on each axis is 1e-14 of it.
      scale += std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    }
  double tpos[3], vec[3] = {0, 0, 0};
  for(int k = 0; k < 3; k++)
    tpos[k] = static_cast<double>(static_cast<MySignedIntPosType>(t[k] - ref[k]));
  gwalk_sum_particles<true>(tpos, h_i, 1.0 / h_i, FAC, st.list(n), vec);
  for(int k = 0; k < 3; k++)
    EXPECT_NEAR(vec[k], scalar[k], 1e-14 * scale);
}

// The single-precision lists of Newtonian sources against the double scalar
// kernels, each source alone in one lane of a list of zero masses: within
// 1e-6 of the term's size, for distances of 1 to 50 node sides (and single
// particles), node shapes, and length scales from 1e-3 to 1e3 of the unit
// (masses scaled so that the accelerations are of order one); and a long list
// over several blocks of partial sums within 1e-6 of the sum of the terms'
// sizes.
TEST(GravityLists, FloatListsAreTheScalarKernelsToSinglePrecision)
{
  // Tries the float lists in three length scales and against several distances, node sides and
  // list lengths. It then checks one long list of 2000 particles and as many nodes.
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> uni(0, 1);
  const double BOUND = 1e-6;
  int cases          = 0;
  for(double scale : {1e-3, 1.0, 1e3})
    {
      // The same integer positions with fac = scale * FAC stretch every length by scale. The
      // lambda off turns an integer offset from ref into a float length in those units.
      const double fac           = scale * FAC;
      const MyIntPosType ref[3]  = {to_int(50), to_int(50), to_int(50)};
      auto off = [&](MyIntPosType x, MyIntPosType r) { return static_cast<float>(fac * static_cast<double>(static_cast<MySignedIntPosType>(x - r))); };
      for(double dist : {1.0, 1.5, 3.0, 10.0, 50.0}) // in node sides
        for(double len : {0.0, 0.02, 0.5})          // 0: a particle
          for(int rep = 0; rep < 3; rep++, cases++)
            {
              SCOPED_TRACE("scale " + std::to_string(scale) + " distance " + std::to_string(dist) + " side " + std::to_string(len));
              // The separation is dist node sides for a node, and dist times 0.05 for a particle
              // (len 0).
              const double r   = (len > 0 ? len : 0.05) * dist;
              const double cth = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), sth = std::sqrt(1 - cth * cth);
              const double dir[3] = {sth * std::cos(phi), sth * std::sin(phi), cth};
              MyIntPosType t[3], s[3];
              // The first repetition puts the target exactly at the reference, so its float
              // coordinates are all zero.
              for(int k = 0; k < 3; k++)
                {
                  // a target at the reference point itself: the unused lanes must not divide by zero
                  t[k] = rep == 0 ? ref[k] : ref[k] + to_int(0.05 * (uni(rng) - 0.5));
                  s[k] = t[k] + to_int(r * dir[k]);
                }
              // Mass grows with scale^2 while distances grow with scale, which keeps m / r^2 of
              // order one. For scale 1e3, r^2 grows by 1e6 and m grows by 1e6 too. The second
              // moments take m's scaling times (len * scale)^2.
              const double m = (0.5 + uni(rng)) * scale * scale, qq = m * len * len * scale * scale / 12;
              const double Q[6] = {qq * (1 + uni(rng)), 0.2 * qq * (uni(rng) - 0.5), 0.2 * qq * (uni(rng) - 0.5),
                                   qq * (1 + uni(rng)), 0.2 * qq * (uni(rng) - 0.5), qq * (1 + uni(rng))};
              double d[3], scalar[3] = {0, 0, 0};
              gwalk_offset(t, s, fac, d);
              const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
              // Softening 0 is passed, so both scalar kernels give the Newtonian term.
              if(len > 0)
                gwalk_node_acc(d, r2, m, Q, 0.0, scalar);
              else
                gwalk_pair_acc(t, 0.0, s, m, 0.0, fac, scalar);
              // The error bound is relative to this one term's magnitude.
              const double size = norm3(scalar);

              // n runs from 17 to 21 as cases % 5 runs from 0 to 4, which varies the remainder
              // after a block of 16.
              const int lane = cases % LANES, n = LANES + 1 + cases % 5;
              // Float arrays: three positions, the mass and six second-moment entries. The float
              // lists take no softening.
              std::vector<float> a[10];
              for(auto &v : a)
                v.assign(n, 0.0f);
              for(int j = 0; j < n; j++)
                {
                  const bool it = j == lane;
                  a[0][j]       = off(it ? s[0] : s[0] + to_int(0.01 * (j + 1)), ref[0]);
                  a[1][j]       = off(s[1], ref[1]);
                  a[2][j]       = off(s[2], ref[2]);
                  a[3][j]       = it ? static_cast<float>(m) : 0.0f;
                  for(int k = 0; k < 6; k++)
                    a[4 + k][j] = it ? static_cast<float>(Q[k]) : 0.0f;
                }
              const float tf[3] = {off(t[0], ref[0]), off(t[1], ref[1]), off(t[2], ref[2])};
              double vec[3]     = {0, 0, 0};
              if(len > 0)
                gwalk_sum_nodes_float(tf, gwalk_float_node_list{a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(),
                                                                a[6].data(), a[7].data(), a[8].data(), a[9].data(), n},
                                      vec);
              else
                gwalk_sum_particles_float(tf, gwalk_float_particle_list{a[0].data(), a[1].data(), a[2].data(), a[3].data(), n}, vec);
              const double diff[3] = {vec[0] - scalar[0], vec[1] - scalar[1], vec[2] - scalar[2]};
              // Checks the norm of the error vector, not each axis.
              EXPECT_LE(norm3(diff), BOUND * size) << "lane " << lane << " of " << n;
            }
    }

  // 2000 particles and as many nodes around a target, beyond the unit softening
  const int n               = 2000;
  // Target within a few thousandths of the reference, as in the double long-list test.
  const MyIntPosType ref[3] = {to_int(50), to_int(50), to_int(50)};
  const MyIntPosType t[3]   = {ref[0] + to_int(0.003), ref[1] - to_int(0.002), ref[2]};
  std::vector<float> a[10];
  for(auto &v : a)
    v.resize(n);
  double scalar_p[3] = {0, 0, 0}, scalar_n[3] = {0, 0, 0}, size_p = 0, size_n = 0;
  for(int j = 0; j < n; j++)
    {
      MyIntPosType s[3];
      for(int k = 0; k < 3; k++)
        s[k] = ref[k] + to_int(0.2 + 2 * uni(rng)) * (uni(rng) < 0.5 ? 1 : -1);
      // Every source has the same second-moment shape, scaled by its mass, with qq for a side of
      // 0.1.
      const double m = uni(rng), qq = m * 0.01 / 12;
      const double Q[6] = {qq, 0.1 * qq, 0, qq, 0, 2 * qq};
      for(int k = 0; k < 3; k++)
        a[k][j] = static_cast<float>(FAC * static_cast<double>(static_cast<MySignedIntPosType>(s[k] - ref[k])));
      a[3][j] = static_cast<float>(m);
      for(int k = 0; k < 6; k++)
        a[4 + k][j] = static_cast<float>(Q[k]);
      double d[3], ap[3] = {0, 0, 0}, an[3] = {0, 0, 0};
      gwalk_offset(t, s, FAC, d);
      gwalk_pair_acc(t, 0.0, s, m, 0.0, FAC, ap);
      gwalk_node_acc(d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2], m, Q, 0.0, an);
      for(int k = 0; k < 3; k++)
        {
          scalar_p[k] += ap[k];
          scalar_n[k] += an[k];
        }
      // Sums of the terms' magnitudes, one for the particles and one for the nodes, used as the
      // scales of the bound.
      size_p += norm3(ap);
      size_n += norm3(an);
    }
  float tf[3];
  for(int k = 0; k < 3; k++)
    tf[k] = static_cast<float>(FAC * static_cast<double>(static_cast<MySignedIntPosType>(t[k] - ref[k])));
  double vp[3] = {0, 0, 0}, vn[3] = {0, 0, 0};
  gwalk_sum_particles_float(tf, gwalk_float_particle_list{a[0].data(), a[1].data(), a[2].data(), a[3].data(), n}, vp);
  gwalk_sum_nodes_float(tf, gwalk_float_node_list{a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(), a[6].data(),
                                                  a[7].data(), a[8].data(), a[9].data(), n},
                        vn);
  for(int k = 0; k < 3; k++)
    {
      EXPECT_NEAR(vp[k], scalar_p[k], BOUND * size_p) << "particles, axis " << k;
      EXPECT_NEAR(vn[k], scalar_n[k], BOUND * size_n) << "nodes, axis " << k;
    }
}

// For random groups, nodes and criteria: whenever one target of the group
// would open a node by its own test, the group opens it.
TEST(GravityLists, GroupOpensWhatAnyTargetOpens)
{
  // Compares the group test with each target's own test over 20000 random cases. Even cases use
  // the geometric criterion and odd cases the relative one.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uni(0, 1);
  // Softening classes 0.002, 0.004 and so on, followed by two more entries, 0 and 1e37.
  double soft[NSOFTCLASSES + 2];
  for(int k = 0; k < NSOFTCLASSES; k++)
    soft[k] = 0.002 * (k + 1);
  soft[NSOFTCLASSES]     = 0;
  soft[NSOFTCLASSES + 1] = 1e37;
  long long opened_by_some = 0, kept = 0;
  for(int c = 0; c < 20000; c++)
    {
      const bool rel         = c % 2;
      // The three leading parameters are drawn from [0.3, 0.8), [0.8, 1.2) and [0.001, 0.021).
      const gwalk_params par = gwalk_make_params(0.3 + 0.5 * uni(rng), 0.8 + 0.4 * uni(rng), 0.001 + 0.02 * uni(rng), rel, FAC, soft);
      const int ntarget      = 1 + static_cast<int>(8 * uni(rng));
      // The group's extent is log-uniform between 0.001 and 0.1 units.
      const double spread    = 0.1 * std::pow(10.0, -2 * uni(rng));
      std::vector<MyIntPosType> x(3 * ntarget);
      std::vector<double> aold(ntarget);
      std::vector<int> cls(ntarget);
      MyIntPosType lo[3], range[3];
      for(int t = 0; t < ntarget; t++)
        {
          for(int k = 0; k < 3; k++)
            x[3 * t + k] = to_int(50 + spread * uni(rng));
          // About 5% of targets get an old acceleration of 0, the rest one in [0, 10).
          aold[t] = uni(rng) < 0.05 ? 0 : 10 * uni(rng);
          cls[t]  = static_cast<int>(NSOFTCLASSES * uni(rng));
        }
      // The group test is given only the smallest old acceleration and the smallest softening of
      // its targets, together with their bounding box.
      double aold_min = aold[0], h_min = soft[cls[0]];
      for(int k = 0; k < 3; k++)
        {
          // All targets lie at 50 + spread * u, so the unsigned comparisons order them as lengths
          // and mx - mn never wraps.
          MyIntPosType mn = x[k], mx = x[k];
          for(int t = 1; t < ntarget; t++)
            {
              mn = std::min(mn, x[3 * t + k]);
              mx = std::max(mx, x[3 * t + k]);
            }
          lo[k]    = mn;
          range[k] = mx - mn;
        }
      for(int t = 1; t < ntarget; t++)
        {
          aold_min = std::min(aold_min, aold[t]);
          h_min    = std::min(h_min, soft[cls[t]]);
        }
      // a node of level 8..16 near the group
      const int level        = 8 + static_cast<int>(9 * uni(rng));
      const double side      = gwalk_node_side(level, FAC);
      MyIntPosType center[3], s[3];
      for(int k = 0; k < 3; k++)
        {
          center[k] = to_int(50 + spread / 2 + (uni(rng) - 0.5) * 8 * side);
          s[k]      = center[k] + to_int((uni(rng) - 0.5) * side);
        }
      const double Q[6] = {0, 0, 0, 0, 0, 0};
      // maxsoft lies in [0, NSOFTCLASSES) and minsoft in [0, maxsoft].
      const int maxsoft = static_cast<int>(NSOFTCLASSES * uni(rng)), minsoft = static_cast<int>((maxsoft + 1) * uni(rng));
      const double mass = uni(rng);
      const gwalk_node nd{center, s, Q, mass, level, maxsoft, minsoft};
      bool some = false;
      for(int t = 0; t < ntarget; t++)
        {
          double acc[3] = {0, 0, 0};
          // some becomes true when any single target's test opens the node. The acceleration such
          // a call may add is not used.
          some |= gwalk_node_open_or_interact(par, gwalk_target{&x[3 * t], aold[t], soft[cls[t]]}, nd, acc);
        }
      // Starts at -1 and is set by the group test. It is only checked below when the group keeps
      // the node.
      double r2box     = -1;
      const bool group = gwalk_group_opens_node(par, lo, range, aold_min, h_min, level, center, s, mass, maxsoft, minsoft, r2box);
      // the group's distance, which sorts kept nodes into the Newtonian
      // list, is never beyond that of a target
      for(int t = 0; t < ntarget && !group; t++)
        {
          double d[3];
          gwalk_offset(&x[3 * t], s, FAC, d);
          // When the group keeps the node, its distance r2box must not exceed any target's squared
          // distance to the node's mass centre.
          ASSERT_LE(r2box, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) << "case " << c;
        }
      opened_by_some += some;
      kept += !group;
      if(some)
        {
          // The group must open every node that at least one of its targets opens on its own.
          ASSERT_TRUE(group) << "case " << c << ": a target opens the node, its group keeps it";
        }
    }
  // both outcomes occur often
  EXPECT_GT(opened_by_some, 2000);
  // Out of 20000 cases, each outcome must occur more than 2000 times, so neither assertion passes
  // only because one outcome never arises.
  EXPECT_GT(kept, 2000);
}
