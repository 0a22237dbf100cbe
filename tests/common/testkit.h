/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The tests' shared toolkit, built for the host tests (CMake: tarv_testkit)
 * and for the static guest programs (tests/vm/guest/Makefile): request
 * builders, the listing text, hex and MAC formatting.
 */
#ifndef TARV_TESTKIT_H
#define TARV_TESTKIT_H

#include "listing.h"
#include "requests.h"
#include "text.h"

#endif /* TARV_TESTKIT_H */
