// Statistics producers: the builder API of the host's producer tree, its flattening into a
// producer database with a data layout, and the collection of a category's values. Category
// data is packed as laid out, so values can sit unaligned: every value moves with memcpy.
#include "management/zelk_stat_producer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/zelk_debug.h"
#include "management/zelk_stat_shmem.h"
#include "zt_kmem.h"

namespace {

// Builds a host's statistics tree (producer, categories, entries) and turns it into data that can
// be collected. The add functions link descriptors and callbacks into lists that run newest first.
// zelk_stat_create_producer_mapping copies them into flat arrays in order of addition, then
// zelk_stat_set_offsets_in_producer_db gives every value its offset, and only after that can
// zelk_stat_category_call_dynamic_data_cbs write a category into a buffer. The database copies
// descriptors and callbacks but not what value and opaque pointers lead to, so that memory must
// outlive collection. Nothing here locks the tree or the database, so callers must keep changes
// and use apart.
const char kFile[] = "zelk_stat_producer";
const char kTopic[] = "Z_STAT";
const char kUpdates[] = "updates";

// The size is passed again on freeing, so each free has to work out the same byte count that was
// allocated. For arrays that means the stat count stored beside them must not change in between.
#define STAT_ALLOC(size) zt_kmalloc_ex_((size), __func__, 0, kFile, __LINE__)
#define STAT_FREE(p, size) zt_kfree_((p), (size), __func__, kFile, __LINE__)
#define STAT_NOTICE(...) ZELK_DPRINT_NOTICE(kTopic, __VA_ARGS__)

// Takes the tag and line as parameters because __func__ and __LINE__ would otherwise name this
// helper instead of the function that allocates; the macro below fills them in at the place of
// use.
void *alloc_zeroed_at(size_t size, const char *tag, int line) {
    void *p = zt_kmalloc_ex_(size, tag, 0, kFile, line);
    if (p != nullptr)
        memset(p, 0, size);
    return p;
}
#define STAT_ALLOC_ZEROED(size) alloc_zeroed_at((size), __func__, __LINE__)

// Names are cut to 31 characters before they are stored or compared, so one name always
// meets one stored spelling.
struct Name {
    // Starts as zeros, and the copy below stops one byte short of the end, so the text is
    // terminated even when the name was cut. The whole array can therefore be copied into a
    // descriptor with memcpy, padding included.
    char text[ZELK_STAT_NAME_SIZE] = {};
    // The name must not be NULL, since strncpy reads it at once; callers test for that first or
    // pass an empty text instead.
    explicit Name(const char *name) { strncpy(text, name, sizeof text - 1); }
};

// The second argument has to come from Name. A raw 40-character name would differ from its own
// stored form, which ends after 31 characters.
bool same_name(const char *stored, const char *cut) {
    return strncmp(stored, cut, ZELK_STAT_NAME_SIZE) == 0;
}

// Strings are laid out at any byte and their size is the caller's choice, whereas a number is
// aligned to its own width. layout_category uses this test to tell the two apart.
bool is_string_type(uint32_t type) {
    return type == ZELK_STAT_TYPE_STRING || type == ZELK_STAT_TYPE_STRING_CB ||
           type == ZELK_STAT_TYPE_STRING_CB_OPQ || type == ZELK_STAT_TYPE_CONST_STRING_CB_OPQ;
}

// The byte width of a number type, 0 for strings and unknown types.
uint32_t number_width(uint32_t type) {
    // zelk_stat_add_stat refuses a number whose size differs from this width. write_values relies
    // on that: it stores 4 or 8 bytes by type and does not look at the descriptor's size for
    // numbers.
    switch (type) {
    case ZELK_STAT_TYPE_INT:
    case ZELK_STAT_TYPE_UINT:
    case ZELK_STAT_TYPE_INT_CB:
    case ZELK_STAT_TYPE_UINT_CB:
    case ZELK_STAT_TYPE_INT_CB_OPQ:
    case ZELK_STAT_TYPE_UINT_CB_OPQ:
        return 4;
    case ZELK_STAT_TYPE_INT64:
    case ZELK_STAT_TYPE_UINT64:
    case ZELK_STAT_TYPE_INT64_CB:
    case ZELK_STAT_TYPE_UINT64_CB:
    case ZELK_STAT_TYPE_INT64_CB_OPQ:
    case ZELK_STAT_TYPE_UINT64_CB_OPQ:
        return 8;
    default:
        return 0;
    }
}

// Callbacks of many signatures share the one value pointer of zelk_stat_data_cb, so a function
// pointer is stored as a plain address. This needs a platform where the two kinds of pointer
// convert into each other, as POSIX systems do.
template <class F>
const void *fn_word(F function) {
    return reinterpret_cast<const void *>(function);
}
// The address carries no signature, so F must be the type the function was registered with. For
// stats and columns the type constant and the kind are the record of it, and a new callback type
// needs a matching case in write_values.
template <class F>
F word_fn(const void *word) {
    return reinterpret_cast<F>(const_cast<void *>(word));
}

// A linear search that expects a name already cut by Name; it returns nullptr when the producer
// has no such category.
zelk_stat_category *find_category(const zelk_stat_producer *producer, const char *cut) {
    for (zelk_stat_category *c = producer->categories; c != nullptr; c = c->next)
        if (same_name(c->desc.name, cut))
            return c;
    return nullptr;
}

void free_entry(zelk_stat_entry *e) {
    STAT_FREE(e, sizeof *e);
}

void free_category(zelk_stat_category *c) {
    // The next pointer is read before the entry is freed, because it lives inside the entry.
    for (zelk_stat_entry *e = c->stats; e != nullptr;) {
        zelk_stat_entry *next = e->next;
        free_entry(e);
        e = next;
    }
    STAT_FREE(c, sizeof *c);
}

// Takes back a category that the failing call created: it is still at the head.
void drop_created_category(zelk_stat_producer *producer, zelk_stat_category *c) {
    // Only the head is unlinked, which is enough while nothing else was added to the producer in
    // between. A category found anywhere else is left alone.
    if (producer->categories == c) {
        producer->categories = c->next;
        producer->category_count--;
        free_category(c);
    }
}

// Creates the category if it is missing and replaces an earlier callback of the same side. A
// category made this way has no stats yet, and zelk_stat_create_producer_mapping refuses the
// producer until it gets at least one.
bool set_category_cb(zelk_stat_producer *producer, const char *category, bool start,
                     const void *function, void *opaque, uint32_t param) {
    bool created;
    zelk_stat_category *c = zelk_stat_add_category(producer, category, &created);
    if (c == nullptr)
        return false;
    (start ? c->start : c->end) = zelk_stat_data_cb{param, function, opaque};
    return true;
}

int add_category_cb(zelk_stat_producer *producer, const char *category, bool start,
                    const void *function, void *opaque, uint32_t param) {
    if (producer == nullptr || category == nullptr || function == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    return set_category_cb(producer, category, start, function, opaque, param) ? 0 : -1;
}

// A category's start or end function: with its opaque when it has one.
void call_category_cb(const zelk_stat_data_cb &cb) {
    // A category without a start or end function has a zeroed callback, so a null address here is
    // the normal case and not an error.
    if (cb.value == nullptr)
        return;
    if (cb.opaque != nullptr)
        word_fn<zelk_stat_category_opq_cb>(cb.value)(cb.opaque);
    else
        word_fn<zelk_stat_category_cb>(cb.value)();
}

// Fills exactly size bytes, and size must be at least 1. With size 8, "abc" becomes three letters
// and five zeros, and "abcdefghij" is cut to "abcdefg" plus a zero. A present string thus ends in
// 0, which is what sets it apart from a missing one, whose last byte is 0xFF.
void put_string(uint8_t *dst, uint32_t size, const char *src) {
    if (src == nullptr) {
        memset(dst, 0, size);
        dst[size - 1] = 0xFF; // tells readers that the string is missing
        return;
    }
    // strnlen stops at size, so a source without a terminator is not read beyond the field's
    // width.
    size_t n = strnlen(src, size);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
    dst[size - 1] = 0;
}

// Goes through memcpy because dst may be unaligned for T, for example in the second row of a table
// whose row size is 21.
template <class T>
void put(uint8_t *dst, T value) {
    memcpy(dst, &value, sizeof value);
}

// The value of a stat (Column false, count 1) or rows 0 .. count - 1 of a column, row j at
// dst + j x stride. The type is looked at once, not per row.
template <bool Column>
void write_values(uint8_t *dst, const zelk_stat_desc &d, const zelk_stat_data_cb &cb,
                  uint64_t count, uint32_t stride) {
    const void *v = cb.value;
    void *o = cb.opaque;
    // Runs write once per row and hands it the row's address and number. For a plain stat, count
    // is 1 and stride 0, so it runs once at dst.
    auto each = [&](auto write) {
        for (uint64_t j = 0; j < count; j++)
            write(dst + j * stride, static_cast<uint32_t>(j));
    };
    // A number callback's result, called with the row (columns) and the opaque as the type says.
    auto number = [&](auto stat_fn, auto column_fn) {
        each([&](uint8_t *at, uint32_t row) {
            if constexpr (Column)
                put(at, column_fn(row));
            else
                put(at, stat_fn());
        });
    };
    auto text = [&](auto stat_fn, auto column_fn) {
        each([&](uint8_t *at, uint32_t row) {
            if constexpr (Column)
                put_string(at, d.size, column_fn(row));
            else
                put_string(at, d.size, stat_fn());
        });
    };
    switch (d.type) {
    case ZELK_STAT_TYPE_INT:
    case ZELK_STAT_TYPE_UINT: {
        // The value is read once before the loop, so the pointer must be readable even when count
        // is 0. Signed and unsigned share the case because only the bytes are copied.
        uint32_t x;
        memcpy(&x, v, sizeof x); // one pointer serves every row
        each([&](uint8_t *at, uint32_t) { put(at, x); });
        break;
    }
    case ZELK_STAT_TYPE_INT64:
    case ZELK_STAT_TYPE_UINT64: {
        uint64_t x;
        memcpy(&x, v, sizeof x);
        each([&](uint8_t *at, uint32_t) { put(at, x); });
        break;
    }
    case ZELK_STAT_TYPE_STRING:
        each([&](uint8_t *at, uint32_t) { put_string(at, d.size, static_cast<const char *>(v)); });
        break;
    case ZELK_STAT_TYPE_INT_CB:
        number(word_fn<zelk_stat_int_cb>(v), word_fn<zelk_stat_int_column_cb>(v));
        break;
    case ZELK_STAT_TYPE_UINT_CB:
        number(word_fn<zelk_stat_uint_cb>(v), word_fn<zelk_stat_uint_column_cb>(v));
        break;
    case ZELK_STAT_TYPE_INT64_CB:
        number(word_fn<zelk_stat_int64_cb>(v), word_fn<zelk_stat_int64_column_cb>(v));
        break;
    case ZELK_STAT_TYPE_UINT64_CB:
        number(word_fn<zelk_stat_uint64_cb>(v), word_fn<zelk_stat_uint64_column_cb>(v));
        break;
    case ZELK_STAT_TYPE_STRING_CB:
        text(word_fn<zelk_stat_string_cb>(v), word_fn<zelk_stat_string_column_cb>(v));
        break;
    case ZELK_STAT_TYPE_INT_CB_OPQ:
        // The opaque forms are wrapped in lambdas so that they look like the forms without one; a
        // column callback receives the row first and the opaque second.
        number([&] { return word_fn<zelk_stat_int_opq_cb>(v)(o); },
               [&](uint32_t row) { return word_fn<zelk_stat_int_column_opq_cb>(v)(row, o); });
        break;
    case ZELK_STAT_TYPE_UINT_CB_OPQ:
        number([&] { return word_fn<zelk_stat_uint_opq_cb>(v)(o); },
               [&](uint32_t row) { return word_fn<zelk_stat_uint_column_opq_cb>(v)(row, o); });
        break;
    case ZELK_STAT_TYPE_INT64_CB_OPQ:
        number([&] { return word_fn<zelk_stat_int64_opq_cb>(v)(o); },
               [&](uint32_t row) { return word_fn<zelk_stat_int64_column_opq_cb>(v)(row, o); });
        break;
    case ZELK_STAT_TYPE_UINT64_CB_OPQ:
        number([&] { return word_fn<zelk_stat_uint64_opq_cb>(v)(o); },
               [&](uint32_t row) { return word_fn<zelk_stat_uint64_column_opq_cb>(v)(row, o); });
        break;
    // The const variant is collected exactly like the other one; the difference is only in the
    // type constant that readers find in the descriptor.
    case ZELK_STAT_TYPE_STRING_CB_OPQ:
    case ZELK_STAT_TYPE_CONST_STRING_CB_OPQ:
        text([&] { return word_fn<zelk_stat_string_opq_cb>(v)(o); },
             [&](uint32_t row) { return word_fn<zelk_stat_string_column_opq_cb>(v)(row, o); });
        break;
    default:
        break; // unknown types write nothing
    }
}

// Registration timestamps: one per registration, strictly increasing within the process, so
// that a re-registration in the same second is still told apart from the one it replaces.
uint32_t next_registration_time() {
    // Returns the clock, or the last value plus one if the clock has not passed it. Two calls at
    // second 100 give 100 and 101, and a call at 105 then gives 105. A clock that steps back also
    // continues from the last value. When another thread wins the exchange, prev is reloaded and
    // next worked out again. Relaxed order is enough because no other data is published through
    // this variable.
    static std::atomic<uint32_t> last{0};
    const uint32_t now = static_cast<uint32_t>(zt_abstime());
    uint32_t prev = last.load(std::memory_order_relaxed);
    uint32_t next;
    do
        next = std::max(now, prev + 1);
    while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
    return next;
}

// Gives 16 for 13 and 8, and leaves 16 as it is. The division also works for alignments that are
// not powers of two, but the alignment must not be 0; layout_category refuses zero sizes before it
// gets here.
uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Far above any accepted size, and small enough that rows x row size cannot wrap 64 bits.
constexpr uint64_t kSizeCap = uint64_t(1) << 40;
// Keeps a row size within the 32-bit row_size field, and bounds the product with a 32-bit row
// count when a table is closed.
constexpr uint64_t kRowCap = uint64_t(1) << 31;
// The most data one producer may carry: its size is a 32-bit signed figure in messages and in
// the shared-memory record.
constexpr uint64_t kMaxProducerData = 0x7fffffff;

// Lays out one category; its data size, or -1 after the message.
int64_t layout_category(const zelk_stat_producer_db *db, zelk_stat_category_mapping *m) {
    // cur is the next free byte of the category, widest the largest alignment met, and row the
    // size so far of one row of the open table. While a table is open, cur covers its first row
    // only.
    uint64_t cur = 0, widest = 1, row = 0;
    zelk_stat_desc *open = nullptr;
    // Adds the remaining rows once the row size is known. Take a table of 3 rows with a 4-byte and
    // an 8-byte number: the row count takes bytes 0 to 7, the columns start at 8 and 16, cur is 24
    // and row is 16, so closing gives 24 + 2 x 16 = 56.
    auto close_table = [&] {
        cur = std::min(cur + (uint64_t(open->size) - 1) * row, kSizeCap);
        open->row_size = static_cast<uint32_t>(row);
        open = nullptr;
    };
    for (uint32_t i = 0; i < m->category.stat_count; i++) {
        zelk_stat_desc &d = m->stats[i];
        // A zero size means a string without room even for its terminator, or a table of no rows,
        // for which size - 1 in close_table would wrap. A column must directly follow its table or
        // another column of it, the order that the mapping step produces.
        if (d.size == 0 || (d.kind == ZELK_STAT_KIND_COLUMN && open == nullptr)) {
            ZELK_ASSERT_MSG("producer_db is corrupted\n");
            return -1;
        }
        // The first stat or table after the columns ends the open table, and has to do so before
        // its own offset is taken, or it would land inside the later rows.
        if (d.kind != ZELK_STAT_KIND_COLUMN && open != nullptr)
            close_table();
        uint64_t alignment, length;
        // For a table, size is the maximum number of rows and not a byte count, so the 8 bytes of
        // the row counter are set here explicitly.
        if (d.kind == ZELK_STAT_KIND_TABLE)
            alignment = length = 8; // its u64 row count
        else if (is_string_type(d.type))
            alignment = 1, length = d.size;
        else
            alignment = length = d.size;
        widest = std::max(widest, alignment);
        cur = round_up(cur, alignment);
        // The offset of a column is that of its row 0; row j lies j x row_size further on. The
        // cast may cut a huge offset, but cur never shrinks, so the size test at the end still
        // refuses such a category.
        d.offset = static_cast<uint32_t>(cur);
        cur = std::min(cur + length, kSizeCap);
        if (d.kind == ZELK_STAT_KIND_TABLE) {
            open = &d;
            row = 0;
        } else if (d.kind == ZELK_STAT_KIND_COLUMN) {
            // Repeats for the row the same rounding that cur went through, so padding between
            // columns is counted. None is added after the last column: a 4-byte number, an 8-byte
            // number and a 5-byte string make a row of 21 bytes, and row 1 then starts unaligned.
            row = std::min(round_up(row, alignment) + length, kRowCap);
        }
    }
    // A table at the end of the category has no following entry that would close it.
    if (open != nullptr)
        close_table();
    // The end is padded to the widest alignment: an 8-byte number followed by a 5-byte string ends
    // at 13 and is counted as 16.
    const uint64_t size = round_up(cur, widest);
    if (size > ZELK_STAT_MAX_CATEGORY_DATA) {
        STAT_NOTICE("%s: Data size %d of %s.%s exceeded the maximum data size %d allowed per "
                    "producer\n",
                    "zelk_stat_set_offsets_in_producer_db",
                    static_cast<int>(std::min<uint64_t>(size, INT32_MAX)), db->name,
                    m->category.name, ZELK_STAT_MAX_CATEGORY_DATA);
        return -1;
    }
    return static_cast<int64_t>(size);
}

} // namespace

// ---- building ----

zelk_stat_producer *zelk_stat_create_producer(const char *name) {
    if (name == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return nullptr;
    }
    auto *p = static_cast<zelk_stat_producer *>(STAT_ALLOC_ZEROED(sizeof(zelk_stat_producer)));
    if (p == nullptr) {
        STAT_NOTICE("%s: Failed to allocate producer\n", __func__);
        return nullptr;
    }
    // The memory is zeroed, so the category list, its count and the client state callback start
    // out empty. The caller owns the producer and releases it with zelk_stat_destroy_producer.
    p->kind = 1;
    memcpy(p->name, Name(name).text, sizeof p->name);
    return p;
}

void zelk_stat_add_client_state_cb(zelk_stat_producer *producer,
                                   zelk_stat_client_state_cb callback) {
    if (producer == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return;
    }
    producer->client_state_cb = callback;
}

zelk_stat_category *zelk_stat_add_category(zelk_stat_producer *producer, const char *category,
                                           bool *created) {
    *created = false;
    // Tests no arguments, so producer, category and created must be valid. created tells the
    // caller whether it has to take the category back if a later step of its own fails.
    const Name cut(category);
    if (zelk_stat_category *c = find_category(producer, cut.text))
        return c;
    auto *c = static_cast<zelk_stat_category *>(STAT_ALLOC_ZEROED(sizeof(zelk_stat_category)));
    if (c == nullptr) {
        STAT_NOTICE("%s: Failed to allocate category\n", __func__);
        return nullptr;
    }
    memcpy(c->desc.name, cut.text, sizeof c->desc.name);
    memcpy(c->desc.producer, producer->name, sizeof c->desc.producer);
    // New categories go to the head. drop_created_category finds them there, and the mapping step
    // counts its slots downwards to restore the order of creation.
    c->next = producer->categories;
    producer->categories = c;
    producer->category_count++;
    *created = true;
    return c;
}

// All stat, table and column adders end here. value is the address of the data or of the callback,
// and is kept, not read. For a table, size is the maximum row count. A failing call leaves the
// producer as it was, including the category it may have created.
int zelk_stat_add_stat(zelk_stat_producer *producer, const char *category, const char *table,
                       const char *name, uint32_t kind, uint32_t type, const void *value,
                       void *opaque, uint32_t size, uint32_t flags, uint32_t param) {
    const bool known_kind = kind == ZELK_STAT_KIND_STAT || kind == ZELK_STAT_KIND_TABLE ||
                            kind == ZELK_STAT_KIND_COLUMN;
    const uint32_t width = number_width(type);
    // A table may lack a value, which means that its row count is fixed. A width of 0 switches the
    // size test off, so strings and tables pass with any size here, and a zero is caught only when
    // offsets are set.
    if (producer == nullptr || category == nullptr || name == nullptr || !known_kind ||
        (value == nullptr && kind != ZELK_STAT_KIND_TABLE) ||
        (kind == ZELK_STAT_KIND_COLUMN && table == nullptr) || (width != 0 && size != width)) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    bool created;
    zelk_stat_category *c = zelk_stat_add_category(producer, category, &created);
    if (c == nullptr)
        return -1;
    const Name cut(name);
    const Name cut_table(table != nullptr ? table : "");

    // A name is taken once per category, except by columns of tables of other names.
    const zelk_stat_entry *last_table = nullptr;
    // Columns stand directly behind their table in the list, so the last table passed is the owner
    // of the column being looked at. Tables A and B may both have a column "id", but a second "id"
    // in A is refused, and so is a stat, a table or a column that takes the name of an existing
    // stat or table.
    for (const zelk_stat_entry *e = c->stats; e != nullptr; e = e->next) {
        if (e->desc.kind == ZELK_STAT_KIND_TABLE)
            last_table = e;
        else if (e->desc.kind == ZELK_STAT_KIND_STAT)
            last_table = nullptr;
        if (!same_name(e->desc.name, cut.text))
            continue;
        const bool other_table = e->desc.kind == ZELK_STAT_KIND_COLUMN &&
                                 kind == ZELK_STAT_KIND_COLUMN &&
                                 !(last_table && same_name(last_table->desc.name, cut_table.text));
        if (!other_table) {
            STAT_NOTICE("%s: Statistic %s already exists in category %s\n", __func__, cut.text,
                        c->desc.name);
            if (created)
                drop_created_category(producer, c);
            return -1;
        }
    }

    auto *node = static_cast<zelk_stat_entry *>(STAT_ALLOC_ZEROED(sizeof(zelk_stat_entry)));
    if (node == nullptr) {
        STAT_NOTICE("%s: Failed to allocate stat\n", __func__);
        if (created)
            drop_created_category(producer, c);
        return -1;
    }
    memcpy(node->desc.name, cut.text, sizeof node->desc.name);
    node->desc.kind = kind;
    node->desc.type = type;
    node->desc.size = size;
    node->desc.flags = flags;
    node->cb = zelk_stat_data_cb{param, value, opaque};

    // Stats and tables go to the head, columns right behind their table and so before its older
    // columns. Adding stat a, table t, columns x and y, then stat b gives the list b, t, y, x, a.
    if (kind != ZELK_STAT_KIND_COLUMN) {
        node->next = c->stats;
        c->stats = node;
    } else {
        // A column joins a table node, never a column that happens to carry the table's name.
        zelk_stat_entry *t = c->stats;
        while (t != nullptr &&
               !(t->desc.kind == ZELK_STAT_KIND_TABLE && same_name(t->desc.name, cut_table.text)))
            t = t->next;
        // The table has to be added before its columns. The new entry is not linked yet at this
        // point, so it is freed directly.
        if (t == nullptr) {
            STAT_NOTICE("%s: Failed to find table %s\n", __func__, cut_table.text);
            free_entry(node);
            if (created)
                drop_created_category(producer, c);
            return -1;
        }
        node->next = t->next;
        t->next = node;
    }
    // Has to equal the length of the list, because the mapping step sizes its arrays by this count
    // and fills them from the last position down.
    c->desc.stat_count++;
    return 0;
}

int zelk_stat_add_category_start_callback(zelk_stat_producer *producer, const char *category,
                                          zelk_stat_category_cb function, uint32_t param) {
    return add_category_cb(producer, category, true, fn_word(function), nullptr, param);
}

int zelk_stat_add_category_end_callback(zelk_stat_producer *producer, const char *category,
                                        zelk_stat_category_cb function, uint32_t param) {
    return add_category_cb(producer, category, false, fn_word(function), nullptr, param);
}

int zelk_stat_add_category_start_callback_opq(zelk_stat_producer *producer, const char *category,
                                              zelk_stat_category_opq_cb function, void *opaque,
                                              uint32_t param) {
    return add_category_cb(producer, category, true, fn_word(function), opaque, param);
}

int zelk_stat_add_category_end_callback_opq(zelk_stat_producer *producer, const char *category,
                                            zelk_stat_category_opq_cb function, void *opaque,
                                            uint32_t param) {
    return add_category_cb(producer, category, false, fn_word(function), opaque, param);
}

// The number adders: (C name, value type, type constant, size) per row.
#define ZELK_STAT_NUMBERS(X)                                                                       \
    X(int, int32_t, INT, 4)                                                                        \
    X(uint, uint32_t, UINT, 4)                                                                     \
    X(int64, int64_t, INT64, 8)                                                                    \
    X(uint64, uint64_t, UINT64, 8)

// Defines six adders per number type: plain pointer, callback and callback with opaque, each for a
// stat and for a column. They differ only in kind, type constant and in whether a table and an
// opaque are passed. The callback's parameter type makes the compiler check the signature before
// fn_word drops it.
#define ZELK_STAT_NUMBER_ADDERS(n, T, TYPE, size)                                                  \
    int zelk_stat_add_##n##_stat(zelk_stat_producer *producer, const char *category,               \
                                 const char *name, const T *value, uint32_t flags) {               \
        return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,          \
                                  ZELK_STAT_TYPE_##TYPE, value, nullptr, size, flags,              \
                                  ZELK_STAT_DEFAULT_PARAM);                                        \
    }                                                                                              \
    int zelk_stat_add_##n##_stat_callback(zelk_stat_producer *producer, const char *category,      \
                                          const char *name, zelk_stat_##n##_cb callback,           \
                                          uint32_t flags, uint32_t param) {                        \
        return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,          \
                                  ZELK_STAT_TYPE_##TYPE##_CB, fn_word(callback), nullptr, size,    \
                                  flags, param);                                                   \
    }                                                                                              \
    int zelk_stat_add_##n##_stat_callback_opq(zelk_stat_producer *producer, const char *category,  \
                                              const char *name, zelk_stat_##n##_opq_cb callback,   \
                                              void *opaque, uint32_t flags, uint32_t param) {      \
        return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,          \
                                  ZELK_STAT_TYPE_##TYPE##_CB_OPQ, fn_word(callback), opaque, size, \
                                  flags, param);                                                   \
    }                                                                                              \
    int zelk_stat_add_##n##_column(zelk_stat_producer *producer, const char *category,             \
                                   const char *table, const char *name, const T *value,            \
                                   uint32_t flags) {                                               \
        return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,          \
                                  ZELK_STAT_TYPE_##TYPE, value, nullptr, size, flags,              \
                                  ZELK_STAT_DEFAULT_PARAM);                                        \
    }                                                                                              \
    int zelk_stat_add_##n##_column_callback(                                                       \
        zelk_stat_producer *producer, const char *category, const char *table, const char *name,   \
        zelk_stat_##n##_column_cb callback, uint32_t flags, uint32_t param) {                      \
        return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,          \
                                  ZELK_STAT_TYPE_##TYPE##_CB, fn_word(callback), nullptr, size,    \
                                  flags, param);                                                   \
    }                                                                                              \
    int zelk_stat_add_##n##_column_callback_opq(                                                   \
        zelk_stat_producer *producer, const char *category, const char *table, const char *name,   \
        zelk_stat_##n##_column_opq_cb callback, void *opaque, uint32_t flags, uint32_t param) {    \
        return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,          \
                                  ZELK_STAT_TYPE_##TYPE##_CB_OPQ, fn_word(callback), opaque, size, \
                                  flags, param);                                                   \
    }

