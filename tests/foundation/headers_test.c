/* Every public header, compiled as C99: the C face of the library stays C. */
#include "vqlock.h"
#include "vqts.h"
#include "zelk_apps.h"
#include "zelk_debug.h"
#include "zelk_dfa.h"
#include "zelk_export.h"
#include "zelk_flof.h"
#include "zelk_handles.h"
#include "zelk_htab.h"
#include "zelk_ioctl.h"
#include "zelk_kmsg.h"
#include "zelk_kw_int.h"
#include "zelk_mem_stat.h"
#include "zelk_nfa.h"
#include "zelk_params.h"
#include "zelk_pm.h"
#include "zelk_pm_glue.h"
#include "zelk_pm_set.h"
#include "zelk_pmglob.h"
#include "zelk_rem.h"
#include "zelk_queue.h"
#include "zelk_sm.h"
#include "zelk_stack.h"
#include "zelk_stat.h"
#include "zelk_states.h"
#include "zelk_us_adaptor.h"
#include "zelk_vbuf.h"
#include "zelk_wm.h"
#include "zt_kmem.h"

#include <stddef.h>

/* Compares the sizes and field offsets that the C compiler gives the library's records with fixed
   numbers, and folds the outcome into one value, 1 or 0. The includes do half of the work, since a
   header that is not valid C stops the build before a single number is compared.
   kernel_records_laid_out covers the request blocks and statistics records, and
   zelk_headers_compile_as_c adds the PM set descriptors, two zeroed structures and a constant
   before it answers. Nothing here calls into the library or keeps state, so the check needs no
   start-up and can run at any time. */
int zelk_headers_compile_as_c(void);

/* The records that reach the host, with the layout the hosts expect. */
#define ZELK_CHECK(cond) ok = ok && (cond)
/* ok starts at 1 and each ZELK_CHECK ands its condition in, so one mismatch turns the result to 0
   for good. The result does not tell which record moved; to find out, evaluate the conditions one
   at a time. When a record changes on purpose, its numbers here must change together with the
   other side that reads the same bytes. */
