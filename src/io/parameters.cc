/*
 * Keeps a table of named run parameters, each tied to a caller-owned variable, and fills those
 * variables from a text file of tag-value lines. Callers register every parameter with add_param
 * before read_parameter_file runs. Task 0 reads the file, matches each tag, converts the value
 * with store_value, and echoes each accepted line through format_line to stdout and to a
 * "-usedvalues" report. Seen and ParameterSequence are set up only by read_parameter_file and
 * record which tags appeared and in what order. write_used_parameters then replays that order, so
 * it must run after a read.
 */
#include "io/parameters.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "data/macros.h"
#include "io/plain_files.h"

// Appends one entry to the parallel tables; buf must outlive every later read or write of the
// value. For strings, size is the buffer capacity including the terminator.
void parameters::add_param(const char *name, void *buf, int type, int flag, size_t size)
{
  if(NParameters >= MAX_PARAMETERS)
    FATAL_ERROR("exceeded MAX_PARAMETERS=%d", MAX_PARAMETERS);
  // A tag of MAXLEN_PARAM_TAG-1 characters plus its terminator fills the slot exactly.
  if(strlen(name) > MAXLEN_PARAM_TAG - 1)
    FATAL_ERROR("parameter '%s' too long", name);
  if(type == PARAM_STRING && size == 0)
    FATAL_ERROR("string parameter '%s' registered without the size of its buffer", name);

  strcpy(ParametersTag[NParameters], name);
  ParametersValue[NParameters]      = buf;
  ParametersSize[NParameters]       = size;
  ParametersType[NParameters]       = type;
  ParametersChangeable[NParameters] = flag;
  NParameters++;
}

// Prints the tag left-aligned in a field MAXLEN_PARAM_TAG wide, then the value. The format is
// built at run time because its width comes from the constant. Any type other than double or
// string prints as int.
void parameters::format_line(char *out, size_t outlen, int i) const
{
  char fmt[32];
  switch(ParametersType[i])
    {
      case PARAM_DOUBLE:
        // "%%" yields a literal percent sign, so a width of 40 would give the format "%-40s%g\n".
        snprintf(fmt, sizeof(fmt), "%%-%ds%%g\n", MAXLEN_PARAM_TAG);
        snprintf(out, outlen, fmt, ParametersTag[i], *static_cast<double *>(ParametersValue[i]));
        break;
      case PARAM_STRING:
        snprintf(fmt, sizeof(fmt), "%%-%ds%%s\n", MAXLEN_PARAM_TAG);
        snprintf(out, outlen, fmt, ParametersTag[i], static_cast<char *>(ParametersValue[i]));
        break;
      default:
        snprintf(fmt, sizeof(fmt), "%%-%ds%%d\n", MAXLEN_PARAM_TAG);
        snprintf(out, outlen, fmt, ParametersTag[i], *static_cast<int *>(ParametersValue[i]));
        break;
    }
}

// Converts and stores one value; returns non-zero (after printing why) when the
// value cannot be taken as it stands, instead of silently storing 0 or a prefix.
int parameters::store_value(const char *fname, int lineno, int i, const char *value)
{
  const char *tag = ParametersTag[i];
  switch(ParametersType[i])
    {
      case PARAM_DOUBLE:
        {
          char *end;
          errno    = 0;
          // end == value means no digits were read, and a non-zero *end means trailing text such
          // as "1.5x". The isfinite test rejects "inf" and "nan", which strtod accepts.
          double v = strtod(value, &end);
          // Underflow to a tiny or subnormal value is fine; overflow is not.
          if(end == value || *end != 0 || (errno == ERANGE && std::fabs(v) == HUGE_VAL) || !std::isfinite(v))
            {
              printf("Error in file %s, line %d:   Tag '%s' has value '%s', which is not a valid number.\n", fname, lineno, tag, value);
              return 1;
            }
          *static_cast<double *>(ParametersValue[i]) = v;
          return 0;
        }
      case PARAM_INT:
        {
          char *end;
          errno  = 0;
          long v = strtol(value, &end, 10);
          // The range test matters where long is wider than int: "3000000000" parses into a 64-bit
          // long without ERANGE but exceeds INT_MAX.
          if(end == value || *end != 0 || errno == ERANGE || v < INT_MIN || v > INT_MAX)
            {
              printf("Error in file %s, line %d:   Tag '%s' has value '%s', which is not a valid integer.\n", fname, lineno, tag, value);
              return 1;
            }
          *static_cast<int *>(ParametersValue[i]) = static_cast<int>(v);
          return 0;
        }
      default:
        {
          const char *v = value;
          // The literal value OUTPUT_DIR is replaced by that environment variable, and the size
          // check below applies to the replacement.
          if(strcmp(value, "OUTPUT_DIR") == 0)
            {
              v = getenv("OUTPUT_DIR");
              if(!v)
                FATAL_ERROR("no environment variable OUTPUT_DIR found");
            }
          // The terminator needs one byte, so a buffer of size 8 takes at most 7 characters.
          if(strlen(v) >= ParametersSize[i])
            {
              printf("Error in file %s, line %d:   Tag '%s' has a value of %zu characters; at most %zu fit.\n", fname, lineno, tag,
                     strlen(v), ParametersSize[i] - 1);
              return 1;
            }
          strcpy(static_cast<char *>(ParametersValue[i]), v);
          return 0;
        }
    }
}