// Expands to 24 functions, six for each of the four number types, so a search for one of their
// full names finds no definition in this file.
ZELK_STAT_NUMBERS(ZELK_STAT_NUMBER_ADDERS)

int zelk_stat_add_string_stat(zelk_stat_producer *producer, const char *category, const char *name,
                              uint32_t length, const char *value) {
    // length is the full width of the field including the final zero, so 32 keeps at most 31
    // characters. The text is read at every collection and not copied here, so value must stay
    // valid and shows later changes.
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,
                              ZELK_STAT_TYPE_STRING, value, nullptr, length, 0,
                              ZELK_STAT_DEFAULT_PARAM);
}

int zelk_stat_add_string_stat_callback(zelk_stat_producer *producer, const char *category,
                                       const char *name, uint32_t length,
                                       zelk_stat_string_cb callback, uint32_t param) {
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,
                              ZELK_STAT_TYPE_STRING_CB, fn_word(callback), nullptr, length, 0,
                              param);
}

int zelk_stat_add_string_stat_callback_opq(zelk_stat_producer *producer, const char *category,
                                           const char *name, uint32_t length,
                                           zelk_stat_string_opq_cb callback, void *opaque,
                                           uint32_t param) {
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,
                              ZELK_STAT_TYPE_STRING_CB_OPQ, fn_word(callback), opaque, length, 0,
                              param);
}

