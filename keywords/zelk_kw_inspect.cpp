// The keywords inspect and vqcode: their tables, the function named in the inspection
// database, the call of the host's inspect_cb, the image body and the writing back with the
// function's name.
#include "keywords/zelk_kw_inspect.h"

#include <cstring>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "keywords/zelk_kw_no_match.h"
#include "zelk_pm_set.h"

// The host's function reads this block by fixed offsets, so its layout is pinned here. With 8-byte
// pointers, buf takes 0 to 7, len 8 to 11, then 4 bytes of padding bring user_data to 16, and four
// 32-bit words from 24 on end at 40. With a 4-byte buf, len would land on 4 and the build would
// stop.
static_assert(sizeof(zelk_kw_inspect_exec_data) == 40);
static_assert(offsetof(zelk_kw_inspect_exec_data, len) == 8);
static_assert(offsetof(zelk_kw_inspect_exec_data, user_data) == 16);
static_assert(offsetof(zelk_kw_inspect_exec_data, prev_offset) == 24);
static_assert(offsetof(zelk_kw_inspect_exec_data, offset) == 28);
static_assert(offsetof(zelk_kw_inspect_exec_data, match_start) == 32);
static_assert(offsetof(zelk_kw_inspect_exec_data, is_match) == 36);

namespace {

constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "inspect";
// The four 32-bit words that write_body puts after the header. A field added there has to be
// counted here and read at the same place in zelk_kw_inspect_deserialize.
constexpr uint32_t kBodySize = 16;

// The cast relies on abs being the first member, so that the header and the record share one
// address.
zelk_kw_inspect *as_inspect(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_inspect *>(kw);
}
const zelk_kw_inspect *as_inspect(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_inspect *>(kw);
}

// Gives zk::owner the one-argument function it needs, so that an early return in create or
// deserialize frees the half-built record.
void destroy_record(zelk_kw_inspect *kw) {
    zelk_kw_inspect_destroy(&kw->abs, nullptr);
}

} // namespace

// ---- the handlers ----

int zelk_kw_inspect_func_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_inspect_func_parse";
    zelk_kw_inspect *kw = as_inspect(abs);
    ZELK_DPRINT_INFO(kTopic, "%s rule=%s\n", f, *cursor);
    char *value = *cursor;
    uint32_t length = 0;
    // Parsing works on a copy of the cursor. *cursor moves only after the function has been
    // registered, so a failure leaves it where it was.
    if (!zelk_kw_abs_get_value(&value, &length)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_value() failed\n", f);
        return -1;
    }
    ZELK_DPRINT_INFO(kTopic, "%s val=%.*s\n", f, (int)length, value);
    // The name in the rule text is followed by more text, not by a NUL, so a terminated copy is
    // needed for the database call. The length is widened before 1 is added, which keeps the sum
    // from wrapping in 32 bits.
    const size_t room = size_t(length) + 1;
    auto *name = static_cast<char *>(PM_KMALLOC(room, f));
    if (!name) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Failed to allocate %u bytes  for parsing content\n", f,
                           (unsigned)room);
        return zelk_kw_fail(cd, 1, "Failed to allocate memory for parsing content in data keyword");
    }
    // Frees the copy on each way out, with the same size it was allocated with. The buffer is gone
    // once this handler returns.
    zk::pm_unique<char> name_owner(name, zk::pm_sized_free{room, f});
    std::memcpy(name, value, length);
    name[length] = '\0';
    uint32_t id = 0;
    // The name is registered under the group in pattern_extra, or group 0 when there is no
    // creation data, and under the record's engine type. Both inspect_data and engine_type must
    // therefore be set before the attributes are parsed.
    if (!zelk_kw_inspect_data_add_func(kw->inspect_data, name, cd ? cd->pattern_extra : 0, &id,
                                       kw->engine_type)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_inspect_data_add_func() failed\n", f);
        return -1;
    }
    // Replaces the -1 by which create recognises that no function was named.
    kw->func_id = static_cast<int32_t>(id);
    ZELK_DPRINT_INFO(kTopic, "%s: Added func %d, group %d <%s>\n", f, (int)id,
                     cd ? (int)cd->pattern_extra : 0, name);
    // Steps over spaces and at most one comma: with " , relative" after the name, the cursor ends
    // at " relative". Without a comma it stays on the first character that is not a space.
    char *p = zelk_kw_skip_space(value + length);
    if (*p == ',')
        ++p;
    *cursor = p;
    return 0;
}