// Returns non-zero if anything failed. Each error is printed and reading continues, so a single
// pass lists every problem. Tasks other than 0 return 0 without reading.
int parameters::read_parameter_file(const char *fname)
{
  // The loop covers all MAX_PARAMETERS slots, not just NParameters, so every slot starts unset.
  for(int i = 0; i < MAX_PARAMETERS; i++)
    {
      Seen[i]              = false;
      ParameterSequence[i] = -1;
    }
  if(ThisTask != 0)
    return 0;

  int errorFlag = 0, nseq = 0;
  bool not_regular;
  FILE *fd = open_input_file(fname, &not_regular);
  if(!fd)
    {
      if(not_regular)
        printf("Parameter file %s is not a regular file.\n", fname);
      else
        printf("Parameter file %s not found.\n", fname);
      errorFlag = 1;
    }
  else
    {
      char usedname[MAXLEN_PATH_EXTRA];
      // snprintf returns the untruncated length, so namelen >= the buffer size detects a cut-off
      // name.
      int namelen = snprintf(usedname, sizeof(usedname), "%s-usedvalues", fname);
      FILE *fdout = nullptr;
      if(namelen < 0 || namelen >= (int)sizeof(usedname))
        {
          // a truncated name could be that of another file
          printf("Error: the path of the parameter file is too long (%zu characters) to name its report '...-usedvalues' (at most %zu "
                 "characters): '%s'\n",
                 strlen(fname), sizeof(usedname) - 1 - strlen("-usedvalues"), fname);
          errorFlag = 1;
        }
      else if(!(fdout = open_plain_file(usedname, "w")))
        {
          printf("error opening file '%s' \n", usedname);
          errorFlag = 1;
        }
      else
        {
          printf("Obtaining parameters from file '%s':\n\n", fname);
          // The two extra bytes hold the newline and terminator of a line that is exactly
          // MAXLEN_PARAMFILE_LINE long.
          char buf[MAXLEN_PARAMFILE_LINE + 2];
          int lineno = 0;
          while(fgets(buf, sizeof(buf), fd))
            {
              lineno++;
              // a byte-order mark that an editor put before the first tag
              if(lineno == 1 && strncmp(buf, "\xEF\xBB\xBF", 3) == 0)
                memmove(buf, buf + 3, strlen(buf + 3) + 1);
              size_t len = strlen(buf);
              // With no newline, fgets stopped at capacity. A final line that lacks a newline has
              // reached end of file instead, and is accepted.
              if(len > 0 && buf[len - 1] != '\n' && !feof(fd))
                {
                  printf("Error in file %s:   line %d is longer than %d characters.\n", fname, lineno, MAXLEN_PARAMFILE_LINE);
                  errorFlag = 1;
                  int c; // skip the rest of the overlong line
                  while((c = fgetc(fd)) != EOF && c != '\n')
                    ;
                  continue;
                }

              char tag[MAXLEN_PARAMFILE_LINE + 2], value[MAXLEN_PARAMFILE_LINE + 2];
              // Blank lines and lone tags are skipped. Words after the value are ignored. Both
              // buffers are as large as the line, so %s cannot overrun them.
              if(sscanf(buf, "%s%s", tag, value) < 2)
                continue;
              if(tag[0] == '%' || tag[0] == '#')
                continue;

              int j = -1;
              for(int i = 0; i < NParameters; i++)
                if(strcmp(tag, ParametersTag[i]) == 0)
                  {
                    j = i;
                    break;
                  }
              if(j < 0)
                {
                  printf("Error in file %s:   Tag '%s' not allowed\n", fname, tag);
                  errorFlag = 1;
                  continue;
                }
              // Only the first value of a tag is kept; each later line for it is reported.
              if(Seen[j])
                {
                  printf("Error in file %s:   Tag '%s' multiply defined.\n", fname, tag);
                  errorFlag = 1;
                  continue;
                }
              // Seen is set even if conversion fails, so the tag is not also reported as missing.
              // Each index is stored at most once, so nseq never exceeds NParameters.
              ParameterSequence[nseq++] = j;
              Seen[j]                   = true;
              if(store_value(fname, lineno, j, value))
                {
                  errorFlag = 1;
                  continue;
                }
              char line[MAXLEN_PATH_EXTRA];
              // The echo comes from the stored value, not the text, so "1e3" is written as "1000".
              format_line(line, sizeof(line), j);
              fputs(line, fdout);
              printf("        %s", line);
            }
          if(ferror(fd))
            {
              printf("Error reading parameter file %s: %s\n", fname, strerror(errno));
              errorFlag = 1;
            }
          // A failed close can mean that buffered lines never reached the report.
          if(fclose(fdout) != 0)
            {
              printf("error writing file '%s' \n", usedname);
              errorFlag = 1;
            }
          printf("\n");
        }
      fclose(fd);
    }

  // This runs even when the file could not be opened, so every registered tag is then listed.
  for(int i = 0; i < NParameters; i++)
    if(!Seen[i])
      {
        printf("Error. I miss a value for tag '%s' in parameter file '%s'.\n", ParametersTag[i], fname);
        errorFlag = 1;
      }
  return errorFlag;
}

// dirname is joined to fname without a separator. A failed mkdir only shows up when the open
// fails. Slots still at -1 are tags that were never read.
void parameters::write_used_parameters(const char *dirname, const char *fname)
{
  if(ThisTask != 0)
    return;
  mkdir(dirname, 02755);
  char path[MAXLEN_PATH_EXTRA];
  snprintf(path, sizeof(path), "%s%s", dirname, fname);
  FILE *fd = open_plain_file(path, "w");
  if(!fd)
    FATAL_ERROR("Can't open file '%s'", path);
  for(int k = 0; k < NParameters; k++)
    {
      int i = ParameterSequence[k];
      if(i < 0)
        continue;
      char line[MAXLEN_PATH_EXTRA];
      format_line(line, sizeof(line), i);
      fputs(line, fd);
    }
  if(fclose(fd) != 0)
    FATAL_ERROR("Error writing file '%s': %s", path, strerror(errno));
}