int zelk_stat_add_const_string_stat_callback_opq(zelk_stat_producer *producer, const char *category,
                                                 const char *name, uint32_t length,
                                                 zelk_stat_string_opq_cb callback, void *opaque,
                                                 uint32_t param) {
    // The separate type constant is the only difference from the function above; it travels in the
    // descriptor.
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_STAT,
                              ZELK_STAT_TYPE_CONST_STRING_CB_OPQ, fn_word(callback), opaque, length,
                              0, param);
}

int zelk_stat_add_string_column(zelk_stat_producer *producer, const char *category,
                                const char *table, const char *name, uint32_t length,
                                const char *value) {
    return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,
                              ZELK_STAT_TYPE_STRING, value, nullptr, length, 0,
                              ZELK_STAT_DEFAULT_PARAM);
}

int zelk_stat_add_string_column_callback(zelk_stat_producer *producer, const char *category,
                                         const char *table, const char *name, uint32_t length,
                                         zelk_stat_string_column_cb callback, uint32_t param) {
    return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,
                              ZELK_STAT_TYPE_STRING_CB, fn_word(callback), nullptr, length, 0,
                              param);
}

int zelk_stat_add_string_column_callback_opq(zelk_stat_producer *producer, const char *category,
                                             const char *table, const char *name, uint32_t length,
                                             zelk_stat_string_column_opq_cb callback, void *opaque,
                                             uint32_t param) {
    return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,
                              ZELK_STAT_TYPE_STRING_CB_OPQ, fn_word(callback), opaque, length, 0,
                              param);
}

