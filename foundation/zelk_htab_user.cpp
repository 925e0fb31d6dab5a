// The kernel's keyed hash tables, fetched by name through the host (command 4) and printed.
// What the kernel answers is checked before it is kept: no more entries than there was room
// for, and none with more key or value words than an entry holds.
#include "zelk_htab.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "management/zelk_ioctl_internal.h"
#include "platform/plat_os.h"

namespace {

// Fetches a table in up to two requests and prints it. The first request brings a summary block,
// whose entry count sizes the second; that one sends the block followed by room for entries, and
// the answer is checked and copied into the caller's zelk_htab_user_table. The table then owns its
// entries and attribute names until zelk_htab_user_free_table_data releases them. The printers
// work on such a filled table alone, except the one that takes a name, which fetches, prints and
// frees in one call.
const char kSummaryFn[] = "zelk_htab_user_get_table_summary";
const char kDataFn[] = "zelk_htab_user_get_table_data";
const char kPrintFn[] = "zelk_htab_user_print_table";
// Refused by get_summary, since one request has a single block for the answer.
constexpr int kAllInstances = -2;
constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kRoomAdded = 100; // for entries added between the two requests
// An entry with this ttl is printed without its times by zelk_htab_user_print_vals.
constexpr uint32_t kNoTtl = 0x7FFFFFFF;
constexpr size_t kBlock = sizeof(zelk_htab_ioctl_block);
constexpr size_t kEntry = sizeof(zelk_htab_kernel_entry);

void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report(const char *format, ...) {
    // Messages appear only while debug printing is on; callers learn of a failure from the return
    // value either way.
    if (!plat_debug_printing_on())
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut off.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    plat_error(0, 0, "%s", text);
}

// The name into the block and one request to the instance: 0, or -1.
int send(const char *name, zelk_htab_ioctl_block *block, size_t length, int instance) {
    // The whole field is cleared first, since a block used again still holds the name from the
    // previous answer. A name as long as the field fills it with no terminating zero, so readers
    // of the field bound its length.
    memset(block->name, 0, sizeof block->name);
    memcpy(block->name, name, strnlen(name, sizeof block->name));
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_HTAB, block, static_cast<uint32_t>(length));
    return zelk_ioctl_to_instance(&req, instance) < 0 ? -1 : 0;
}

// The summary request both fetches start with: the answered block (the caller frees it), or
// NULL after fn's message.
zelk_htab_ioctl_block *get_summary(const char *fn, const char *name, int instance) {
    if (instance == kAllInstances) {
        report("%s: Failed to get table %s - \"all instances\" not supported", fn, name);
        return nullptr;
    }
    auto *block = static_cast<zelk_htab_ioctl_block *>(calloc(1, kBlock));
    if (block == nullptr) {
        report("%s: Failed to allocate %s ioctl data", fn, name);
        return nullptr;
    }
    if (send(name, block, kBlock, instance) != 0) {
        report("%s: Failed to get table %s summary", fn, name);
        free(block);
        return nullptr;
    }
    return block;
}

struct Attribute {
    uint32_t flag;
    const char *name;
};
const Attribute kAttributes[] = {{ZELK_HTAB_IOCTL_EXPIRE, "expire"},
                                 {ZELK_HTAB_IOCTL_GRADUAL, "expire gradual"},
                                 {ZELK_HTAB_IOCTL_REFRESH, "refresh"},
                                 {ZELK_HTAB_IOCTL_NO_UPDATE, "no update"}};

// Counts the flags that are set, then allocates exactly that many pointers. With none set,
// attributes stays null and the result is still true.
bool fill_attributes(zelk_htab_user_table *t, uint32_t flags) {
    uint32_t count = 0;
    for (const Attribute &a : kAttributes)
        count += (flags & a.flag) != 0;
    if (count == 0)
        return true;
    t->attributes = static_cast<char **>(calloc(count, sizeof(char *)));
    if (t->attributes == nullptr)
        return false;
    for (const Attribute &a : kAttributes) {
        if ((flags & a.flag) == 0)
            continue;
        char *name = strdup(a.name);
        if (name == nullptr)
            return false;
        // nattributes grows only once a name is stored, so after a failed strdup the caller's
        // cleanup frees just the names that exist.
        t->attributes[t->nattributes++] = name;
    }
    return true;
}

