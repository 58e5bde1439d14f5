/*
 * Wraps fwrite, fread, fclose and fsync so that any short or failed transfer ends the run with
 * FATAL_ERROR. For write-side failures, the message carries the note from discard_incomplete_file,
 * which removes the temporary file and the files of its set. Each complete transfer adds its bytes
 * to byte_count.
 */
#include "io/io_streamcount.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "data/macros.h"

size_t io_streamcount::my_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
  // A missing stream or an empty transfer returns 0 and counts nothing.
  if(!stream)
    return 0;
  if(size == 0 || nmemb == 0)
    return 0;

  size_t nwritten = fwrite(ptr, size, nmemb, stream);
  if(nwritten != nmemb)
    {
      // errno is saved first because discard_incomplete_file, evaluated as an argument, calls
      // unlink and may change it.
      int err = errno;
      FATAL_ERROR("I/O error (fwrite) has occured: %s\nfile: '%s'\n%s", strerror(err), stream_name ? stream_name : "?",
                  discard_incomplete_file());
    }

  byte_count += (long long)(size * nmemb);
  return nwritten;
}

size_t io_streamcount::my_fread(void *ptr, size_t size, size_t nmemb, FILE *stream)
{
  if(!stream)
    return 0;
  if(size == 0 || nmemb == 0)
    return 0;

  size_t nread = fread(ptr, size, nmemb, stream);
  if(nread != nmemb)
    {
      if(feof(stream))
        FATAL_ERROR("I/O error (fread) has occured: end of file\nfile: '%s', expected %zu more bytes\n",
                    stream_name ? stream_name : "?", size * nmemb);
      else
        FATAL_ERROR("I/O error (fread) has occured: %s\nfile: '%s'\n", strerror(errno), stream_name ? stream_name : "?");
    }

  byte_count += (long long)(size * nmemb);
  return nread;
}

void io_streamcount::my_fclose(FILE *stream)
{
  if(!stream)
    return;
  int flush_failed = fflush(stream);
  // Each errno is taken right after its call. fclose runs even after a failed flush, so the stream
  // is released before the run ends. A flush error is reported ahead of a close error.
  int flush_errno = errno;
  int close_failed = fclose(stream);
  int close_errno = errno;
  if(flush_failed)
    FATAL_ERROR("I/O error (fflush) has occured: %s\nfile: '%s'\n%s", strerror(flush_errno), stream_name ? stream_name : "?",
                discard_incomplete_file());
  if(close_failed)
    FATAL_ERROR("I/O error (fclose) has occured: %s\nfile: '%s'\n%s", strerror(close_errno), stream_name ? stream_name : "?",
                discard_incomplete_file());
}

void io_streamcount::my_fsync_file(const char *name)
{
  int fd = open(name, O_RDONLY);
  if(fd < 0)
    FATAL_ERROR("I/O error (open for fsync) has occured: %s\nfile: '%s'\n%s", strerror(errno), name, discard_incomplete_file());
  int failed = fsync(fd), err = errno;
  close(fd);
  // EINVAL and EROFS mean the file cannot be synced, and it is left as it is.
  if(failed && err != EINVAL && err != EROFS)
    FATAL_ERROR("I/O error (fsync) has occured: %s\nfile: '%s'\n%s", strerror(err), name, discard_incomplete_file());
}

const char *io_streamcount::discard_incomplete_file()
{
  // The note is static, so the pointer returned into the FATAL_ERROR message stays valid.
  static char note[8200];
  note[0] = 0;
  if(!discard_on_error && discard_with_it.empty())
    return note;
  size_t used = 0;
  auto add    = [&used](const char *fmt, const char *name, const char *why) {
    if(used < sizeof(note))
      used += snprintf(note + used, sizeof(note) - used, fmt, name, why);
  };
  if(!discard_on_error)
    ;
  else if(unlink(discard_on_error) == 0)
    add("the incomplete file '%s' was removed%s\n", discard_on_error, "");
  else if(errno != ENOENT)
    add("the incomplete file '%s' could not be removed: %s\n", discard_on_error, strerror(errno));
  for(const std::string &other : discard_with_it)
    if(unlink(other.c_str()) == 0)
      add("'%s', written for the same set, was removed%s\n", other.c_str(), "");
  // Both are cleared, so a second call removes nothing and returns an empty note.
  discard_on_error = nullptr;
  discard_with_it.clear();
  return note;
}