int zelk_stat_add_const_string_column_callback_opq(zelk_stat_producer *producer,
                                                   const char *category, const char *table,
                                                   const char *name, uint32_t length,
                                                   zelk_stat_string_column_opq_cb callback,
                                                   void *opaque, uint32_t param) {
    return zelk_stat_add_stat(producer, category, table, name, ZELK_STAT_KIND_COLUMN,
                              ZELK_STAT_TYPE_CONST_STRING_CB_OPQ, fn_word(callback), opaque, length,
                              0, param);
}

int zelk_stat_add_table(zelk_stat_producer *producer, const char *category, const char *name,
                        uint32_t max_rows) {
    // Without a callback the table reports max_rows rows at every collection.
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_TABLE, 0, nullptr,
                              nullptr, max_rows, 0, ZELK_STAT_DEFAULT_PARAM);
}

int zelk_stat_add_table_callback(zelk_stat_producer *producer, const char *category,
                                 const char *name, uint32_t max_rows, zelk_stat_rows_cb callback,
                                 uint32_t flags, uint32_t param) {
    // The callback gives the current number of rows at each collection. max_rows still sets how
    // much space is reserved, and a larger result is cut down to it.
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_TABLE, 0,
                              fn_word(callback), nullptr, max_rows, flags, param);
}

