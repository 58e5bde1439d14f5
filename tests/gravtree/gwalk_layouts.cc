// Writes the outcome of the gravity walk over one fixed scene, for the
// comparison of task layouts in gwalk_layouts_test.py: per particle, by ID,
// "ID ax ay az GravCost", of a geometric walk and of a relative one that
// follows it, into PREFIX.geometric and PREFIX.relative (task 0), with double
// kernels, and the same with float kernels into PREFIX.geometric_float and
// PREFIX.relative_float.
//   mpiexec ... gwalk_layouts PREFIX STRAY_EVERY
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gwalk_scene.h"

using namespace vortan_test;

namespace
{
void write(const std::vector<outcome> &res, const std::string &path)
{
  FILE *fd = fopen(path.c_str(), "w");
  if(!fd)
    {
      perror(path.c_str());
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  for(const outcome &o : res)
    fprintf(fd, "%lld %.17g %.17g %.17g %d\n", o.id, o.acc[0], o.acc[1], o.acc[2], o.cost);
  fclose(fd);
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm c = start_with_listeners(256, "gwalk_layouts_out");
  if(argc < 3)
    {
      fprintf(stderr, "usage: gwalk_layouts PREFIX STRAY_EVERY\n");
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  int rank;
  MPI_Comm_rank(c, &rank);
  set_test_softenings();
  {
    walk_scene W(make_scene(SCENE_PLUMMER, 3000, 21), atoi(argv[2]));
    for(bool single : {false, true})
      {
        W.T.FloatKernels = single;
        W.walk({0, 0.5, 0});
        std::vector<outcome> geometric = gather_by_id(W.S.Sp);
        W.set_oldacc();
        W.walk({1, 0.5, 0.005});
        std::vector<outcome> relative = gather_by_id(W.S.Sp);
        const std::string suffix      = single ? "_float" : "";
        if(rank == 0)
          {
            write(geometric, std::string(argv[1]) + ".geometric" + suffix);
            write(relative, std::string(argv[1]) + ".relative" + suffix);
          }
      }
  }
  finish_processes();
  return 0;
}
