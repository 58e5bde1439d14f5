#ifndef VORTAN_MAIN_MAIN_H
#define VORTAN_MAIN_MAIN_H

#include "build/build_info.h"

// File in the output directory that the run writing there holds a lock on.
#define OUTPUT_LOCK_FILE "vortan.lock"

// Usage text of the command line, printed by the caller on task 0 only.
void print_usage();

#endif
