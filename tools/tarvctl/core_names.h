/*
 * Forced into every object of tarvctl's copy of the module's set code
 * (module/tarv_set.cpp and the platform it runs on here), so that its
 * symbols carry names of their own.  A test program links this copy beside
 * the core built against the simulated platform; without the renaming the
 * two would define the same functions and share one set list.
 *
 * Inline functions of the core headers that reach the platform are renamed
 * too (the lock guards), and so are the platform's own types, or the linker
 * would keep one body for both copies.
 */
#ifndef TARVCTL_CORE_NAMES_H
#define TARVCTL_CORE_NAMES_H

/* Set code */
#define tarv_set_create			tarvctl_set_create
#define tarv_set_delete			tarvctl_set_delete
#define tarv_set_fill			tarvctl_set_fill
#define tarv_set_remove			tarvctl_set_remove
#define tarv_set_match_macs		tarvctl_set_match_macs
#define tarv_set_match_macs_remove	tarvctl_set_match_macs_remove
#define tarv_set_check			tarvctl_set_check
#define tarv_init_set			tarvctl_init_set
#define tarv_exit_set			tarvctl_exit_set
#define tarv_proc_open_sets_		tarvctl_proc_open_sets_
#define tarv_uthash_malloc		tarvctl_uthash_malloc
#define tarv_items_cache		tarvctl_items_cache
#define tarv_macs_cache			tarvctl_macs_cache
#define tarv_read_guard			tarvctl_read_guard
#define tarv_write_guard		tarvctl_write_guard

/* Declared by the core headers but not part of this copy */
#define tarv_marking_init		tarvctl_marking_init
#define tarv_marking_exit		tarvctl_marking_exit
#define tarv_open			tarvctl_open
#define tarv_release			tarvctl_release
#define tarv_ioctl			tarvctl_ioctl
#define tarv_init_ioctl			tarvctl_init_ioctl
#define tarv_exit_ioctl			tarvctl_exit_ioctl
#define tarv_ioctl_set_ready		tarvctl_ioctl_set_ready
#define tarv_marking_flow_app_grp	tarvctl_marking_flow_app_grp
#define tarv_marking_flow_attrs		tarvctl_marking_flow_attrs
#define tarv_marking_flow_os		tarvctl_marking_flow_os
#define tarv_marking_flow_done		tarvctl_marking_flow_done
#define tarv_marking_flow_control	tarvctl_marking_flow_control
#define tarv_update_flows		tarvctl_update_flows

/* Platform */
#define set_lock			tarvctl_set_lock
#define tarv_pl_rwlock			tarvctl_pl_rwlock
#define tarv_pl_access_ok		tarvctl_pl_access_ok
#define tarv_pl_copy_from_user		tarvctl_pl_copy_from_user
#define tarv_pl_register_chrdev		tarvctl_pl_register_chrdev
#define tarv_pl_unregister_chrdev	tarvctl_pl_unregister_chrdev
#define tarv_pl_proc_mkdir		tarvctl_pl_proc_mkdir
#define tarv_pl_proc_create_sets	tarvctl_pl_proc_create_sets
#define tarv_pl_remove_proc_entry	tarvctl_pl_remove_proc_entry
#define tarv_pl_single_open		tarvctl_pl_single_open
#define tarv_pl_seq_printf		tarvctl_pl_seq_printf
#define tarv_pl_seq_puts		tarvctl_pl_seq_puts
#define tarv_pl_cache_create		tarvctl_pl_cache_create
#define tarv_pl_cache_destroy		tarvctl_pl_cache_destroy
#define tarv_pl_cache_alloc_atomic	tarvctl_pl_cache_alloc_atomic
#define tarv_pl_cache_free		tarvctl_pl_cache_free
#define tarv_pl_kzalloc			tarvctl_pl_kzalloc
#define tarv_pl_kfree			tarvctl_pl_kfree
#define tarv_pl_assert_read_held	tarvctl_pl_assert_read_held
#define tarv_pl_assert_write_held	tarvctl_pl_assert_write_held
#define tarv_pl_read_lock_bh		tarvctl_pl_read_lock_bh
#define tarv_pl_read_unlock_bh		tarvctl_pl_read_unlock_bh
#define tarv_pl_write_lock_bh		tarvctl_pl_write_lock_bh
#define tarv_pl_write_unlock_bh		tarvctl_pl_write_unlock_bh
#define tarv_pl_printk			tarvctl_pl_printk
#define tarv_pl_ratelimit		tarvctl_pl_ratelimit
#define tarv_pl_ct_find_get		tarvctl_pl_ct_find_get
#define tarv_pl_ct_put			tarvctl_pl_ct_put
#define tarv_pl_ct_get_view		tarvctl_pl_ct_get_view
#define tarv_pl_ct_label		tarvctl_pl_ct_label
#define tarv_pl_ct_vrel			tarvctl_pl_ct_vrel
#define tarv_pl_ct_set_changed		tarvctl_pl_ct_set_changed
#define tarv_pl_kova_update		tarvctl_pl_kova_update
#define tarv_pl_ct_iterate		tarvctl_pl_ct_iterate

/* Kernel object types: this platform defines them its own way */
#define nf_conn				tarvctl_nf_conn
#define seq_file			tarvctl_seq_file
#define kmem_cache			tarvctl_kmem_cache
#define proc_dir_entry			tarvctl_proc_dir_entry
#define file				tarvctl_file
#define inode				tarvctl_inode

#endif