// The same work as for "func:". What sets the two apart is the engine type that create has already
// stored in the record.
int zelk_kw_vqcode_filter_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    return zelk_kw_inspect_func_parse(kw, cursor, cd);
}

// ---- create ----

namespace {

// The keyword's own name is an entry too, because the attribute loop gets the text from its start;
// the handler just skips it, as the name carries no value here.
constexpr zelk_kw_attr kInspectTable[] = {
    {"inspect:", zelk_kw_skip_attribute},  {"relative,", zelk_kw_abs_relative_parse},
    {"nmon,", zelk_kw_abs_nmon_parse},     {"maintain_offset,", zelk_kw_abs_keep_offset_parse},
    {"func:", zelk_kw_inspect_func_parse}, {"part:", zelk_kw_abs_part_parse},
};
constexpr zelk_kw_attr kVqcodeTable[] = {
    {"vqcode:", zelk_kw_skip_attribute},      {"relative,", zelk_kw_abs_relative_parse},
    {"nmon,", zelk_kw_abs_nmon_parse},        {"maintain_offset,", zelk_kw_abs_keep_offset_parse},
    {"filter:", zelk_kw_vqcode_filter_parse}, {"part:", zelk_kw_abs_part_parse},
};
// create sizes set_flags from kInspectTable and passes that count for either table, so the two
// must stay equally long. A longer kVqcodeTable would have its last entries ignored, a shorter one
// would be read past its end.
static_assert(std::size(kInspectTable) == 6 && std::size(kVqcodeTable) == 6);

// Builds the record for both keywords; the engine type selects the table and the messages. The
// order matters: defaults first, then the database, then the attributes, whose handlers use both,
// and last the fields copied from what was parsed.
zelk_kw_abs *create(zelk_kw_creation_data *cd, uint32_t engine_type) {
    const char *f =
        engine_type == ZELK_KW_INSPECT_ENGINE ? "zelk_kw_inspect_create" : "zelk_kw_vqcode_create";
    if (!cd || !cd->kw_text) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, f);
        return nullptr;
    }
    auto *kw = static_cast<zelk_kw_inspect *>(PM_KMALLOC(sizeof(zelk_kw_inspect), f));
    if (!kw) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate zelk_kw_inspect keyword\n", f);
        return nullptr;
    }
    // Zeroing also makes inspect_data null, so the check after fetching it catches a call that
    // reports success without setting it.
    std::memset(kw, 0, sizeof *kw);
    zk::owner<zelk_kw_inspect, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type,
                     ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_MONOTONOUS | ZELK_KW_PROP_CHANGES_OFFSET);
    kw->engine_type = engine_type;
    // The zero left by memset will not do as a mark for "not set", since 0 counts as a usable id
    // when the text is written back.
    kw->func_id = -1;
    // The record only borrows this pointer: zelk_kw_inspect_destroy frees the record and leaves
    // the database alone.
    if (!cd->pm_set || zelk_pm_set_get_inspect_data(cd->pm_set, &kw->inspect_data) != 0 ||
        !kw->inspect_data) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_set_get_inspect_data() failed\n", f);
        return nullptr;
    }
    const bool inspect = engine_type == ZELK_KW_INSPECT_ENGINE;
    int set_flags[std::size(kInspectTable)] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, inspect ? kInspectTable : kVqcodeTable,
                             set_flags, std::size(kInspectTable), cd) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_abs_addattrs() failed\n", f);
        return nullptr;
    }
    // The attribute loop can succeed without meeting the function's attribute, so its presence is
    // checked afterwards. Without it the callback would be handed -1 as the function.
    if (kw->func_id == -1) {
        ZELK_DPRINT_NOTICE(
            kTopic, inspect ? "%s: func: att is required\n" : "%s: filter: att is required\n", f);
        zelk_kw_fail(cd, 1, inspect ? "func: att is required" : "filter: att is required");
        return nullptr;
    }
    // Copied only now because "part:" may stand anywhere among the attributes. Deserialize refuses
    // an image in which the two parts differ.
    kw->part = kw->abs.part;
    kw->user_id = cd->user_id;
    return &record.release()->abs;
}

} // namespace

