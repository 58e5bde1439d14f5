#ifndef VORTAN_MAIN_MAIN_H
#define VORTAN_MAIN_MAIN_H

#include "build/build_info.h"

// Usage text of the command line, printed by the caller on task 0 only.
void print_usage();

#endif
