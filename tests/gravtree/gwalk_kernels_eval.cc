// Evaluates the gravity-walk kernels on cases read from standard input, one
// per line, and prints one line of results per case (%.17g), for the numpy
// checks of gwalk_kernels_test.py. Cases:
//   pair r2 h                          -> f phi         (gwalk_pair_factor, gwalk_pair_potential)
//   pairacc x0 x1 x2 h_i s0 s1 s2 m h_s fac -> ax ay az  (gwalk_pair_acc)
//   factors r2 h                       -> g1 g2 g3      (gwalk_node_factors)
//   node dx dy dz mass q0..q5 h        -> ax ay az      (gwalk_node_acc, r2 from d)
//   reach level c0 c1 c2 x0 x1 x2      -> open          (gwalk_target_within_node_reach)
//   accuracy rel theta thetamax errtol len mass r2 aold -> open
//   softening F0 F1 F2 F3 maxsoft minsoft r2 h_i        -> open h
//   decide rel theta thetamax errtol fac F0 F1 F2 F3
//          x0 x1 x2 aold h_i
//          level c0 c1 c2 s0 s1 s2 mass q0..q5 maxsoft minsoft -> open ax ay az
//   direct n fac [target...], then n lines x0 x1 x2 mass h
//                                      -> per target (all particles when none are listed) ax ay az pot
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gravtree/gravity_direct.h"
#include "gravtree/gwalk_kernels.h"

namespace
{
void put(const std::vector<double> &v)
{
  for(size_t k = 0; k < v.size(); k++)
    printf(k ? " %.17g" : "%.17g", v[k]);
  printf("\n");
}

gwalk_params read_params(std::istream &in, bool with_fac)
{
  int rel;
  double theta, thetamax, errtol, fac = 1, soft[NSOFTCLASSES + 2];
  in >> rel >> theta >> thetamax >> errtol;
  if(with_fac)
    in >> fac;
  for(double &s : soft)
    in >> s;
  return gwalk_make_params(theta, thetamax, errtol, rel != 0, fac, soft);
}
}  // namespace

int main()
{
  std::string line;
  while(std::getline(std::cin, line))
    {
      std::istringstream in(line);
      std::string what;
      if(!(in >> what))
        continue;
      if(what == "pair")
        {
          double r2, h;
          in >> r2 >> h;
          put({gwalk_pair_factor(r2, h), gwalk_pair_potential(r2, h)});
        }
      else if(what == "pairacc")
        {
          MyIntPosType x[3], xs[3];
          double h_i, m, h_s, fac, acc[3] = {0, 0, 0};
          in >> x[0] >> x[1] >> x[2] >> h_i >> xs[0] >> xs[1] >> xs[2] >> m >> h_s >> fac;
          gwalk_pair_acc(x, h_i, xs, m, h_s, fac, acc);
          put({acc[0], acc[1], acc[2]});
        }
      else if(what == "factors")
        {
          double r2, h, g1, g2, g3;
          in >> r2 >> h;
          gwalk_node_factors(r2, h, g1, g2, g3);
          put({g1, g2, g3});
        }
      else if(what == "node")
        {
          double d[3], mass, q[6], h, acc[3] = {0, 0, 0};
          in >> d[0] >> d[1] >> d[2] >> mass;
          for(double &x : q)
            in >> x;
          in >> h;
          gwalk_node_acc(d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2], mass, q, h, acc);
          put({acc[0], acc[1], acc[2]});
        }
      else if(what == "reach")
        {
          int level;
          MyIntPosType c[3], x[3];
          in >> level >> c[0] >> c[1] >> c[2] >> x[0] >> x[1] >> x[2];
          put({double(gwalk_target_within_node_reach(level, c, x))});
        }
      else if(what == "accuracy")
        {
          int rel;
          double theta, thetamax, errtol, len, mass, r2, aold;
          in >> rel >> theta >> thetamax >> errtol >> len >> mass >> r2 >> aold;
          double soft[NSOFTCLASSES + 2] = {0, 0, 0, 1e37};
          gwalk_params par              = gwalk_make_params(theta, thetamax, errtol, rel != 0, 1, soft);
          put({double(gwalk_open_by_accuracy(par, len, mass, r2, aold))});
        }
      else if(what == "softening")
        {
          double soft[NSOFTCLASSES + 2], r2, h_i, h;
          int maxsoft, minsoft;
          for(double &s : soft)
            in >> s;
          in >> maxsoft >> minsoft >> r2 >> h_i;
          gwalk_params par = gwalk_make_params(0.5, 1, 0.005, false, 1, soft);
          bool open        = gwalk_open_by_softening(par, maxsoft, minsoft, r2, h_i, h);
          put({double(open), h});
        }
      else if(what == "decide")
        {
          gwalk_params par = read_params(in, true);
          MyIntPosType x[3], c[3], s[3];
          double aold, h_i, mass, q[6], acc[3] = {0, 0, 0};
          int level, maxsoft, minsoft;
          in >> x[0] >> x[1] >> x[2] >> aold >> h_i >> level >> c[0] >> c[1] >> c[2] >> s[0] >> s[1] >> s[2] >> mass;
          for(double &v : q)
            in >> v;
          in >> maxsoft >> minsoft;
          gwalk_target t{x, aold, h_i};
          gwalk_node n{c, s, q, mass, level, maxsoft, minsoft};
          bool open = gwalk_node_open_or_interact(par, t, n, acc);
          put({double(open), acc[0], acc[1], acc[2]});
        }
      else if(what == "direct")
        {
          int n;
          double fac;
          in >> n >> fac;
          std::vector<int> targets;
          for(int t; in >> t;)
            targets.push_back(t);
          in.clear();
          int ntarget = targets.empty() ? n : int(targets.size());
          std::vector<MyIntPosType> pos(3 * n);
          std::vector<double> mass(n), h(n), acc(3 * ntarget), pot(ntarget);
          for(int i = 0; i < n; i++)
            std::cin >> pos[3 * i] >> pos[3 * i + 1] >> pos[3 * i + 2] >> mass[i] >> h[i];
          std::getline(std::cin, line);
          gravity_direct_summation(n, reinterpret_cast<const MyIntPosType(*)[3]>(pos.data()), mass.data(), h.data(), fac, ntarget,
                                   targets.empty() ? nullptr : targets.data(), reinterpret_cast<double(*)[3]>(acc.data()), pot.data());
          for(int t = 0; t < ntarget; t++)
            put({acc[3 * t], acc[3 * t + 1], acc[3 * t + 2], pot[t]});
        }
      else
        {
          fprintf(stderr, "unknown case '%s'\n", what.c_str());
          return 1;
        }
      if(in.fail())
        {
          fprintf(stderr, "malformed case: %s\n", line.c_str());
          return 1;
        }
    }
  return 0;
}