zelk_kw_abs *zelk_kw_inspect_create(zelk_kw_creation_data *cd) {
    return create(cd, ZELK_KW_INSPECT_ENGINE);
}

zelk_kw_abs *zelk_kw_vqcode_create(zelk_kw_creation_data *cd) {
    return create(cd, ZELK_KW_VQCODE_ENGINE);
}

// ---- execute ----

int zelk_kw_inspect_execute(zelk_kw_abs *abs, const uint8_t *buf, uint32_t len, zelk_vbuf *,
                            uint32_t start, uint32_t size, int came_back, uint32_t *state,
                            uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                            int32_t *) {
    const char *f = "zelk_kw_inspect_execute";
    const zelk_kw_inspect *kw = as_inspect(abs);
    *is_match = 0;
    // A missing callback is an error, not a failed match: the caller gets -1, with is_match
    // already 0.
    if (!ctx || !ctx->inspect_cb) {
        ZELK_ASSERT_MSG("%s: inspect_cb is NULL\n", f);
        return -1;
    }
    zelk_kw_inspect_exec_data data{};
    data.buf = buf;
    data.len = len;
    data.user_data = ctx->user_data;
    // The offset left by the previous completed call, which is stored in *state below whether or
    // not that call matched.
    data.prev_offset = *state;
    // Both input and output: the function may move it, and it becomes next_offset. A function that
    // leaves it alone makes the rule continue at start.
    data.offset = start;
    data.match_start = ctx->match_start;
    data.is_match = 0;
    const int rc = ctx->inspect_cb(&kw->user_id, &data);
    // The host's code is passed on unchanged. *next_offset and *state are not written in this
    // case, so the state from the earlier call survives.
    if (rc != 0) {
        ZELK_KW_EXEC_PRINT("%s: inspect_cb() failed, rc %d\n", f, rc);
        return rc;
    }
    *is_match = data.is_match ? 1 : 0;
    *next_offset = data.offset;
    // Resumed from a back-track point, the function must move forward.
    if (*is_match && came_back && *state >= data.offset) {
        // With 40 in *state from the earlier match, a new match at 40 or below is dropped, while
        // one at 41 stands. Otherwise backtracking could be given the same position again and
        // again.
        ZELK_KW_EXEC_PRINT("%s: coming from backtrack, prev_offset %u, current offset %u, "
                           "changing to no_match\n",
                           f, start, size);
        *is_match = 0;
    }
    *state = data.offset;
    return 0;
}

// ---- image ----

namespace {

// The order of the words is the image format and must match the reads in deserialize.
void write_body(const zelk_kw_abs *abs, zk::image_writer &w) {
    const zelk_kw_inspect *kw = as_inspect(abs);
    zelk_kw_abs_write(abs, w);
    w.u32(kw->user_id);
    w.i32(kw->func_id);
    w.u32(kw->part);
    w.u32(kw->engine_type);
}

} // namespace

uint32_t zelk_kw_inspect_get_serialized_size(const zelk_kw_abs *) {
    return ZELK_KW_ABS_IMAGE_SIZE + kBodySize;
}

int zelk_kw_inspect_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    return zelk_kw_image_write(abs, ZELK_KW_ABS_IMAGE_SIZE + kBodySize, cursor, remaining,
                               write_body);
}

zelk_kw_abs *zelk_kw_inspect_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_inspect_deserialize";
    // This call deals with the header and leaves the reader at the body, which is why the fields
    // below are read from r->cursor.
    auto *kw = as_inspect(zelk_kw_image_read_record(r, sizeof(zelk_kw_inspect), f));
    if (!kw)
        return nullptr;
    // From here on, each refusal frees the record through this owner.
    zk::owner<zelk_kw_inspect, destroy_record> record(kw);
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    if (!rd.u32(kw->user_id) || !rd.i32(kw->func_id) || !rd.u32(kw->part) ||
        !rd.u32(kw->engine_type))
        return zk::image_refused(f, kImage, "short image");
    // Both types are accepted because the two keywords share this function through their vtables.
    if (kw->abs.type != ZELK_KW_TYPE_INSPECT && kw->abs.type != ZELK_KW_TYPE_VQCODE)
        return zk::image_refused(f, kImage, "not an inspect keyword");
    // The value is unsigned, so one comparison limits it to 0 or 1.
    if (kw->engine_type > ZELK_KW_VQCODE_ENGINE)
        return zk::image_refused(f, kImage, "engine type");
    // The host is told the part the keyword examines.
    if (kw->part != kw->abs.part)
        return zk::image_refused(f, kImage, "part other than the header's");
    // A pointer means nothing in an image, so it is fetched again from the set that the rule is
    // being loaded into.
    if (!set || zelk_pm_set_get_inspect_data(set, &kw->inspect_data) != 0 || !kw->inspect_data) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_set_get_inspect_data() failed\n", f);
        return nullptr;
    }
    return &record.release()->abs;
}

