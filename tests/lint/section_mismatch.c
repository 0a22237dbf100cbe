/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Appended to tarv_linux.c by scripts/kernel-lint.sh: run-time code that
 * calls start code, which modpost must refuse.
 */
static noinline int __init tarv_lint_start_only(void)
{
	return 1;
}

int tarv_lint_after_start(void);
int tarv_lint_after_start(void)
{
	return tarv_lint_start_only();
}
