/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The listing's worked example, shared by every test that checks the text:
 * one active deny set 3 whose applications 1001 and 1002 were added in that
 * order, whose group table holds 7, whose interface table is empty and
 * whose MAC table holds 02:11:22:33:44:55.
 */
#ifndef TARV_TESTS_LISTING_EXAMPLE_H
#define TARV_TESTS_LISTING_EXAMPLE_H

static const char tarv_listing_example[] =
	"Set 3, deny, active\n"
	" -> Applications\n"
	"    1001\n"
	"    1002\n"
	"\n"
	" -> Groups\n"
	"    7\n"
	"\n"
	" -> Interfaces\n"
	"\n"
	" -> MACs\n"
	"    02:11:22:33:44:55\n"
	"\n";

#endif