// Accepts null. The shared-memory argument is unused, since these records are freed as ordinary
// allocations, with the size they were made with.
void zelk_kw_inspect_destroy(zelk_kw_abs *kw, void *) {
    if (kw)
        PM_KFREE(kw, sizeof(zelk_kw_inspect), "zelk_kw_inspect_destroy");
}

// ---- writing back as rule text ----

namespace {

// The name of the function and the options, so that the text compiles into the keyword.
int construct(const zelk_kw_abs *abs, char *dst, int32_t *remaining, int32_t *total,
              const char *kw_name, const char *part_name, const char *func_word,
              const char *caller) {
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, caller) != 0)
        return -1;
    const zelk_kw_inspect *kw = as_inspect(abs);
    // The sign is tested before the cast: -1 would otherwise become 4294967295 and be looked up as
    // an id.
    const char *name = kw->func_id < 0 ? nullptr
                                       : zelk_kw_inspect_data_get_func_name(
                                             kw->inspect_data, static_cast<uint32_t>(kw->func_id));
    if (!name) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: no name for function %d\n", caller, (int)kw->func_id);
        return -1;
    }
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, caller) == 0;
    };
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total, kw_name) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_construct_kw_name failed", caller);
        return -1;
    }
    // Only departures from the defaults set in create are written. A relative inspect keyword that
    // calls foo gets ", func: foo,relative", and one with all three defaults just ", func: foo".
    // The first failed append ends the chain.
    if (!put(func_word) || !put(name) || (!zelk_kw_abs_is_absolute(abs) && !put(",relative")) ||
        (!zelk_kw_abs_is_monotonous(abs) && !put(",nmon")) ||
        (!zelk_kw_abs_changes_offset(abs) && !put(",maintain_offset")))
        return -1;
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

} // namespace

int zelk_kw_construct_kw_inspect(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                 int32_t *total, const char *kw_name, const char *part_name) {
    return construct(kw, dst, remaining, total,
                     kw_name ? kw_name : zelk_kw_types[ZELK_KW_TYPE_INSPECT].name, part_name,
                     ", func: ", "zelk_kw_construct_kw_inspect");
}

int zelk_kw_construct_kw_vqcode(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                int32_t *total, const char *kw_name, const char *part_name) {
    return construct(kw, dst, remaining, total,
                     kw_name ? kw_name : zelk_kw_types[ZELK_KW_TYPE_VQCODE].name, part_name,
                     ", filter: ", "zelk_kw_construct_kw_vqcode");
}

// ---- the records: vqcode differs in create and construct ----

constexpr zelk_kw_vtable zelk_kw_inspect_vtable = {
    .create = zelk_kw_inspect_create,
    .execute = zelk_kw_inspect_execute,
    .get_serialized_size = zelk_kw_inspect_get_serialized_size,
    .serialize = zelk_kw_inspect_serialize,
    .deserialize = zelk_kw_inspect_deserialize,
    .destroy = zelk_kw_inspect_destroy,
    .construct = zelk_kw_construct_kw_inspect,
};

// Starts from a copy of the inspect table, so a change to execute, the image functions or destroy
// there reaches vqcode as well.
constexpr zelk_kw_vtable zelk_kw_vqcode_vtable = [] {
    zelk_kw_vtable ops = zelk_kw_inspect_vtable;
    ops.create = zelk_kw_vqcode_create;
    ops.construct = zelk_kw_construct_kw_vqcode;
    return ops;
}();
