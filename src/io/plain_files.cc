/*
 * Opens files through POSIX descriptors to get creation, link and file-type control, then wraps
 * each in a stdio stream. If fdopen fails, every helper closes the descriptor and keeps errno from
 * that failure.
 */
#include "io/plain_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

FILE *open_plain_file(const char *path, const char *mode)
{
  // Only a leading 'a' matters; any other mode truncates.
  bool append = mode[0] == 'a';
  int flags   = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd      = open(path, flags, 0644);
  if(fd < 0 && errno == ELOOP)
    {
      // O_NOFOLLOW met a link at the name itself; the new file is created
      // exclusively, so a link planted again in between is not followed either
      struct stat st;
      // If lstat or unlink fails, errno is set back to ELOOP so the caller sees the original
      // cause.
      if(lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && unlink(path) == 0)
        fd = open(path, flags | O_EXCL, 0644);
      else
        errno = ELOOP;
    }
  if(fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, append ? "a" : "w");
  if(!f)
    {
      int err = errno;
      close(fd);
      errno = err;
    }
  return f;
}

FILE *open_input_file(const char *path, bool *not_regular)
{
  *not_regular = false;
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if(fd < 0)
    return nullptr;
  struct stat st;
  if(fstat(fd, &st) != 0)
    {
      int err = errno;
      close(fd);
      errno = err;
      return nullptr;
    }
  if(!S_ISREG(st.st_mode))
    {
      close(fd);
      *not_regular = true;
      errno        = EINVAL;
      return nullptr;
    }
  // Once the file is known to be regular, O_NONBLOCK is cleared so later reads block normally.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE *f = fdopen(fd, "r");
  if(!f)
    {
      int err = errno;
      close(fd);
      errno = err;
    }
  return f;
}

// stat follows links. A path that does not exist returns false with *other left false.
bool is_regular_file(const char *path, bool *other)
{
  struct stat st;
  *other = false;
  if(stat(path, &st) != 0)
    return false;
  *other = !S_ISREG(st.st_mode);
  return !*other;
}

FILE *create_plain_file(const char *path)
{
  // Removing the old entry first leaves any other hard-linked names holding the old content.
  // ENOENT is the normal case when the file does not exist yet.
  if(unlink(path) != 0 && errno != ENOENT)
    return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if(fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, "w");
  if(!f)
    {
      int err = errno;
      close(fd);
      errno = err;
    }
  return f;
}
