#include <gsl/gsl_errno.h>
#include <mpi.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "data/macros.h"
#include "io/plain_files.h"

namespace
{
constexpr int ERRBUF = 8000;

void build_report(char *prefix, char *msg, const char *kind, const char *func, const char *file, int line, const char *fmt, va_list l)
{
  int rank = 0, init = 0;
  MPI_Initialized(&init);
  if(init)
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  snprintf(prefix, ERRBUF, "Code %s on task=%d, function %s(), file %s, line %d", kind, rank, func, file, line);
  vsnprintf(msg, ERRBUF, fmt, l);
}

// The report goes out in one write of its own, after whatever was buffered
// before: ranks that fail together then cannot split each other's lines (a
// pipe keeps writes of up to PIPE_BUF bytes whole).
void emit_report(const char *prefix, const char *msg)
{
  static char text[2 * ERRBUF + 4];
  fflush(stdout);
  int n = snprintf(text, sizeof(text), "%s: %s\n", prefix, msg);
  size_t len = n < 0 ? 0 : std::min<size_t>(n, sizeof(text) - 1);
  for(size_t done = 0; done < len;)
    {
      ssize_t w = write(STDOUT_FILENO, text + done, len - done);
      if(w < 0 && errno == EINTR)
        continue;
      if(w <= 0)
        break;
      done += w;
    }
}
}  // namespace

void vortan_fatal_error(const char *func, const char *file, int line, const char *fmt, ...)
{
  static char prefix[ERRBUF], msg[ERRBUF];
  va_list l;
  va_start(l, fmt);
  build_report(prefix, msg, "termination", func, file, line, fmt, l);
  va_end(l);
  emit_report(prefix, msg);
  int init = 0, fin = 0;
  MPI_Initialized(&init);
  MPI_Finalized(&fin);
  if(init && !fin)
    {
      // The launcher stops forwarding output once the job is aborted; give it a
      // moment to pass this message on first.
      usleep(300000);
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  // Reached only without a live MPI job; never report a fatal error as success.
  exit(1);
}

namespace
{
char NumericalContext[1000] = "";

void gsl_error_to_fatal(const char *reason, const char *file, int line, int gsl_errno)
{
  FATAL_ERROR("the numerical library (GSL) failed: %s (error %d, %s, %s:%d)\n%s%s%s", reason, gsl_errno, gsl_strerror(gsl_errno), file,
              line, NumericalContext[0] ? "while computing " : "", NumericalContext, NumericalContext[0] ? "\n" : "");
}
}  // namespace

void vortan_install_gsl_error_handler() { gsl_set_error_handler(gsl_error_to_fatal); }

void vortan_numerical_context(const char *fmt, ...)
{
  va_list l;
  va_start(l, fmt);
  vsnprintf(NumericalContext, sizeof(NumericalContext), fmt, l);
  va_end(l);
}

void vortan_run_warning(const char *func, const char *file, int line, const char *fmt, ...)
{
  static char prefix[ERRBUF], msg[ERRBUF];
  va_list l;
  va_start(l, fmt);
  build_report(prefix, msg, "warning", func, file, line, fmt, l);
  va_end(l);
  emit_report(prefix, msg);
  if(FILE *fd = open_plain_file("WARNINGS", "w"))
    fclose(fd);
}
