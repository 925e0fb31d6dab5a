// The keyword no_match: its one-row table, the execution that never matches, the image of the
// header alone and the text "no_match;".
#include "keywords/zelk_kw_no_match.h"

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

// Implements a keyword that reports no match on whatever input it gets. Create runs the rule text
// through a one-row attribute table and returns a record that is only the common header. The image
// and its size are therefore the header's own, and reading it back adds a type check. The function
// table at the end ties these steps together, with destroy releasing what create or deserialize
// returned.
constexpr const char *kTopic = "Z_KW";

void destroy_record(zelk_kw_no_match *kw) {
    zelk_kw_no_match_destroy(&kw->abs, nullptr);
}

constexpr zelk_kw_attr kNoMatchTable[] = {{"no_match", zelk_kw_skip_attribute}};

} // namespace

// Reads no value: from " , depth" the cursor moves on to " depth". Without a comma it stops at the
// first character that is not a space, so a closing ';' is left in place.
int zelk_kw_skip_attribute(zelk_kw_abs *, char **cursor, zelk_kw_creation_data *) {
    char *p = zelk_kw_skip_space(*cursor);
    if (*p == ',')
        ++p;
    *cursor = p;
    return 0;
}

zelk_kw_abs *zelk_kw_no_match_create(zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_no_match_create";
    auto *kw = static_cast<zelk_kw_no_match *>(
        zelk_kw_create_record(cd, sizeof(zelk_kw_no_match), f, ZELK_DEBUG_SEVERITY_ERR,
                              "failed to allocate no_match keyword"));
    if (!kw)
        return nullptr;
    // From here an early return frees the record; release() on success passes it to the caller.
    zk::owner<zelk_kw_no_match, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type, ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED);
    int set_flags[1] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, kNoMatchTable, set_flags, 1, cd) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_abs_addattrs() failed\n", f);
        return nullptr;
    }
    return &record.release()->abs;
}

// Only is_match is written; state and next_offset keep what the caller put there.
int zelk_kw_no_match_execute(zelk_kw_abs *, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t,
                             uint32_t, int, uint32_t *, uint32_t *, int *is_match,
                             zelk_pm_exec_opq *, int32_t *) {
    *is_match = 0;
    return 0;
}

uint32_t zelk_kw_no_match_get_serialized_size(const zelk_kw_abs *kw) {
    return zelk_kw_abs_get_serialized_size(kw);
}

int zelk_kw_no_match_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining) {
    return zelk_kw_abs_serialize(kw, cursor, remaining) == 0 ? 0 : -1;
}

zelk_kw_abs *zelk_kw_no_match_deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_no_match_deserialize";
    zelk_kw_abs *kw = zelk_kw_image_read_record(r, sizeof(zelk_kw_no_match), f);
    // The type can be checked only once the header has been read, so a record of another keyword
    // is freed here before the refusal.
    if (kw && kw->type != ZELK_KW_TYPE_NO_MATCH) {
        PM_KFREE(kw, sizeof(zelk_kw_no_match), f);
        return zk::image_refused(f, "no_match", "not a no_match keyword");
    }
    return kw;
}

void zelk_kw_no_match_destroy(zelk_kw_abs *kw, void *) {
    if (kw)
        PM_KFREE(kw, sizeof(zelk_kw_no_match), "zelk_kw_no_match_destroy");
}

// Both names are ignored, so the text is the same whatever part the caller gives.
int zelk_kw_construct_kw_no_match(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                  int32_t *total, const char *, const char *) {
    const char *f = "zelk_kw_construct_kw_no_match";
    if (zelk_kw_validate_string_construction_params(kw, dst, remaining, total, f) != 0)
        return -1;
    // Without a value: "no_match: ;" would not compile again.
    return zelk_kw_construct_append_str(dst, remaining, total, "no_match;", f);
}

constexpr zelk_kw_vtable zelk_kw_no_match_vtable = {
    .create = zelk_kw_no_match_create,
    .execute = zelk_kw_no_match_execute,
    .get_serialized_size = zelk_kw_no_match_get_serialized_size,
    .serialize = zelk_kw_no_match_serialize,
    .deserialize = zelk_kw_no_match_deserialize,
    .destroy = zelk_kw_no_match_destroy,
    .construct = zelk_kw_construct_kw_no_match,
};