static int kernel_records_laid_out(void) {
    int ok = 1;
    ZELK_CHECK(offsetof(zelk_ioctl_request, cmd) == 0);
    ZELK_CHECK(offsetof(zelk_ioctl_request, data) == 8);
    ZELK_CHECK(offsetof(zelk_ioctl_request, data_len) == 16);
    ZELK_CHECK(sizeof(zelk_ioctl_request) == 24);

    ZELK_CHECK(offsetof(kdebug_p, code) == 0);
    ZELK_CHECK(offsetof(kdebug_p, answer) == 4);
    /* module starts at 8 and buf_size at 40, which leaves 32 bytes for module. Making it longer
       would push every later field away from the place checked here. */
    ZELK_CHECK(offsetof(kdebug_p, module) == 8);
    ZELK_CHECK(offsetof(kdebug_p, buf_size) == 40);
    ZELK_CHECK(offsetof(kdebug_p, type_thr) == 44);
    ZELK_CHECK(offsetof(kdebug_p, freq_thr) == 48);
    ZELK_CHECK(offsetof(kdebug_p, num_options) == 52);
    ZELK_CHECK(offsetof(kdebug_p, ip_family) == 56);
    ZELK_CHECK(offsetof(kdebug_p, devices) == 60);
    ZELK_CHECK(offsetof(kdebug_p, device_index) == 64);
    ZELK_CHECK(offsetof(kdebug_p, options) == 72);
    ZELK_CHECK(offsetof(kdebug_p, halt) == 88);
    ZELK_CHECK(offsetof(kdebug_p, fishing) == 96);
    ZELK_CHECK(sizeof(kdebug_p) == 104);
    ZELK_CHECK(sizeof(zelk_kdebug_option) == 36);
    ZELK_CHECK(offsetof(zelk_kdebug_option, zero) == 32);

    ZELK_CHECK(offsetof(zelk_params_block, op) == 0);
    ZELK_CHECK(offsetof(zelk_params_block, name) == 4);
    ZELK_CHECK(offsetof(zelk_params_block, value_type) == 84);
    /* value.str and value.num.size both start at 88, so the text and the number form share the
       same storage, and writing one overwrites the other. The room for either ends where value_len
       starts, at 168, which makes 80 bytes. */
    ZELK_CHECK(offsetof(zelk_params_block, value.str) == 88);
    ZELK_CHECK(offsetof(zelk_params_block, value.num.size) == 88);
    ZELK_CHECK(offsetof(zelk_params_block, value.num.value) == 96);
    ZELK_CHECK(offsetof(zelk_params_block, value.num.answer_type) == 100);
    ZELK_CHECK(offsetof(zelk_params_block, value_len) == 168);
    ZELK_CHECK(offsetof(zelk_params_block, module) == 172);
    ZELK_CHECK(offsetof(zelk_params_block, family) == 204);
    ZELK_CHECK(sizeof(zelk_params_block) == 208);

    ZELK_CHECK(offsetof(zelk_kdebug_buf_desc, data) == 0);
    ZELK_CHECK(offsetof(zelk_kdebug_buf_desc, length) == 8);
    ZELK_CHECK(sizeof(zelk_kdebug_buf_desc) == 16);
    ZELK_CHECK(offsetof(zelk_kdebug_buf_rec, desc) == 0);
    ZELK_CHECK(offsetof(zelk_kdebug_buf_rec, zero) == 8);
    ZELK_CHECK(offsetof(zelk_kdebug_buf_rec, accel_mode) == 12);
    ZELK_CHECK(offsetof(zelk_kdebug_buf_rec, device) == 16);
    ZELK_CHECK(sizeof(zelk_kdebug_buf_rec) == 24);

    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, usec) == 4);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, code) == 8);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, subcode) == 9);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, len) == 10);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, vsid) == 12);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, instance) == 14);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, cpu) == 16);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, flags) == 18);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, order) == 20);
    ZELK_CHECK(offsetof(zelk_kdebug_rec_hdr, seq) == 24);
    /* A structure's size is a multiple of its alignment, and 28 is not a multiple of 8. A field
       that needs eight-byte alignment would therefore change this size, even if the offsets before
       it stayed the same. */
    ZELK_CHECK(sizeof(zelk_kdebug_rec_hdr) == 28);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, proc_len) == 2);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, text_len) == 4);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, ticks) == 12);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, type) == 16);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, freq) == 20);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, err) == 28);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, pid) == 30);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, tid) == 32);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, line_end) == 34);
    ZELK_CHECK(offsetof(zelk_kdebug_msg_desc, no_prefix) == 35);
    ZELK_CHECK(sizeof(zelk_kdebug_msg_desc) == 36);

    ZELK_CHECK(offsetof(zelk_handle_data, index) == 4);
    ZELK_CHECK(offsetof(zelk_handle_data, more) == 8);
    ZELK_CHECK(offsetof(zelk_handle_data, name) == 12);
    ZELK_CHECK(offsetof(zelk_handle_data, handles_allocated) == 48);
    ZELK_CHECK(offsetof(zelk_handle_data, pools_max) == 76);
    ZELK_CHECK(offsetof(zelk_handle_data, further) == 80);
    ZELK_CHECK(sizeof(zelk_handle_data) == 84);

    /* This block and zelk_htab_user_table agree on id at 100 and nslinks at 116, then part ways:
       the caller's table has entries at 120, while here nreturned follows at 124. One cannot be
       copied over the other as a whole. */
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, id) == 100);
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, flags) == 104);
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, hash_size) == 108);
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, nents) == 112);
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, nslinks) == 116);
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, nreturned) == 124);
    ZELK_CHECK(offsetof(zelk_htab_ioctl_block, elem_req) == 136);
    ZELK_CHECK(sizeof(zelk_htab_ioctl_block) == 160);
    ZELK_CHECK(offsetof(zelk_htab_kernel_entry, nkeys) == 4);
    ZELK_CHECK(offsetof(zelk_htab_kernel_entry, nvals) == 8);
    ZELK_CHECK(offsetof(zelk_htab_kernel_entry, keys) == 12);
    /* Keys take the bytes from 12 up to 108, which is 96, and values those from 108 up to 236,
       which is 128. The timing fields come after both areas at fixed places, however many keys and
       values an entry really uses. */
    ZELK_CHECK(offsetof(zelk_htab_kernel_entry, vals) == 108);
    ZELK_CHECK(offsetof(zelk_htab_kernel_entry, tmo) == 236);
    ZELK_CHECK(offsetof(zelk_htab_kernel_entry, ttl) == 240);
    ZELK_CHECK(sizeof(zelk_htab_kernel_entry) == 244);

    /* The caller's records keep their fields in order, with native pointers. */
    ZELK_CHECK(offsetof(zelk_htab_user_table, id) == 100);
    ZELK_CHECK(offsetof(zelk_htab_user_table, nslinks) == 116);
    ZELK_CHECK(offsetof(zelk_htab_user_table, entries) == 120);
    ZELK_CHECK(offsetof(zelk_htab_user_table, nattributes) == 128);
    ZELK_CHECK(offsetof(zelk_htab_user_table, attributes) == 136);
    ZELK_CHECK(offsetof(zelk_htab_user_table, expire) == 144);
    ZELK_CHECK(sizeof(zelk_htab_user_request) == 24);
    ZELK_CHECK(sizeof(hmem_stat) == 16116);
    /* With the size of 16116 above, this makes block_frees the last four bytes of the record, so a
       field added behind it shows up in the size. */
    ZELK_CHECK(offsetof(hmem_stat, block_frees) == 16112);
    ZELK_CHECK(sizeof(kmem_stat) == 56);
    ZELK_CHECK(sizeof(kmem_external_stat) == 32);
    ZELK_CHECK(offsetof(smem_stat, wasted_bytes) == 80);
    ZELK_CHECK(sizeof(smem_stat) == 96);
    return ok;
}

/* 1 when the C face is sound. */
int zelk_headers_compile_as_c(void) {
    /* The {0} initialiser clears every member, so the NULL comparisons below hold by the rules of
       C. Their use is that both types must be complete and have these members when seen from C. */
    zelk_apps_callbacks host = {0};
    vqlock lock = {0};
    /* The caller descriptors of PM sets as hosts lay them out. */
    int sets = sizeof(zelk_user_pm_set) == 32 && offsetof(zelk_user_pm_set, inspect_data) == 24 &&
               sizeof(zelk_user_states_data) == 48 &&
               offsetof(zelk_user_states_data, keys_block) == 40 &&
               sizeof(zelk_user_inspect_data) == 16 && sizeof(zelk_umem_block) == 16 &&
               sizeof(zelk_state_group_s) == 16 && offsetof(zelk_state_group_s, states) == 8 &&
               sizeof(zelk_inspect_func_map_entry) == 24;
    /* Evaluation stops at the first false part, so the kernel records are not looked at when a PM
       set descriptor is already wrong. The && chain yields exactly 1 or 0, which lets the caller
       compare with 1. */
    return sets && kernel_records_laid_out() && host.zelk_apps_ioctl_cb == NULL &&
           lock.mutex == NULL && ZELK_DEBUG_SEVERITY_INFO == 4 && sizeof(zelk_kw_int) == 8;
}
