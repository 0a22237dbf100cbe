// The module's set code, built into tarvctl under names of its own (see
// core_names.h).  The C headers it reaches through uthash come first, so the
// renaming touches only the core.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core_names.h"
#include "tarv_set.cpp"
