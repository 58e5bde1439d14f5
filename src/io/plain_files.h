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

#endif