// Sends the entries request: the block, then room for `wanted` entries that the kernel fills.
// The answer's block replaces *block; the entries go to t->entries.
bool fetch_entries(const char *name, zelk_htab_user_table *t, zelk_htab_ioctl_block *block,
                   const zelk_htab_user_request *request, uint32_t wanted, int instance) {
    // Worked out in 64 bits because the product can pass 32 bits, while the request carries its
    // length as a uint32_t. A larger total is refused here rather than cut down in send.
    const uint64_t length = kBlock + static_cast<uint64_t>(kEntry) * wanted;
    if (length > UINT32_MAX) {
        report("%s: Failed to allocate %d elements for table %s", kDataFn, static_cast<int>(wanted),
               name);
        return false;
    }
    t->entries = static_cast<zelk_htab_kernel_entry *>(calloc(wanted, kEntry));
    auto *message = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(length)));
    // Only message is freed here. t->entries already belongs to the table, and the caller releases
    // it when this function returns false.
    if (t->entries == nullptr || message == nullptr) {
        report("%s: Failed to allocate %d elements for table %s", kDataFn, static_cast<int>(wanted),
               name);
        free(message);
        return false;
    }
    // The request starts as a copy of the summary answer. Slot 0 of elem_req says how many entries
    // there is room for, and the caller's request words follow it.
    zelk_htab_ioctl_block ask = *block;
    memset(ask.elem_req, 0, sizeof ask.elem_req);
    ask.elem_req[0] = wanted;
    memcpy(&ask.elem_req[1], request->words, sizeof request->words);
    memcpy(message, &ask, kBlock);
    bool ok = send(name, reinterpret_cast<zelk_htab_ioctl_block *>(message),
                   static_cast<size_t>(length), instance) == 0;
    if (ok) {
        memcpy(block, message, kBlock);
        // The count comes from the answer, so it is held against the room before it is used as a
        // loop limit.
        ok = block->nreturned <= wanted;
        for (uint32_t i = 0; ok && i < block->nreturned; i++) {
            zelk_htab_kernel_entry &e = t->entries[i];
            // Entry i lies at kBlock + i * kEntry in the message. It is copied before its counts
            // are read, and the loop ends at the first entry whose counts are too large.
            memcpy(&e, message + kBlock + kEntry * i, kEntry);
            ok = e.nkeys <= ZELK_HTAB_IOCTL_KEYS && e.nvals <= ZELK_HTAB_IOCTL_VALS;
        }
    }
    free(message);
    if (!ok)
        report("%s: Failed to get table %s entires", kDataFn, name);
    return ok;
}

// One entry's line; with_time: "; ttl/tmo" after a real entry's values.
void print_entry(const zelk_htab_kernel_entry &e, bool with_time, const char *prefix) {
    // The counts are limited again, because a table handed to the public printers need not have
    // come from fetch_entries.
    const uint32_t nkeys = e.nkeys < ZELK_HTAB_IOCTL_KEYS ? e.nkeys : ZELK_HTAB_IOCTL_KEYS;
    const uint32_t nvals = e.nvals < ZELK_HTAB_IOCTL_VALS ? e.nvals : ZELK_HTAB_IOCTL_VALS;
    const bool link = (e.flags & ZELK_HTAB_IOCTL_LINK) != 0;
    // A lone word is printed bare; two or more words in total get angle brackets.
    const bool bracket = nkeys + nvals > 1;
    std::string line;
    char word[32];
    auto hex = [&](const char *before, uint32_t v) {
        snprintf(word, sizeof word, "%s%08x", before, v);
        line += word;
    };
    if (prefix != nullptr) {
        line += prefix;
        line += ' ';
    }
    if (bracket)
        line += '<';
    for (uint32_t i = 0; i < nkeys; i++)
        hex(i > 0 ? ", " : "", e.keys[i]);
    // A real entry with keys 1 and 2, value 10, ttl 12 and tmo 30 prints as <00000001, 00000002;
    // 0000000a; 12/30>.
    if (!link) {
        for (uint32_t i = 0; i < nvals; i++)
            hex(i == 0 ? "; " : ", ", e.vals[i]);
        if (with_time) {
            snprintf(word, sizeof word, "; %d/%d", static_cast<int>(e.ttl),
                     static_cast<int>(e.tmo));
            line += word;
        }
    } else {
        // A link's values are its target's keys followed by the link value. Key 5 with values 1, 2
        // and 7 prints as <00000005> -> <00000001, 00000002> (00000007).
        line += "> -> <";
        // Written as i + 1 < nvals because nvals - 1 would wrap to a huge number when nvals is 0.
        for (uint32_t i = 0; i + 1 < nvals; i++)
            hex(i > 0 ? ", " : "", e.vals[i]);
    }
    if (bracket)
        line += '>';
    if (link && nvals > 0) {
        hex(" (", e.vals[nvals - 1]);
        line += ')';
    }
    line += '\n';
    plat_write(PLAT_CHANNEL_OUT, line.data(), line.size());
}

} // namespace