int zelk_stat_add_table_callback_opq(zelk_stat_producer *producer, const char *category,
                                     const char *name, uint32_t max_rows,
                                     zelk_stat_rows_opq_cb callback, void *opaque, uint32_t flags,
                                     uint32_t param) {
    return zelk_stat_add_stat(producer, category, nullptr, name, ZELK_STAT_KIND_TABLE, 0,
                              fn_word(callback), opaque, max_rows, flags, param);
}

// ---- the general producer ----

zelk_stat_producer *zelk_stat_create_general_producer(const char *name, void **general_buffer) {
    if (general_buffer == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return nullptr;
    }
    // A NULL name is refused inside this call. The caller's buffer pointer is set only on success,
    // and the buffer then belongs to the caller: destroying the producer alone does not free it.
    zelk_stat_producer *p = zelk_stat_create_producer(name);
    if (p == nullptr)
        return nullptr;
    void *buffer = STAT_ALLOC_ZEROED(ZELK_STAT_GENERAL_BUFFER_SIZE);
    if (buffer == nullptr) {
        STAT_NOTICE("%s: Failed to allocate buffer of size %zu\n", __func__,
                    size_t(ZELK_STAT_GENERAL_BUFFER_SIZE));
        zelk_stat_destroy_producer(p);
        return nullptr;
    }
    *general_buffer = buffer;
    return p;
}

