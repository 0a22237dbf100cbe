// SPDX-License-Identifier: GPL-2.0
/*
 * tarv_blocker: takes, before tarv loads, one of the two things tarv's start
 * needs, so that the lifecycle tests can watch tarv's load fail cleanly.
 *
 *   take=chrdev  registers character major 239 (all 256 minors)
 *   take=proc    creates the directory /proc/driver/tarv
 *
 * Test-only; never installed.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/string.h>

#define BLOCKER_MAJOR	239
#define BLOCKER_NAME	"tarv_blocker"

static char *take = "chrdev";
module_param(take, charp, 0444);
MODULE_PARM_DESC(take, "what to occupy: chrdev (major 239) or proc (/proc/driver/tarv)");

static bool major_taken;
static struct proc_dir_entry *proc_dir;

static const struct file_operations blocker_fops = {
	.owner = THIS_MODULE,
};

static int __init blocker_init(void)
{
	int ret;

	if (!strcmp(take, "chrdev")) {
		ret = register_chrdev(BLOCKER_MAJOR, BLOCKER_NAME, &blocker_fops);
		if (ret < 0)
			return ret;
		major_taken = true;
	} else if (!strcmp(take, "proc")) {
		proc_dir = proc_mkdir("driver/tarv", NULL);
		if (!proc_dir)
			return -ENOMEM;
	} else {
		pr_err(BLOCKER_NAME ": take=%s: want chrdev or proc\n", take);
		return -EINVAL;
	}
	pr_info(BLOCKER_NAME ": holding %s\n", take);
	return 0;
}

static void __exit blocker_exit(void)
{
	if (major_taken)
		unregister_chrdev(BLOCKER_MAJOR, BLOCKER_NAME);
	if (proc_dir)
		proc_remove(proc_dir);
}

module_init(blocker_init);
module_exit(blocker_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only: occupies major 239 or /proc/driver/tarv before tarv loads");
