// SPDX-License-Identifier: GPL-2.0
/*
 * The control device: request decoding and dispatch.
 *
 * Decoding needs nothing of the kernel but the copy from user memory: from
 * the command number and the copied bytes it decides -EINVAL, -EFAULT, or
 * exactly one call of one operation with a pointer to the record.
 */
#include "tarv_core.h"

namespace {

enum class tarv_op : uint8_t {
	mark_app_grp,
	mark_attrs,
	mark_os,
	mark_done,
	mark_control,
	update_flows,
	set_create,
	set_delete,
	set_fill,
	set_remove,
	set_match_macs,
	set_match_macs_remove,
};

struct tarv_command {
	unsigned int number;
	uint8_t size;		/* bytes copied from the caller */
	uint8_t version_at;	/* offset of the version byte */
	tarv_op op;
};

constexpr uint8_t flow_size = sizeof(tarv_flow_desc);
constexpr uint8_t flow_version = offsetof(tarv_flow_desc, version);

constexpr tarv_command tarv_commands[] = {
	{ TARV_IOC_MARK_APP_GRP, flow_size, flow_version, tarv_op::mark_app_grp },
	{ TARV_IOC_MARK_ATTRS, flow_size, flow_version, tarv_op::mark_attrs },
	{ TARV_IOC_MARK_OS, flow_size, flow_version, tarv_op::mark_os },
	{ TARV_IOC_MARK_DONE, flow_size, flow_version, tarv_op::mark_done },
	{ TARV_IOC_MARK_CONTROL, flow_size, flow_version, tarv_op::mark_control },
	{ TARV_IOC_UPDATE_FLOWS, flow_size, flow_version, tarv_op::update_flows },
	{ TARV_IOC_SET_CREATE, sizeof(tarv_set_req), 0, tarv_op::set_create },
	{ TARV_IOC_SET_DELETE, sizeof(tarv_set_req), 0, tarv_op::set_delete },
	{ TARV_IOC_SET_FILL, sizeof(tarv_items_req), 0, tarv_op::set_fill },
	{ TARV_IOC_SET_REMOVE, sizeof(tarv_items_req), 0, tarv_op::set_remove },
	{ TARV_IOC_SET_MATCH_MACS, sizeof(tarv_macs_req), 0, tarv_op::set_match_macs },
	{ TARV_IOC_SET_MATCH_MACS_REMOVE, sizeof(tarv_macs_req), 0, tarv_op::set_match_macs_remove },
};

#if defined(__has_attribute) && __has_attribute(__uninitialized__)
#define TARV_UNINITIALIZED __attribute__((__uninitialized__))
#else
#define TARV_UNINITIALIZED
#endif

/* One buffer, sized and aligned for the largest record, serves every command. */
union tarv_request {
	tarv_flow_desc flow;
	tarv_set_req set;
	tarv_items_req items;
	tarv_macs_req macs;
	unsigned char bytes[72];
};
static_assert(sizeof(tarv_request) == 72, "request buffer is the largest record");

constexpr bool tarv_commands_consistent()
{
	unsigned int nr = 129;
	for (const tarv_command &c : tarv_commands) {
		if (_IOC_NR(c.number) != nr++ || _IOC_TYPE(c.number) != TARV_IOC_TYPE)
			return false;
		if (_IOC_DIR(c.number) != _IOC_WRITE || _IOC_SIZE(c.number) != c.size)
			return false;
		if (c.version_at >= c.size || c.size > sizeof(tarv_request))
			return false;
	}
	return true;
}
static_assert(tarv_commands_consistent(), "command table matches its encoding");

bool tarv_ready;

bool tarv_is_ready()
{
	return __atomic_load_n(&tarv_ready, __ATOMIC_ACQUIRE);
}

const tarv_command *tarv_decode(unsigned int cmd)
{
	for (const tarv_command &c : tarv_commands)
		if (c.number == cmd)
			return &c;
	return nullptr;
}

int tarv_call(tarv_op op, const tarv_request &req)
{
	switch (op) {
	case tarv_op::mark_app_grp:
		return tarv_marking_flow_app_grp(&req.flow);
	case tarv_op::mark_attrs:
		return tarv_marking_flow_attrs(&req.flow);
	case tarv_op::mark_os:
		return tarv_marking_flow_os(&req.flow);
	case tarv_op::mark_done:
		return tarv_marking_flow_done(&req.flow);
	case tarv_op::mark_control:
		return tarv_marking_flow_control(&req.flow);
	case tarv_op::update_flows:
		return tarv_update_flows();
	case tarv_op::set_create:
		return tarv_set_create(&req.set);
	case tarv_op::set_delete:
		return tarv_set_delete(&req.set);
	case tarv_op::set_fill:
		return tarv_set_fill(&req.items);
	case tarv_op::set_remove:
		return tarv_set_remove(&req.items);
	case tarv_op::set_match_macs:
		return tarv_set_match_macs(&req.macs);
	case tarv_op::set_match_macs_remove:
		return tarv_set_match_macs_remove(&req.macs);
	}
	return -EINVAL;
}

} // namespace

extern "C" long tarv_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	const tarv_command *c = tarv_decode(cmd);
	/*
	 * Kernels built to zero every stack variable would clear all 72 bytes
	 * first; the command reads only the c->size bytes the copy fills.
	 */
	tarv_request req TARV_UNINITIALIZED;

	if (!c)
		return -EINVAL;
	if (!tarv_pl_access_ok(arg, c->size))
		return -EFAULT;
	if (tarv_pl_copy_from_user(&req, arg, c->size) != 0)
		return -EFAULT;
	if (req.bytes[c->version_at] != TARV_VERSION)
		return -EINVAL;
	/* Between device registration and the end of start the sets do not exist yet. */
	if (!tarv_is_ready())
		return -EAGAIN;
	return tarv_call(c->op, req);
}

extern "C" int tarv_open(struct inode *, struct file *)
{
	return 0;
}

extern "C" int tarv_release(struct inode *, struct file *)
{
	return 0;
}

void tarv_ioctl_set_ready(bool ready)
{
	__atomic_store_n(&tarv_ready, ready, __ATOMIC_RELEASE);
}

static const tarv_pl_chrdev_ops tarv_chrdev_ops = {
	tarv_open,
	tarv_release,
	tarv_ioctl,
};

TARV_INIT int tarv_init_ioctl()
{
	int ret = tarv_pl_register_chrdev(TARV_MAJOR, 0, TARV_MINORS, TARV_DEVICE_NAME,
					  &tarv_chrdev_ops);

	if (ret < 0) {
		tarv_pl_printk(TARV_KERN_ERR "unable to register %s", TARV_DEVICE_NAME);
		return ret;
	}
	return 0;
}

void tarv_exit_ioctl()
{
	tarv_pl_unregister_chrdev(TARV_MAJOR, 0, TARV_MINORS, TARV_DEVICE_NAME);
}