int zelk_stat_add_general_category_start_callback(zelk_stat_producer *producer, int enable,
                                                  zelk_stat_category_cb function, uint32_t param,
                                                  void *general_buffer) {
    // Any value other than 1 turns the call into a successful no-op, before the other arguments
    // are even looked at.
    if (enable != 1)
        return 0;
    if (producer == nullptr || function == nullptr || general_buffer == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    // Whether the category existed and which start function it had are noted before anything
    // changes, since the failure path needs both. The callback is kept as a copy because the next
    // call overwrites the original.
    zelk_stat_category *before = find_category(producer, kUpdates);
    const zelk_stat_data_cb old_start = before ? before->start : zelk_stat_data_cb{};
    if (!set_category_cb(producer, kUpdates, true, fn_word(function), nullptr, param))
        return -1;
    zelk_stat_category *c = find_category(producer, kUpdates);
    auto *b = static_cast<uint8_t *>(general_buffer);
    // The three fields lie back to back in the buffer: 32 bytes of text, a 4-byte number at 32 and
    // 32 bytes of text at 36, 68 bytes in all. zelk_stat_set_general_buffer_stat writes with the
    // same offsets, so the two must change together. The stats point into the buffer, which
    // therefore has to live as long as anything collects them.
    const struct {
        const char *name;
        uint32_t type;
        const void *value;
        uint32_t size;
    } stats[] = {
        {"update_name", ZELK_STAT_TYPE_STRING, b, 32},
        {"update_time", ZELK_STAT_TYPE_UINT, b + 32, 4},
        {"tolvane_status", ZELK_STAT_TYPE_STRING, b + 36, 32},
    };
    int added = 0;
    for (const auto &s : stats) {
        // Fails on a second call for the same producer, since "update_name" is taken by then;
        // added is still 0 in that case, and just the start function has to be put back.
        if (zelk_stat_add_stat(producer, kUpdates, nullptr, s.name, ZELK_STAT_KIND_STAT, s.type,
                               s.value, nullptr, s.size, 0, ZELK_STAT_DEFAULT_PARAM) != 0)
            break;
        added++;
    }
    if (added == 3)
        return 0;
    // Put the producer back as it was: the stats added here are at the head of the list.
    while (added-- > 0) {
        // Popping the head is right because these are plain stats, which zelk_stat_add_stat puts
        // there; the count goes down with each one to stay equal to the list's length.
        zelk_stat_entry *e = c->stats;
        c->stats = e->next;
        c->desc.stat_count--;
        free_entry(e);
    }
    c->start = old_start;
    // Only a category that this call created is removed. One that was there before keeps its older
    // stats and its end function.
    if (before == nullptr)
        drop_created_category(producer, c);
    return -1;
}

int zelk_stat_add_general_category_end_callback(zelk_stat_producer *producer, int enable,
                                                zelk_stat_category_cb function, uint32_t param) {
    if (enable != 1)
        return 0;
    if (producer == nullptr || function == nullptr) {
        ZELK_ASSERT_MSG("Invalid argument\n");
        return -1;
    }
    return set_category_cb(producer, kUpdates, false, fn_word(function), nullptr, param) ? 0 : -1;
}

void zelk_stat_set_general_buffer_stat(void *general_buffer, int field, const void *value,
                                       uint32_t length) {
    if (general_buffer == nullptr || value == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return;
    }
    auto *b = static_cast<uint8_t *>(general_buffer);
    // Picks one of the two text fields; for the time and for unknown field numbers it stays null,
    // and an unknown number then changes nothing.
    uint8_t *text_field = field == ZELK_STAT_GENERAL_UPDATE_NAME ? b
                          : field == ZELK_STAT_GENERAL_STATUS    ? b + 36
                                                                 : nullptr;
    if (text_field != nullptr) {
        // Never past the text's own end, whatever length says.
        const size_t n = strnlen(static_cast<const char *>(value), std::min<uint32_t>(length, 31));
        memset(text_field, 0, 32);
        memcpy(text_field, value, n);
    } else if (field == ZELK_STAT_GENERAL_UPDATE_TIME) {
        // length is not consulted here: value must point to at least 4 readable bytes.
        memcpy(b + 32, value, 4);
    }
}

// ---- destroying ----

void zelk_stat_destroy_producer(zelk_stat_producer *producer) {
    // Frees the tree only. Values, opaques and the general buffer remain the caller's, and a
    // database made from this producer stays usable because it holds its own copies of descriptors
    // and callbacks.
    if (producer == nullptr)
        return;
    for (zelk_stat_category *c = producer->categories; c != nullptr;) {
        zelk_stat_category *next = c->next;
        free_category(c);
        c = next;
    }
    STAT_FREE(producer, sizeof *producer);
}

void zelk_stat_destroy_general_buffer(void *general_buffer) {
    if (general_buffer != nullptr)
        STAT_FREE(general_buffer, ZELK_STAT_GENERAL_BUFFER_SIZE);
}

// Counterpart of zelk_stat_create_general_producer. Either argument may be NULL, and the one that
// is not is still released.
void zelk_stat_destroy_general_producer(zelk_stat_producer *producer, void *general_buffer) {
    zelk_stat_destroy_producer(producer);
    zelk_stat_destroy_general_buffer(general_buffer);
}

// ---- the producer database ----

zelk_stat_producer_db *zelk_stat_create_producer_mapping(const zelk_stat_producer *producer) {
    if (producer == nullptr || producer->category_count == 0) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return nullptr;
    }
    const uint32_t n = producer->category_count;
    // Zeroed memory matters for the error paths below: zelk_stat_destroy_producer_db skips slots
    // whose mapping is still null, so it can be called on a half-filled database.
    auto *db =
        static_cast<zelk_stat_producer_db *>(STAT_ALLOC_ZEROED(zelk_stat_producer_db_size(n)));
    if (db == nullptr) {
        STAT_NOTICE("%s: Failed to allocate db of producer %s\n", __func__, producer->name);
        return nullptr;
    }
    db->kind = 1;
    memcpy(db->name, producer->name, sizeof db->name);
    db->category_count = n;
    db->client_state_cb = producer->client_state_cb;

    // The list is newest first: slot i gets the category created i-th.
    uint32_t slot = n;
    for (const zelk_stat_category *c = producer->categories; c != nullptr && slot > 0;
         c = c->next) {
        zelk_stat_category_db &s = db->categories[--slot];
        const uint32_t count = c->desc.stat_count;
        // An empty category fails the whole producer; it comes about when only a start or end
        // callback was added to it.
        if (count == 0) {
            ZELK_ASSERT_MSG("Invalid arguments\n");
            zelk_stat_destroy_producer_db(db);
            return nullptr;
        }
        const size_t mapping_size = zelk_stat_mapping_size(count);
        // Not zeroed, because the category header and every stat are written below.
        s.mapping = static_cast<zelk_stat_category_mapping *>(STAT_ALLOC(mapping_size));
        if (s.mapping == nullptr) {
            STAT_NOTICE("%s: Failed to allocate category mapping of size %d\n", __func__,
                        static_cast<int>(mapping_size));
            zelk_stat_destroy_producer_db(db);
            return nullptr;
        }
        // Comes before the allocation of the callbacks, since zelk_stat_destroy_producer_db reads
        // stat_count from the mapping to work out the size it frees.
        s.mapping->category = c->desc;
        s.mapping->category.index = slot;
        s.cbs =
            static_cast<zelk_stat_data_cb *>(STAT_ALLOC_ZEROED(sizeof(zelk_stat_data_cb) * count));
        if (s.cbs == nullptr) {
            STAT_NOTICE("%s: Failed to allocate category value pointers of size %lu\n", __func__,
                        static_cast<unsigned long>(sizeof(zelk_stat_data_cb) * count));
            zelk_stat_destroy_producer_db(db);
            return nullptr;
        }
        s.start = c->start;
        s.end = c->end;

        // From the last position down: stats and tables come out in the order of their
        // addition, each table followed by its columns in the order of theirs.
        uint32_t pos = count;
        // Descriptor and callback go to the same position of two parallel arrays; collection pairs
        // them by index. The test for 0 keeps a list longer than its count from writing before the
        // arrays.
        auto place = [&](const zelk_stat_entry *e) {
            if (pos == 0)
                return;
            --pos;
            s.mapping->stats[pos] = e->desc;
            s.cbs[pos] = e->cb;
        };
        // In the list a table comes before its columns, but filling backwards would then put it
        // after them, so it is held until they are placed. The list b, t, y, x, a fills position 4
        // with b, then 3 with y, 2 with x, 1 with t and 0 with a, giving a, t, x, y, b.
        const zelk_stat_entry *held = nullptr;
        for (const zelk_stat_entry *e = c->stats; e != nullptr; e = e->next) {
            if (e->desc.kind == ZELK_STAT_KIND_COLUMN) {
                place(e);
                continue;
            }
            if (held != nullptr)
                place(held);
            held = nullptr;
            if (e->desc.kind == ZELK_STAT_KIND_TABLE)
                held = e;
            else
                place(e);
        }
        // A table added first of all stands last in the list with its columns, so no later entry
        // triggers its placing.
        if (held != nullptr)
            place(held);
    }
    return db;
}