int zelk_htab_user_get_table_summary(const char *name, int *id, int *nents) {
    return zelk_htab_user_get_table_summary_multik2(name, id, nents, nullptr, -1);
}

int zelk_htab_user_get_table_summary_multik(const char *name, int *id, int *nents, int instance) {
    return zelk_htab_user_get_table_summary_multik2(name, id, nents, nullptr, instance);
}

// Sends the summary request only. links may be null, id and nents may not, and on failure none of
// the three is written.
int zelk_htab_user_get_table_summary_multik2(const char *name, int *id, int *nents, int *links,
                                             int instance) {
    if (name == nullptr || id == nullptr || nents == nullptr) {
        report("%s: Illegal arguments", kSummaryFn);
        return -1;
    }
    zelk_htab_ioctl_block *block = get_summary(kSummaryFn, name, instance);
    if (block == nullptr)
        return -1;
    *id = static_cast<int>(block->id);
    *nents = static_cast<int>(block->nents);
    if (links != nullptr)
        *links = static_cast<int>(block->nslinks);
    free(block);
    return 0;
}

int zelk_htab_user_get_table_data(const char *name, zelk_htab_user_table *table, int summary_only,
                                  int most, int instance) {
    zelk_htab_user_request request{};
    // summary_only wins over most. Otherwise a most of 0 asks for all entries and any other value
    // is the limit, so most 20 makes room for 20.
    request.nelems = summary_only ? 0 : most == 0 ? kAll : static_cast<uint32_t>(most);
    return zelk_htab_user_get_table_data_ex(name, table, &request, instance);
}

int zelk_htab_user_get_table_data_ex(const char *name, zelk_htab_user_table *table,
                                     const zelk_htab_user_request *request, int instance) {
    if (table == nullptr)
        return -1;
    // Cleared before the other checks, so a caller with a non-null table gets an empty one back
    // even when the arguments are refused.
    memset(table, 0, sizeof *table);
    if (name == nullptr || request == nullptr) {
        report("%s: Illegal arguments", kDataFn);
        return -1;
    }
    zelk_htab_ioctl_block *block = get_summary(kDataFn, name, instance);
    if (block == nullptr)
        return -1;
    if (plat_debug_printing_on())
        herror_func(0, 0, "%s: got table %s summary: nelems=%d", kDataFn, name,
                    static_cast<int>(block->nents));
    bool ok = true;
    // A summary-only request or an empty table needs no second request; entries then stays null,
    // which the printers test for.
    if (request->nelems != 0 && block->nents > 0) {
        // Asking for all entries of a table of 250 makes room for 350. The sum is made in 64 bits
        // so that a count near the 32-bit limit is caught below instead of wrapping.
        const uint64_t wanted = request->nelems == kAll
                                    ? static_cast<uint64_t>(block->nents) + kRoomAdded
                                    : request->nelems;
        ok = wanted <= UINT32_MAX &&
             fetch_entries(name, table, block, request, static_cast<uint32_t>(wanted), instance);
    }
    if (ok) {
        // After a fetch the block holds the second answer, so these counts go with the entries
        // just copied. One byte less than the field is copied, and the earlier clearing leaves a
        // zero at the end.
        memcpy(table->name, block->name, strnlen(block->name, sizeof table->name - 1));
        table->id = block->id;
        table->hash_size = block->hash_size;
        table->nents = block->nents;
        table->nreturned = block->nreturned;
        table->nslinks = block->nslinks;
        table->expire = (block->flags & ZELK_HTAB_IOCTL_EXPIRE) != 0;
        ok = fill_attributes(table, block->flags);
        if (!ok)
            report("%s: Failed to fill table %s attributes", kDataFn, name);
    }
    free(block);
    if (!ok) {
        // Releases whatever was built before the failure. The second clearing also resets the
        // counts and names, which the free function leaves alone.
        zelk_htab_user_free_table_data(table);
        memset(table, 0, sizeof *table);
        return -1;
    }
    return 0;
}

// Frees what the table owns but not the table itself. Both pointers are set to null, so a second
// call finds nothing to free; the counts keep their values.
void zelk_htab_user_free_table_data(zelk_htab_user_table *table) {
    if (table == nullptr)
        return;
    free(table->entries);
    table->entries = nullptr;
    for (uint32_t i = 0; table->attributes != nullptr && i < table->nattributes; i++)
        free(table->attributes[i]);
    free(table->attributes);
    table->attributes = nullptr;
}

