// What the shared library shows: the exported families, and nothing of the platform layer,
// PCRE or the test seams, which tests reach through the internal library instead.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "support/library_exports.h"

// Holds the shared library to its list of public symbols and the public headers to plain C. The
// first test reads the export names of the built library once and passes them through four
// filters: names that must be there, names that must not, prefixes that are forbidden, and
// prefixes that are allowed. The second calls a few hidden functions directly, to show that tests
// can still reach them. The third runs the layout check compiled from C and then compares the
// include directory with the text of that C file. The tests share no variables and can run in any
// order.
extern "C" int zelk_headers_compile_as_c(void);

namespace {

// Gives the names as a sorted set, so each lookup is a simple count of 0 or 1 and failures come
// out in alphabetical order. ZELK_SO_PATH is not defined here; the build must supply it and point
// it at the library that was just built, or the test judges a stale one.
std::set<std::string> exported_names() {
    return library_export_names(ZELK_SO_PATH);
}

// The four passes complement each other. The expected list catches an export that was lost, the
// hidden list and the forbidden prefixes catch internals that slipped out, and the allowed
// families catch whatever has a foreign name. The checks inside the loops are EXPECT, not ASSERT,
// so a single run reports every offending name and not just the first.
TEST(LibraryExports, ExportedFamiliesAndNothingElse) {
    const std::set<std::string> names = exported_names();
    // An empty set would satisfy both the hidden list and the family loops without testing
    // anything, and would report every expected name as lost. Stopping here leaves one clear
    // failure that points at reading the library.
    ASSERT_FALSE(names.empty());
    // Names are compared whole, trailing underscores included, so zt_kfree_ is not met by a symbol
    // called zt_kfree. A program that links to one of these by name breaks when it is renamed or
    // dropped, which makes an entry here a promise to hosts. A new public function needs its line
    // in this list and must also start with one of the families further down, or the last loop
    // rejects it.
    const char *expected[] = {
        "zelk_apps_init",
        "zelk_apps_init_multik",
        "zelk_apps_fini",
        "check_leaks_",
        "__zelk_apps_version_info",
        "__zelk_apps0_version_info",
        "zt_kmalloc_ex_",
        "zt_krealloc_ex_",
        "zt_kfree_",
        "zt_kmem_max_efficient_size",
        "zelk_pmglob_memory_kmalloc_ex_",
        "zelk_pmglob_memory_krealloc_ex_",
        "zelk_pmglob_memory_kfree_ex_",
        "zelk_pmglob_memory_get_alloc_total",
        "zelk_pmglob_memory_check_leaks",
        "zelk_us_adaptor_failmem_set",
        "zelk_us_adaptor_num_failures",
        "vqlock_lock_init",
        "vqlock_rwlock_init",
        "vqlock_minimal_lock_init",
        "vqlock_lock_term",
        "vqlock_rwlock_term",
        "vqlock_minimal_lock_term",
        "vqlock_minimal_check_held_read_api",
        "vqlock_minimal_check_held_write_api",
        "vqlock_minimal_check_held_read_accept_write_api",
        "vqlock_init",
        "vqlock_term",
        "zt_abstime",
        "zelk_time_get_hrtime",
        "zelk_krand_gen",
        "zt_panic_ex",
        "save_stack",
        "zelk_pmglob_ctx_reentrant_destroy",
        "zelk_pmglob_matches_pool_init",
        "zelk_pmglob_matches_pool_fini",
        // the SM first tier
        "zelk_sm_init",
        "zelk_sm_compile",
        "zelk_sm_duplicate",
        "zelk_sm_deserialize",
        "zelk_sm_destroy",
        "zelk_sm_stats_print",
        "zelk_sm_get_common_stats",
        "zelk_sm_dump",
        "zelk_sm_fini",
        "zelk_pm_kernel_deserialize",
        "zelk_pm_kernel_deserialize_ex",
        "zelk_pm_flags_to_pcre_flags",
        // the matcher image
        "zelk_pm_serialize",
        "zelk_pm_serialize_tier1",
        "zelk_pm_calculate_size",
        "zelk_pm_deserialize",
        "zelk_pm_deserialize_tier1",
        "zelk_pm_serialize_exported_data",
        "zelk_pm_deserialize_exported_data",
        "zelk_pm_serialized_get_exported_data",
        "zelk_pm_serialized_calculate_exported_data_size",
        "zelk_pm_serialized_get_tier1",
        // exported patterns, the pre-scan export and the compile cache
        "zelk_pm_get_exported_patterns",
        "zelk_pm_get_exported_data_compilation_flags",
        "zelk_pm_get_number_of_active_parts",
        "zelk_pm_get_active_part_by_order",
        "zelk_pm_get_number_of_exported_patterns",
        "zelk_pm_get_exported_pattern_array",
        "zelk_pm_extract_exported_pattern_data",
        "zelk_pm_move_to_next_exported_pattern",
        "zelk_pm_dump_exported_pattern_from_buffer",
        "zelk_pm_calculate_exported_data_size",
        "zelk_pm_get_prescan_pm_len",
        "zelk_pm_get_prescan_pm",
        "zelk_pm_is_prescan_relevant",
        "zelk_pm_compile_with_cache",
        "zelk_pm_cache_cmp",
        "zelk_pm_gen_cache_buf",
        "zelk_us_adaptor_init",
        "zelk_us_adaptor_fini",
        "zelk_us_adaptor_debug_init",
        "zelk_us_adaptor_set_debug_flags",
        "zelk_us_adaptor_kdprintf",
        "zelk_us_adaptor_kdprintf_no_prefix",
        "zelk_params_user_mutex_init",
        "zelk_params_user_mutex_fini",
        // kernel parameters and debug commands
        "zelk_params_user_ctl_get",
        "zelk_params_user_ctl_set",
        "zelk_params_user_get_param_int",
        "zelk_params_user_get_param_int_multik",
        "zelk_params_user_set_from_log",
        "zelk_debug_command",
        "zelk_debug_register_callbacks",
        "zelk_get_num_of_pzl_devices",
        // the debug reader, the combined command, handle statistics and the kernel's tables
        "zelk_kdebug_command",
        "zelk_zdebug_command",
        "zelk_handles_get_data",
        "zelk_htab_user_get_table_summary",
        "zelk_htab_user_get_table_summary_multik",
        "zelk_htab_user_get_table_summary_multik2",
        "zelk_htab_user_get_table_data",
        "zelk_htab_user_get_table_data_ex",
        "zelk_htab_user_free_table_data",
        "zelk_htab_user_print_table",
        "zelk_htab_user_print_header",
        "zelk_htab_user_print_vals",
        "zelk_htab_user_print_footer",
        // containers, strings and the byte hash
        "zelk_vbuf_create",
        "zelk_vbuf_destroy",
        "zelk_vbuf_add_buffer_ex",
        "zelk_vbuf_concat",
        "zelk_vbuf_reset",
        "zelk_vbuf_size",
        "zelk_vbuf_get_char_at",
        "zelk_vbuf_is_in_last_buffer",
        "zelk_vbuf_last_buffer_size",
        "zelk_vbuf_iterate",
        "zelk_vbuf_defrag",
        "zelk_vbuf_get_next_data2",
        "zelk_vbuf_get_next_data",
        "zelk_vbuf_dump_ex",
        "zelk_queue_create",
        "zelk_queue_create_destr",
        "zelk_queue_create_with_pool",
        "zelk_enqueue",
        "zelk_enqueue_ascending",
        "zelk_dequeue",
        "zelk_queue_lookup",
        "zelk_queue_set_comparator",
        "zelk_queue_size",
        "zelk_queue_cleanup",
        "zelk_stack_create",
        "zelk_stack_push",
        "zelk_stack_pop",
        "zelk_stack_top",
        "zelk_stack_size",
        "zelk_stack_cleanup",
        "is_alpha",
        "is_digit",
        "is_lower",
        "is_upper",
        "is_xdigit",
        "is_space",
        "is_whitespace",
        "is_word_character",
        "is_punct",
        "is_print",
        "is_not_special",
        "to_lower",
        "to_upper",
        "pm_strlen",
        "pm_strcat",
        "pm_strncpy",
        "pm_strncmp",
        "pm_strnicmp",
        "pm_strnchr",
        "pm_strnstr",
        "pm_memmem",
        "pm_strdup",
        "pm_dump_str",
        "pm_str_printable",
        "pm_str_printable_quoted",
        "hashlittle",
        // the WM word matcher
        "zelk_wm_init",
        "zelk_wm_compile",
        "zelk_wm_exec",
        "zelk_wm_duplicate",
        "zelk_wm_get_serialize_size",
        "zelk_wm_serialize",
        "zelk_wm_deserialize",
        "zelk_wm_destroy",
        "zelk_wm_stats_print",
        "zelk_wm_get_common_stats",
        "zelk_wm_dump",
        "zelk_wm_is_delimiter",
        "zelk_wm_utf8_decode_char",
        // the global parameters that rules read with fromglobal:
        "zelk_pm_global_params_create",
        "zelk_pm_global_params_add",
        "zelk_pm_global_params_destroy",
        // the keyword engine's number cells
        "zelk_kw_int_init",
        "zelk_kw_int_set_const",
        "zelk_kw_int_get_value",
        "zelk_kw_int_is_extracted",
        "zelk_kw_int_format",
        // the expression checks
        "zelk_pm_regexp_verify_init",
        "zelk_pm_regexp_verify_fini",
        "zelk_pm_regexp_verify_identical_meaning",
        "zelk_pm_verify_syntax",
        "zelk_regexp_verify_syntax",
        "zelk_wm_verify_syntax",
        // matcher statistics output, queries, duplication and update
        "zelk_pm_stats_print",
        "zelk_pm_stats_print_ex",
        "zelk_pm_get_pattern_ids_num",
        "zelk_pm_get_pattern_ids",
        "zelk_pm_get_pattern_lss",
        "zelk_pm_get_pattern_string",
        "zelk_pm_get_pm_name",
        "zelk_pm_get_memory_consumption",
        "zelk_pm_get_tier1_part_handle",
        "zelk_pm_get_tier1_matches",
        "zelk_pm_get_set_state_keys_map",
        "zelk_pm_get_memory_consumption_statistics",
        "zelk_pm_decompile_pattern",
        "zelk_pm_duplicate",
        "zelk_pm_update",
        "zelk_pm_validate",
        "zelk_pm_construct_kw_data_pattern",
        "zelk_pm_construct_kw_data_pattern_destroy",
        // kernel memory statistics
        "hmem_stat_aggregate",
        "kmem_stat_aggregate",
        "smem_stat_aggregate",
        "hmem_stat_prt",
        "kmem_stat_prt",
        "smem_stat_prt",
        // statistics producers and the server of this process
        "zelk_stat_create_producer",
        "zelk_stat_create_general_producer",
        "zelk_stat_add_client_state_cb",
        "zelk_stat_add_category_start_callback",
        "zelk_stat_add_category_end_callback",
        "zelk_stat_add_category_start_callback_opq",
        "zelk_stat_add_category_end_callback_opq",
        "zelk_stat_add_int_stat",
        "zelk_stat_add_uint_stat",
        "zelk_stat_add_int64_stat",
        "zelk_stat_add_uint64_stat",
        "zelk_stat_add_int_stat_callback",
        "zelk_stat_add_uint_stat_callback",
        "zelk_stat_add_int64_stat_callback",
        "zelk_stat_add_uint64_stat_callback",
        "zelk_stat_add_int_stat_callback_opq",
        "zelk_stat_add_uint_stat_callback_opq",
        "zelk_stat_add_int64_stat_callback_opq",
        "zelk_stat_add_uint64_stat_callback_opq",
        "zelk_stat_add_int_column",
        "zelk_stat_add_uint_column",
        "zelk_stat_add_int64_column",
        "zelk_stat_add_uint64_column",
        "zelk_stat_add_int_column_callback",
        "zelk_stat_add_uint_column_callback",
        "zelk_stat_add_int64_column_callback",
        "zelk_stat_add_uint64_column_callback",
        "zelk_stat_add_int_column_callback_opq",
        "zelk_stat_add_uint_column_callback_opq",
        "zelk_stat_add_int64_column_callback_opq",
        "zelk_stat_add_uint64_column_callback_opq",
        "zelk_stat_add_string_stat",
        "zelk_stat_add_string_stat_callback",
        "zelk_stat_add_string_stat_callback_opq",
        "zelk_stat_add_const_string_stat_callback_opq",
        "zelk_stat_add_string_column",
        "zelk_stat_add_string_column_callback",
        "zelk_stat_add_string_column_callback_opq",
        "zelk_stat_add_const_string_column_callback_opq",
        "zelk_stat_add_table",
        "zelk_stat_add_table_callback",
        "zelk_stat_add_table_callback_opq",
        "zelk_stat_add_general_category_start_callback",
        "zelk_stat_add_general_category_end_callback",
        "zelk_stat_set_general_buffer_stat",
        "zelk_stat_destroy_producer",
        "zelk_stat_destroy_general_producer",
        "zelk_stat_destroy_general_buffer",
        "zelk_stat_server_register_producer",
        "zelk_stat_server_register_producer_ex",
        "zelk_stat_server_unregister_producer",
        "zelk_stat_server_unregister_all_producers",
        "zelk_stat_server_get_producer_categories_num",
        "zelk_stat_server_get_categories_map_size",
        "zelk_stat_server_get_categories_map",
        "zelk_stat_server_get_categories_data",
        // PM sets, for hosts
        "zelk_pm_set_new",
        "zelk_pm_set_copy_from_user",
        "zelk_pm_set_flat_deserialize",
        "zelk_pm_set_destroy",
        "zelk_pm_set_increase_refcount",
        "zelk_pm_set_add_ref_to_instance",
        "zelk_pm_set_get_flat_serialized_len",
        "zelk_pm_set_flat_serialize_to_user",
        "zelk_pm_set_get_states_data",
        "zelk_pm_set_get_inspect_data",
        "zelk_pm_set_get_uuid",
        "zelk_pm_set_get_state_keys_map",
        "zelk_pm_set_get_unused_persistance_states",
        "zelk_pm_set_is_state_key_map_identical_to_persistance",
        "zelk_pm_set_get_inspect_func_map",
        "zelk_pm_set_state_keys_map_destructor",
        "zelk_pm_set_inspect_func_map_destructor",
        "zelk_pm_set_unused_states_destructor",
        "zelk_pm_set_compile",
        "zelk_pm_set_reset_pm_data",
        "zelk_pm_set_get_pm_data_serialized_len",
        "zelk_pm_set_get_pm_data_serialize",
        "zelk_pm_set_add_pm_data",
    };
    // count gives 0 or 1 on a set, which serves directly as the condition. The name is added to
    // the message because the expression alone would print only the variable.
    for (const char *name : expected)
        EXPECT_TRUE(names.count(name)) << name << " is not exported";

    // Many of these names begin with zelk_ or zt_ and so would pass the family check at the end;
    // for zt_tally_bytes or zelk_pm_restore_record this list is what notices the leak. Others,
    // such as lst_create or pcre_exec, belong to no allowed family and would be caught there as
    // well. When an internal function gets a name with a public prefix, add it here. A name may
    // not stand in both lists, since one of the two loops would then fail whatever the library
    // does.
    const char *hidden[] = {
        // the matcher image's inner steps and seams
        "read_serialized_pm_header",
        "zelk_pm_deserialize_once",
        "zelk_pm_restore_record",
        "zelk_pm_test_deserialize_vbuf",
        "zelk_pm_image_now_us",
        "zelk_pm_exported_section_size",
        "zelk_pm_dump_exported_part",
        // the pre-scan id and the thin NFA's export, the cache's inner steps and the digest
        "zelk_pm_get_prescan_id",
        "zelk_pm_create_exported_patterns_from_list",
        "zelk_pm_handle_accel_pm_context",
        "zelk_pm_set_exported_data_compilation_flags",
        "read_serialized_thinnfa_header",
        "zelk_pm_cache_add_patterns",
        "zelk_pm_gen_cache_buf_with_mappings",
        "zelk_pm_cache_cmp_with_mappings",
        "zelk_pm_mask_info_get_serialized_len",
        "vqNewDigest",
        "vqDigestTestRecord",
        "zelk_ioctl_to_host",
        "zt_test_largest_request",
        // platform layer
        "lst_create",
        "hash_create",
        "MtMutexCreate",
        "tdAddTopic",
        "tdFunc",
        "plat_error",
        "herror_func",
        "GetTime",
        "ztrand_gen",
        "plat_rand",
        "plat_srand",
        "dodebugprt",
        // PCRE
        "pcre_compile",
        "pcre_exec",
        "pcre_malloc",
        "pcre_dfa_exec",
        "pcre_malloc_do",
        "pcre_free_do",
        "zelk_pcre_init",
        "zelk_pcre_compile",
        "zelk_pcre_exec",
        // internals and seams
        "zt_tally_bytes",
        "zelk_apps_test_fail_step",
        "zelk_apps_test_reset_host",
        "zelk_apps_host",
        "zelk_apps_internal_init",
        "zelk_apps_env_kind",
        "zelk_us_adaptor_read_tunables",
        "zelk_tunables_reset_defaults",
        "zelk_pm_min_lss_size",
        "plat_set_output_sink",
        "plat_set_time_source",
        // the platform pieces of the commands and their helpers
        "vqgetopt",
        "VqPopen",
        "VqPgetline",
        "VqPclose",
        "VqSystem",
        "plat_print",
        "plat_print_flush",
        "plat_debug_printing_on",
        "plat_product_root",
        "plat_product_set_root",
        "plat_log_root",
        "plat_is_user_mode",
        "plat_set_user_mode",
        "vq_get_current_ctx_id",
        "plat_ctx_exists",
        "plat_ctx_tmp_dir",
        "plat_set_virtual_system",
        "zelk_debug_stat",
        "zelk_debug_all_vs_ioctl",
        "zelk_debug_vs",
        "zelk_debug_fill_vs_list",
        "zelk_debug_num_devices",
        "zelk_debug_test_reset",
        "zelk_debug_drop_added",
        "zelk_params_user_read_int",
        "zelk_params_user_context",
        "zelk_ioctl_to_ctx",
        "zelk_ioctl_to_kernel",
        "zelk_ioctl_to_instance",
        // the reader's pieces and their platform
        "zelk_debug_report",
        "zelk_kdebug_parse_fields",
        "zelk_kdebug_output",
        "zelk_kdebug_stop",
        "zelk_debug_vs_runtime_init",
        "zelk_debug_init_all_vs_arr",
        "zelk_debug_get_vs_data",
        "zelk_debug_select_vs",
        "zelk_debug_address",
        "merge_all_vss",
        "zelk_stat_aggregate_add_all_ints",
        "zelk_stat_aggregate_add_all_ints64",
        "zelk_stat_aggregate_add_all_ints_wrapper",
        "zelk_stat_aggregate_add_all_ints64_wrapper",
        "zelk_stat_aggregate_data_from_all_instances",
        "CyclicFileOpen",
        "CyclicFileWrite",
        "CyclicFileClose",
        "VqGetProcessorCount",
        "plat_set_processor_count",
        "plat_sleep",
        "plat_set_sleep_hook",
        "plat_write",
        // the generic hash and the shmem copies are internal
        "zelk_hash_create",
        "zelk_hash_insert",
        "zelk_hash_iterator_destroy",
        "zelk_hash_strvalue",
        "zelk_shmem_dup",
        "zelk_shmem_free",
        "zelk_vbuf_free",
        // WM's helpers and the DOMAIN engine stay inside
        "zelk_wm_fini",
        "zelk_wm_fold_word",
        "zelk_wm_hash_init",
        "zelk_domain_init",
        "zelk_domain_fini",
        // the keyword engine: only the number cells are exported
        "zelk_kw_mgr_init",
        "zelk_kw_mgr_exec",
        "zelk_kw_mgr_tier2_exec",
        "zelk_pm_compile_keywords",
        "zelk_kw_abs_addattrs",
        "zelk_kw_abs_strtol",
        "zelk_kw_types",
        "zelk_kw_data_create",
        "zelk_kw_data_construct_data_pattern",
        "zelk_pm_mgr_create_extraction_key",
        "zelk_bm_search",
        // the SM engine's steps
        "zelk_sm_add_pattern_to_trie",
        "zelk_sm_build_dfa",
        "zelk_sm_post_compile",
        "zelk_sm_register",
        // the statistics internals, configuration and shared memory, and their platform
        "zelk_stat_add_stat",
        "zelk_stat_add_category",
        "zelk_stat_create_producer_mapping",
        "zelk_stat_set_offsets_in_producer_db",
        "zelk_stat_category_call_dynamic_data_cbs",
        "zelk_stat_duplicate_category_db",
        "zelk_stat_destroy_category_db",
        "zelk_stat_destroy_producer_db",
        "zelk_stat_server_init",
        "zelk_stat_server_insert_producer_to_hash",
        "zelk_stat_server_unregister_producer_internal",
        "zelk_stat_server_validate_producer",
        "free_producers_hash_key",
        "lock_producers_hash",
        "unlock_producers_hash",
        "zelk_stat_read_conf",
        "zelk_stat_write_conf",
        "zelk_stat_conf_read_next_producer",
        "zelk_stat_add_producer_to_conf",
        "zelk_stat_set_timestamp_in_conf",
        "zelk_stat_remove_server_from_conf",
        "zelk_stat_conf_set_path",
        "zelk_stat_shmem_alloc",
        "zelk_stat_shmem_read",
        "zelk_stat_shmem_write",
        "zelk_stat_shmem_free",
        "IpcShmAlloc",
        "IpcShmFree",
        "MtMutexCreateShared",
        "plat_product_root",
        "plat_product_set_root",
        "plat_debug_printing_on",
        // PM sets: what only the matcher core calls, and the seams
        "zelk_pm_set_init",
        "zelk_pm_set_fini",
        "zelk_pm_set_get_global_data",
        "zelk_pm_set_set_global_data",
        "zelk_pm_set_get_instance",
        "zelk_pm_set_increase_refcount_locked",
        "zelk_pm_set_test_count",
        "zelk_pm_set_test_refcount",
    };
    // The lookup takes the whole name, so a hidden function may extend a public one. For instance
    // zelk_pm_set_increase_refcount must be exported while zelk_pm_set_increase_refcount_locked
    // must not, and the two entries do not disturb each other.
    for (const char *name : hidden)
        EXPECT_FALSE(names.count(name)) << name << " is exported";
    // The thin NFA is reached through its row only; the rule-state databases, block sets and
    // states sets stay inside whole.
    for (const std::string &name : names)
        for (const char *family : {"zelk_thin_nfa", "zelk_kw_states_", "zelk_kw_inspect_",
                                   "zelk_block_", "zelk_state_", "zelk_inspect_"})
            EXPECT_NE(name.rfind(family, 0), 0u) << name << " is exported";

    // Every exported name is a C name of an exported family (no C++ runtime instantiation
    // leaks out either).
    const char *families[] = {
        "zelk_", "zt_", "vqlock_",    "check_leaks_", "save_stack", "__zelk_apps", "is_",
        "to_",   "pm_", "hashlittle", "hmem_stat_",   "kmem_stat_", "smem_stat_"};
    // The loop takes each name by value because the elements of a set are const and the sanitizer
    // prefix has to be cut off. That prefix, with its dot, is 11 characters long:
    // __odr_asan.__zelk_apps_version_info becomes __zelk_apps_version_info, which then falls under
    // the __zelk_apps family. A name without the prefix goes on unchanged.
    for (std::string name : names) {
        // AddressSanitizer's ODR indicator of an exported data word.
        if (name.rfind("__odr_asan.", 0) == 0)
            name.erase(0, 11);
        // These symbols come from the linker and the C start-up objects and mark sections or the
        // load and unload code. They are not part of the library's interface, and whether they
        // show up depends on the toolchain, so they are passed over and not required either.
        if (name == "_init" || name == "_fini" || name == "_edata" || name == "_end" ||
            name == "__bss_start")
            continue;
        // Starts at false, so a name that matches none of the families fails. A mangled C++ name
        // begins with _Z, which is the beginning of no family, so an escaped template
        // instantiation ends up here.
        bool ok = false;
        // rfind with position 0 can match only at the very start, so it returns 0 for a prefix and
        // npos for anything else; a family name in the middle does not count. The forbidden
        // prefixes above are tested the same way. There zelk_stat_add_table passes although
        // zelk_state_ is forbidden, because the two differ at the tenth character, and
        // zelk_pm_set_get_inspect_data passes because inspect_ is not at its start.
        for (const char *f : families)
            ok = ok || name.rfind(f, 0) == 0;
        // The message prints the name after the sanitizer prefix was removed. To open a new
        // family, add its prefix to the array above and its functions to the expected list.
        EXPECT_TRUE(ok) << name << " is exported but belongs to no exported family";
    }
}

// Uses functions that the first test requires to be absent from the shared library, among them
// zt_tally_bytes and zelk_apps_test_fail_step. The test program therefore has to link the internal
// library; against the shared one alone this test would not link.
TEST(LibraryExports, SeamsAreReachableFromTheInternalLibrary) {
    // The tally is compared with its value at this point and not with zero, because earlier tests
    // in the same process may have left bytes allocated.
    const int64_t before = zt_tally_bytes();
    void *p = ZT_KMALLOC(32, "seam");
    // ASSERT leaves the test here when the allocation failed, so the tally is not judged, and the
    // free not reached, with a null pointer.
    ASSERT_NE(p, nullptr);
    // The tally must grow by exactly the 32 bytes asked for. Bookkeeping or rounding inside the
    // allocator may not appear in this number.
    EXPECT_EQ(zt_tally_bytes() - before, 32);
    // The size and the label are the ones given at allocation. Keep them equal when changing the
    // test, as the next check expects the same 32 bytes to leave the tally.
    ZT_KFREE(p, 32, "seam");
    EXPECT_EQ(zt_tally_bytes(), before);
    // Neither this call nor the next is followed by a check. What counts is that both link and
    // return, which shows that the seams are present in the internal library.
    zelk_apps_test_fail_step(0);
    zelk_apps_test_reset_host();
}

// Two halves that need each other: the C function proves only what its file includes, and the
// directory scan proves that the file includes each header found. A new header in include must be
// named in headers_test.c, or this test fails.
TEST(PublicHeaders, EveryHeaderCompilesAsC) {
    // A 0 here means that some size, offset or constant differs, without saying which one. The
    // checks that follow still run, since this is an EXPECT.
    EXPECT_EQ(zelk_headers_compile_as_c(), 1);
    // The C translation unit must name every public header, including ones added later.
    std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/foundation/headers_test.c");
    // The source is opened when the test runs, so the source tree must still be where
    // ZELK_SOURCE_DIR says. Without this stop the text would be empty and every header would be
    // reported as missing.
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    int headers = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(ZELK_SOURCE_DIR) + "/include")) {
        // The iterator does not descend into subdirectories, so only headers lying directly in
        // include are held to the rule. Entries with another extension are left out.
        if (entry.path().extension() != ".h")
            continue;
        ++headers;
        // The text looked for has one space, the bare file name and both quotes. The quotes keep
        // similar names apart: the line for zelk_pm_set.h does not stand in for zelk_pm.h. An
        // include written with angle brackets or with a path would count as missing.
        const std::string include = "#include \"" + entry.path().filename().string() + "\"";
        EXPECT_NE(text.str().find(include), std::string::npos)
            << "headers_test.c lacks " << include;
    }
    // Guards against a scan that found nothing. With no .h file in the directory the loop would
    // check nothing and the test would pass for the wrong reason.
    EXPECT_GT(headers, 0);
}

} // namespace
