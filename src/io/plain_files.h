#ifndef VORTAN_IO_PLAIN_FILES_H
#define VORTAN_IO_PLAIN_FILES_H

// Text files the run writes by name (logs, reports, control files). Such a
// file is never written through a symbolic link that someone left at its
// name: the link is removed and a regular file takes its place, so whatever
// it pointed to stays untouched. Input files named by the user and the
// control files count only as regular files: a directory reads as an empty
// file or fails late, and opening a FIFO waits for a writer that may never
// come.

#include <cstdio>

// Opens path for writing ("w": truncated, "a": appended to), as fopen does;
// nullptr with errno set on failure.
FILE *open_plain_file(const char *path, const char *mode);

// Opens path for reading if it is a regular file (a symbolic link to one
// included), without waiting on a FIFO. nullptr on failure, with errno set
// and *not_regular telling whether the path exists as something else.
FILE *open_input_file(const char *path, bool *not_regular);

// Whether path exists and is a regular file (a symbolic link to one
// included); *other is set when it exists as something else.
bool is_regular_file(const char *path, bool *other);

// Creates path as a new, empty file for writing, whatever was at the name
// before (a file, a symbolic or a hard link): for files the run owns outright,
// such as those written under a temporary name. The old entry is removed and
// the name created exclusively, so nothing is written into a file that
// another name shares. nullptr with errno set on failure.
FILE *create_plain_file(const char *path);

#endif
