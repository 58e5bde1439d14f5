#ifndef VORTAN_IO_PLAIN_FILES_H
#define VORTAN_IO_PLAIN_FILES_H

// Text files the run writes by name (logs, reports, control files). Such a
// file is never written through a symbolic link that someone left at its
// name: the link is removed and a regular file takes its place, so whatever
// it pointed to stays untouched.

#include <cstdio>

// Opens path for writing ("w": truncated, "a": appended to), as fopen does;
// nullptr with errno set on failure.
FILE *open_plain_file(const char *path, const char *mode);

// Creates path as a new, empty file for writing, whatever was at the name
// before (a file, a symbolic or a hard link): for files the run owns outright,
// such as those written under a temporary name. The old entry is removed and
// the name created exclusively, so nothing is written into a file that
// another name shares. nullptr with errno set on failure.
FILE *create_plain_file(const char *path);

#endif