int zelk_htab_user_print_table(const char *name, int most, int summary_only) {
    PlatPrintScope flush;
    zelk_htab_user_table t;
    // A failed fetch hands back a cleared table, so the error path has nothing to free.
    if (zelk_htab_user_get_table_data(name, &t, summary_only, most, -1) != 0) {
        report("%s: Failed to get table %s", kPrintFn, name != nullptr ? name : "(null)");
        return -1;
    }
    plat_print(PLAT_CHANNEL_OUT, "-------- %s --------\n", t.name);
    plat_print(PLAT_CHANNEL_OUT, "htab, ");
    plat_print(PLAT_CHANNEL_OUT, "id %d, ", static_cast<int>(t.id));
    plat_print(PLAT_CHANNEL_OUT, "size %u, ", t.hash_size);
    plat_print(PLAT_CHANNEL_OUT, "attributes: ");
    for (uint32_t i = 0; i < t.nattributes; i++)
        plat_print(PLAT_CHANNEL_OUT, "%s, ", t.attributes[i]);
    // The first figure is the entry count less the links, so links are not counted twice on this
    // line.
    plat_print(PLAT_CHANNEL_OUT, "#vals %u #slinks %u\n", t.nents - t.nslinks, t.nslinks);
    // In summary mode entries is null, and neither rows nor the remainder line appear. With 250
    // entries and 20 returned the remainder line says 230.
    if (t.entries != nullptr) {
        for (uint32_t i = 0; i < t.nreturned; i++)
            print_entry(t.entries[i], t.entries[i].tmo != 0, nullptr);
        if (t.nreturned < t.nents)
            plat_print(PLAT_CHANNEL_OUT, "...(%d More)\n", static_cast<int>(t.nents - t.nreturned));
    }
    zelk_htab_user_free_table_data(&t);
    return 0;
}

void zelk_htab_user_print_header(const zelk_htab_user_table *table, int *expire) {
    if (table == nullptr)
        return;
    PlatPrintScope flush;
    // Entries per bucket in hundredths, by whole-number division: 700 entries over 512 buckets
    // give 136, printed as 1.36. A hash size of 0 gives 0.00 instead of a division by zero.
    const uint64_t load =
        table->hash_size != 0 ? static_cast<uint64_t>(table->nents) * 100 / table->hash_size : 0;
    // The length is bounded by the field, so a name without a terminating zero is not read past
    // its end.
    plat_print(PLAT_CHANNEL_OUT, "-------- %.*s --------\n",
               static_cast<int>(strnlen(table->name, sizeof table->name)), table->name);
    plat_print(PLAT_CHANNEL_OUT, "htab, id %d", static_cast<int>(table->id));
    plat_print(PLAT_CHANNEL_OUT, ", num ents %d", static_cast<int>(table->nents));
    plat_print(PLAT_CHANNEL_OUT, ", load factor %llu.%02u",
               static_cast<unsigned long long>(load / 100), static_cast<unsigned>(load % 100));
    plat_print(PLAT_CHANNEL_OUT, ", attributes: hashsize %u", table->hash_size);
    for (uint32_t i = 0; table->attributes != nullptr && i < table->nattributes; i++)
        plat_print(PLAT_CHANNEL_OUT, ", %s", table->attributes[i]);
    plat_print(PLAT_CHANNEL_OUT, "\n");
    if (expire != nullptr)
        *expire = static_cast<int>(table->expire);
}

void zelk_htab_user_print_vals(const zelk_htab_user_table *table, int print_ttl,
                               const char *prefix) {
    if (table == nullptr || table->entries == nullptr)
        return;
    PlatPrintScope flush;
    for (uint32_t i = 0; i < table->nreturned; i++) {
        const zelk_htab_kernel_entry &e = table->entries[i];
        // Times depend on print_ttl and the ttl here, whereas zelk_htab_user_print_table goes by
        // tmo.
        print_entry(e, print_ttl != 0 && e.ttl != kNoTtl, prefix);
    }
}

void zelk_htab_user_print_footer(int nents, int printed, int most) {
    PlatPrintScope flush;
    // With most 20, nents 250 and printed 20 the line says 230. A most of 0, meaning all, passes
    // the first test, and the second drops the line once everything was printed.
    if (most < nents && printed < nents)
        plat_print(PLAT_CHANNEL_OUT, "...(%d More)\n", nents - printed);
    plat_print(PLAT_CHANNEL_OUT, "\n");
}