// Runs on a finished mapping and before any collection, which uses the offsets and row sizes set
// here. On success largest receives the biggest single category, so one buffer of that size can
// hold any of them. On failure largest is untouched, but some categories may already carry new
// offsets.
int zelk_stat_set_offsets_in_producer_db(zelk_stat_producer_db *db, uint32_t *largest) {
    if (db == nullptr || largest == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    // Taken once, so that the producer and all its categories carry the same timestamp.
    const uint32_t now = next_registration_time();
    uint64_t total = 0;
    uint32_t biggest = 0;
    for (uint32_t i = 0; i < db->category_count; i++) {
        zelk_stat_category_db &s = db->categories[i];
        const int64_t size = layout_category(db, s.mapping);
        if (size < 0)
            return -1;
        s.mapping->category.data_size = static_cast<uint32_t>(size);
        s.mapping->category.timestamp = now;
        // Categories follow each other without padding. If the first is one 5-byte string, the
        // second starts at byte 5 and its numbers are unaligned there. The cast loses nothing, as
        // the total was checked in the round before.
        s.data_offset = static_cast<uint32_t>(total);
        total += static_cast<uint64_t>(size);
        biggest = std::max(biggest, static_cast<uint32_t>(size));
        if (total > kMaxProducerData) {
            STAT_NOTICE("%s: Data size of producer %s exceeded %d bytes\n", __func__, db->name,
                        static_cast<int>(kMaxProducerData));
            return -1;
        }
    }
    db->timestamp = now;
    // Only the size needed is recorded; no shared memory is created in this function.
    db->shm.size = static_cast<uint32_t>(total);
    *largest = biggest;
    return 0;
}

int zelk_stat_category_call_dynamic_data_cbs(const zelk_stat_category_db *category, uint8_t *buffer,
                                             uint32_t length) {
    // The start function runs before any value is read, so it can prepare what the value callbacks
    // return. The end function runs in every case, also after an early stop, so the two stay
    // paired.
    call_category_cb(category->start);
    const zelk_stat_category_mapping *m = category->mapping;
    const uint32_t count = m->category.stat_count;
    uint64_t rows = 0;
    uint32_t row_size = 0;
    bool stopped = false;
    for (uint32_t i = 0; i < count && !stopped; i++) {
        const zelk_stat_desc &d = m->stats[i];
        const zelk_stat_data_cb &cb = category->cbs[i];
        switch (d.kind) {
        case ZELK_STAT_KIND_STAT:
            // Added in 64 bits, because the sum of two 32-bit figures could wrap and seem to fit.
            // The break only leaves the switch; it is the flag that ends the loop.
            if (uint64_t(d.offset) + d.size > length) {
                stopped = true;
                break;
            }
            write_values<false>(buffer + d.offset, d, cb, 1, 0);
            break;
        case ZELK_STAT_KIND_TABLE: {
            if (uint64_t(d.offset) + 8 > length) {
                stopped = true;
                break;
            }
            // rows and row_size stay in force for the columns that follow, which is why a table
            // must come directly before them. With max_rows 4, a callback that reports 10 gives 4
            // rows, and one that reports 2 gives 2.
            rows = d.size;
            if (cb.value != nullptr) {
                const uint64_t now = cb.opaque != nullptr
                                         ? word_fn<zelk_stat_rows_opq_cb>(cb.value)(cb.opaque)
                                         : word_fn<zelk_stat_rows_cb>(cb.value)();
                rows = std::min(rows, now);
            }
            row_size = d.row_size;
            put(buffer + d.offset, rows);
            STAT_NOTICE("%s: table=%s, table_rows=%llu, table_row_size=%d\n", __func__, d.name,
                        static_cast<unsigned long long>(rows), static_cast<int>(row_size));
            break;
        }
        case ZELK_STAT_KIND_COLUMN: {
            // The rows that fit before the end of the buffer; a shorter buffer stops after them.
            uint64_t fit = 0;
            // With 40 bytes, offset 8, size 4, row size 16 and 3 rows this gives (40 - 8 - 4) / 16
            // + 1 = 2: the rows at 8 and 24 fit and the one at 40 does not. The test before it
            // keeps the subtraction from going below zero, and a row size of 0 is kept away from
            // the division.
            if (rows > 0 && uint64_t(d.offset) + d.size <= length)
                fit = row_size == 0
                          ? rows
                          : std::min<uint64_t>(rows, (length - d.offset - d.size) / row_size + 1);
            write_values<true>(buffer + d.offset, d, cb, fit, row_size);
            // A table that has no rows at the moment gives 0 < 0 and does not count as a stop, so
            // collection goes on behind it.
            stopped = fit < rows;
            break;
        }
        default:
            break;
        }
    }
    if (stopped)
        STAT_NOTICE("%s: Reached the end of the data buffer %d\n", __func__,
                    static_cast<int>(length));
    call_category_cb(category->end);
    // On -1 the values written before the stop remain in the buffer.
    return stopped ? -1 : 0;
}

namespace {

// A copy is one block: the slot, its cbs array (kind 1) and its mapping.
size_t category_copy_size(uint32_t stats, uint32_t kind) {
    // The callbacks start right after the slot in the same block, so the slot's size has to be a
    // multiple of their alignment.
    static_assert(sizeof(zelk_stat_category_db) % alignof(zelk_stat_data_cb) == 0);
    return sizeof(zelk_stat_category_db) + (kind == 1 ? sizeof(zelk_stat_data_cb) * stats : 0) +
           zelk_stat_mapping_size(stats);
}

} // namespace

// The result is independent of the original's mapping and is released as one block with
// zelk_stat_destroy_category_db, given the same kind. It returns nullptr when the allocation
// fails.
zelk_stat_category_db *zelk_stat_duplicate_category_db(const zelk_stat_category_db *category,
                                                       uint32_t kind) {
    const uint32_t count = category->mapping->category.stat_count;
    auto *block = static_cast<uint8_t *>(STAT_ALLOC(category_copy_size(count, kind)));
    if (block == nullptr)
        return nullptr;
    // The slot is copied whole first, which brings over the start and end functions and the data
    // offset. The pointers still lead to the original's arrays then and are redirected below. With
    // a kind other than 1, cbs keeps pointing at the original's array and is valid only as long as
    // that is.
    auto *copy = reinterpret_cast<zelk_stat_category_db *>(block);
    *copy = *category;
    uint8_t *next = block + sizeof(zelk_stat_category_db);
    if (kind == 1) {
        copy->cbs = reinterpret_cast<zelk_stat_data_cb *>(next);
        memcpy(copy->cbs, category->cbs, sizeof(zelk_stat_data_cb) * count);
        next += sizeof(zelk_stat_data_cb) * count;
    }
    copy->mapping = reinterpret_cast<zelk_stat_category_mapping *>(next);
    memcpy(copy->mapping, category->mapping, zelk_stat_mapping_size(count));
    return copy;
}

void zelk_stat_destroy_category_db(zelk_stat_category_db *copy, uint32_t kind) {
    // kind has to be the one given when copying, since the block's size is worked out from it
    // again. The count is read through a mapping inside the block, so this happens before the
    // free.
    if (copy != nullptr)
        STAT_FREE(copy, category_copy_size(copy->mapping->category.stat_count, kind));
}

void zelk_stat_destroy_producer_db(zelk_stat_producer_db *db) {
    if (db == nullptr)
        return;
    // Called for every database, also one that failed while being built, whose shm record is still
    // all zeros.
    zelk_stat_shmem_free(&db->shm);
    for (uint32_t i = 0; i < db->category_count; i++) {
        zelk_stat_category_db &s = db->categories[i];
        // Slots are filled from the last to the first, so after a failed build the empty ones come
        // first and the loop has to go on past them.
        if (s.mapping == nullptr)
            continue;
        // Read before the mapping goes, as it gives the size of both arrays. Here cbs and mapping
        // are separate allocations, unlike in a duplicate, so a duplicate must not be released
        // this way.
        const uint32_t count = s.mapping->category.stat_count;
        if (s.cbs != nullptr)
            STAT_FREE(s.cbs, sizeof(zelk_stat_data_cb) * count);
        STAT_FREE(s.mapping, zelk_stat_mapping_size(count));
    }
    STAT_FREE(db, zelk_stat_producer_db_size(db->category_count));
}
