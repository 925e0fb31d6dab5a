// The compile cache: a hit hands back the cached image as a new matcher of the caller's set,
// every input that changes the matcher makes a miss, damaged buffers are refused without a
// read past their end, the mask-info table survives both roads, the digest is fed exactly
// its records, and failures leave nothing behind.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_hash.h"
#include "platform/plat_hash.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_cache.h"
#include "pm/zelk_pm_handle.h"
#include "pm/zelk_pm_one_pattern.h"
#include "ruledb/zelk_kw_states_data.h"
#include "ruledb/zelk_pm_set.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/fake_clock.h"
#include "support/output_capture.h"
#include "support/pm_image.h"
#include "support/pm_set_descriptors.h"
#include "support/pm_started.h"

namespace {

// ---- inputs ----

struct Pattern {
    // Kind picks the add call that Built makes for the entry: String is added as plain text,
    // Expression as a regular expression, and Rule as keyword text with NULL and 0 in place of a
    // pattern.
    enum Kind { String, Expression, Rule } kind;
    std::string text;
    uint32_t id;
    uint32_t flags = 0;
    // The add calls are not given this word, so Built writes it into the list entry after the add.
    // For an inspect rule it is the group that the rule's function is named in.
    uint32_t extra = 0;
};

// Built copies the four fields by position into a zelk_pm_part_map_entry, so their order matters.
// The index is the part a rule scans when it says part:name: with {"body", 0, 0, 4}, part:body
// looks in part 4.
struct MapEntry {
    std::string name;
    uint32_t no_lss, reserved, index;
};

// Everything a call is given, as values a case can change.
struct Inputs {
    // The default list mixes a case-sensitive string, a caseless one, an expression and a second
    // plain string. kText holds at least one match for each of the four, so a pattern lost on the
    // way through the cache shows up as a missing hit.
    std::vector<Pattern> patterns = {{Pattern::String, "alpha", 1},
                                     {Pattern::String, "{caseless}:beta", 2},
                                     {Pattern::Expression, "ga[0-9]+ma", 3},
                                     {Pattern::String, "delta", 4}};
    uint32_t comp = 0;
    std::vector<MapEntry> map;
    std::vector<std::pair<std::string, uint32_t>> params;
    std::string version = "v1.0";
    // A value of 1 asks for the mask-info table, and the call then fails unless it is also given
    // somewhere to put the table.
    int32_t mask_flag = 0;
};

// The list, part map and parameter hash of some inputs, alive as long as this is.
class Built {
  public:
    // Builds what the call takes by pointer: the list in the order of in.patterns, then the part
    // map, then the parameter hash. The other inputs (compile flags, version, mask flag) are read
    // from Inputs by run(), so both must describe the same case.
    explicit Built(const Inputs &in) : in_(in) {
        list_ = zelk_pm_patterns_create();
        for (const Pattern &p : in_.patterns) {
            const auto n = uint32_t(p.text.size());
            if (p.kind == Pattern::String)
                zelk_pm_patterns_add_simple_pattern(list_, p.text.data(), n, p.id, p.flags);
            else if (p.kind == Pattern::Expression)
                zelk_pm_patterns_add_pattern(list_, p.text.data(), n, p.id, p.flags);
            else
                zelk_pm_patterns_add_pattern_kw(list_, nullptr, 0, p.text.c_str(), p.id, p.flags);
            // Finds the entry just added by walking to the tail: each step overwrites last, and
            // after the step that returns NULL last is relied on to hold the final entry. A full
            // walk per pattern is cheap for lists this short.
            void *last = nullptr;
            for (lst_pos pos = lst_iterate(list_, nullptr, &last); pos;
                 pos = lst_iterate(list_, pos, &last))
                ;
            static_cast<zelk_pm_one_pattern *>(last)->extra = p.extra;
        }
        // The entries borrow the name text through c_str(), so inputs with a part map have to
        // outlive this object and keep their names unchanged.
        for (const MapEntry &m : in_.map)
            map_.push_back({m.name.c_str(), m.no_lss, m.reserved, m.index});
        if (!in_.params.empty()) { // as a host builds them
            params_ = zelk_pm_global_params_create();
            for (const auto &[name, id] : in_.params)
                EXPECT_EQ(zelk_pm_global_params_add(params_, name.c_str(), id), 0);
        }
        // Set last, once map_ has stopped growing, because a later push_back could move the array
        // that data() points to. An empty map or no parameters is handed over as NULL, not as an
        // empty object.
        mappings_ = {map_.empty() ? nullptr : map_.data(), uint32_t(map_.size()), params_};
    }
    ~Built() {
        zelk_pm_patterns_destroy(list_);
        zelk_pm_global_params_destroy(params_);
    }
    zelk_pm_patterns *list() const { return list_; }
    zelk_pm_mappings *mappings() { return &mappings_; }

  private:
    const Inputs &in_;
    zelk_pm_patterns *list_ = nullptr;
    std::vector<zelk_pm_part_map_entry> map_;
    void *params_ = nullptr;
    zelk_pm_mappings mappings_{};
};

// One call's outputs, released with it.
struct Outcome {
    // Starts at -1 so that an Outcome whose call was not reached counts as neither a hit nor a
    // miss.
    int rc = -1;
    uint8_t *cache = nullptr;
    uint32_t cache_len = 0;
    // Not owned here. After a miss it points into cache, and after a hit into the buffer the
    // caller passed in, so that buffer has to stay alive and in place for as long as the image is
    // read.
    uint8_t *image = nullptr;
    uint32_t image_len = 0;
    zelk_pm_mask_info *mask = nullptr;
    zelk_pm_error err{};
    Outcome() = default;
    // The destructor frees the buffer and the table, so a copy would free them twice.
    Outcome(const Outcome &) = delete;
    ~Outcome() {
        // Only a miss allocates a buffer; on a hit cache is still NULL. The image needs no release
        // of its own because it lies inside one of the two buffers.
        if (cache)
            zt_kfree_(cache, cache_len, "test", __FILE__, __LINE__);
        zelk_pm_mask_info_destroy(mask);
    }
    Bytes buffer() const { return Bytes(cache, cache + cache_len); }
    Bytes image_bytes() const { return Bytes(image, image + image_len); }
    // The two good results differ in who holds the image: a hit leaves cache NULL and works in the
    // caller's buffer, while a miss returns a newly allocated one. Both need rc 0, so a failed
    // call is neither.
    bool hit() const { return rc == 0 && !cache && image; }
    bool miss() const { return rc == 0 && cache && image; }
};

// Runs the cache with in (built as b), set and a cache buffer (NULL: none), patched in place
// on a hit.
void run(Outcome &out, const Inputs &in, Built &b, zelk_pm_set *set, Bytes *cache,
         bool with_mask_out = true) {
    // The list and mappings come from b, the flags, version and mask flag from in. Passing both
    // lets a test build the list once and reuse it over many calls, as the allocation test does,
    // which keeps the building out of the failing allocations.
    out.rc = zelk_pm_compile_with_cache(
        b.list(), set, in.comp, b.mappings(), cache ? cache->data() : nullptr,
        cache ? uint32_t(cache->size()) : 0, in.version.c_str(), in.mask_flag,
        with_mask_out ? &out.mask : nullptr, &out.err, "cache", &out.cache, &out.cache_len,
        &out.image, &out.image_len);
}
void run(Outcome &out, const Inputs &in, zelk_pm_set *set, Bytes *cache,
         bool with_mask_out = true) {
    // The list and mappings die when this returns, although the outcome is read afterwards. The
    // tests thereby also show that neither the buffer nor the image depends on them.
    Built b(in);
    run(out, in, b, set, cache, with_mask_out);
}
// A call with in and a copy of cache0 that must miss, leaving the copy as it was.
void run_miss(Outcome &miss, const Inputs &in, const Bytes &cache0) {
    // Works on a copy because a hit would patch the buffer in place, and the caller uses cache0
    // for several cases. The image stays valid after the copy is gone, since on a miss it lies in
    // the buffer that miss owns.
    Bytes cache = cache0;
    run(miss, in, nullptr, &cache);
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(miss.miss()) << miss.err.message;
    EXPECT_EQ(cache, cache0) << "a miss leaves the old buffer alone";
}

// ---- matchers ----

struct Hit {
    // Member order is sort order: by id first, then by end. The end is the index of the match's
    // last byte, so "alpha" at the start of a text gives {1, 4}. The defaulted comparison also
    // supplies the equality that the vector checks use.
    uint32_t id, end;
    auto operator<=>(const Hit &) const = default;
};
int record_cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
              zelk_vbuf *, int *) {
    // data is the pointer given to the exec call, here the vector of hits. Matchers from
    // fresh_scan() and load() both report through this callback, which makes their results
    // comparable.
    static_cast<std::vector<Hit> *>(data)->push_back({id, end});
    return 0;
}
// Text with near misses in it. "alpha" ends at 4 and again at 33 inside "alphabet"; the caseless
// "beta" ends at 9 and 27; "ga[0-9]+ma" ends at 16 and 48 but must not match "gamma", which has no
// digit; "delta" ends at 22.
const std::string kText = "alpha BETA ga12ma delta beta alphabet gamma ga7ma";

std::vector<Hit> scan(zelk_pm_h *pm) {
    std::vector<Hit> got;
    EXPECT_EQ(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(kText.data()),
                              uint32_t(kText.size()), nullptr, nullptr, &got,
                              ZELK_PM_EXEC_ALL_MATCHES),
              0);
    // Sorted so that two matchers compare equal whatever order they report their matches in.
    std::sort(got.begin(), got.end());
    return got;
}

// What a fresh compile of the inputs finds.
std::vector<Hit> fresh_scan(const Inputs &in) {
    // The yardstick for the cache: the same list, flags and mappings compiled directly, with no
    // cache buffer and no set. A cached image is right when scan() gives the same hits for it as
    // for this matcher.
    Built b(in);
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile_ex(nullptr, nullptr, b.list(), ZELK_PM_TIER1_THIN_NFA,
                                       record_cb, in.comp, b.mappings(), &err, "fresh");
    EXPECT_NE(pm, nullptr);
    // A compile that fails is reported by the EXPECT above and then yields an empty result, so the
    // caller goes on to a failed comparison and not to a crash.
    std::vector<Hit> got = pm ? scan(pm) : std::vector<Hit>{};
    zelk_pm_destroy(pm);
    return got;
}

// Returns NULL when the image is refused, which the mutation test accepts. An image that names a
// set is bound to the copied-in set with the same uuid, so call copied_in() first for those.
zelk_pm_h *load(const uint8_t *image, uint32_t len) {
    return zelk_pm_deserialize(image, len, record_cb, "loaded");
}

// A new compiled set, unlisted, and the same set copied in through a host's descriptors, as
// the matchers that name it need.
zelk_pm_set *new_set() {
    zelk_pm_set *set = nullptr;
    EXPECT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    EXPECT_EQ(zelk_pm_set_compile(set), 0);
    return set;
}
zelk_pm_set *copied_in(zelk_pm_set *set) {
    uint32_t len = 0;
    // Two steps: ask for the flat length, then serialise into a buffer of exactly that size. The
    // flat bytes go through UserDescriptors and are copied in as if from a host, and the resulting
    // set is a separate object that the caller destroys.
    EXPECT_EQ(zelk_pm_set_get_flat_serialized_len(set, &len), 0);
    Bytes flat(len);
    EXPECT_EQ(zelk_pm_set_flat_serialize_to_user(set, flat.data(), len), 0);
    UserDescriptors user = UserDescriptors::from_pm_set(flat);
    zelk_pm_set *in = nullptr;
    EXPECT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &in), 0);
    return in;
}

Bytes uuid_bytes(const zelk_pmglob_uuid &u) {
    return Bytes(reinterpret_cast<const uint8_t *>(&u), reinterpret_cast<const uint8_t *>(&u) + 16);
}

// The fields of a cache buffer, walked as it is written.
struct Layout {
    uint32_t version_len = 0, part_map_len = 0, pm_data_len = 0, mask_flag = 0, mask_len = 0,
             digest_len = 0, image_len = 0;
    size_t part_map_at = 0, pm_data_at = 0, mask_at = 0, digest_at = 0, image_at = 0;
};
// Reads the fields in the order they are stored: each is a length word followed by that many
// bytes, except the mask flag, a lone word before the mask length. For version "v1.0" the length
// is 5, the text starts at 4, the part-map length is at 9 and the part map starts at 13. Lengths
// are followed without comparing them to the buffer's size, so pass whole buffers.
Layout layout_of(const Bytes &b) {
    Layout l;
    size_t at = 0;
    // Reads one word and moves the cursor past it. The caller then notes the cursor as the start
    // of the field and adds the length just read.
    auto word = [&](uint32_t &v) {
        v = get_u32(b, at);
        at += 4;
    };
    word(l.version_len);
    at += l.version_len;
    word(l.part_map_len);
    l.part_map_at = at;
    at += l.part_map_len;
    word(l.pm_data_len);
    l.pm_data_at = at;
    at += l.pm_data_len;
    word(l.mask_flag);
    word(l.mask_len);
    l.mask_at = at;
    at += l.mask_len;
    word(l.digest_len);
    l.digest_at = at;
    at += l.digest_len;
    word(l.image_len);
    l.image_at = at;
    return l;
}

class PmCache : public PmStarted {
  protected:
    FakeClock clock; // compile and serialisation times of 0: images of one list are equal
};

// ---- hits ----

TEST_F(PmCache, AHitHandsBackTheCachedImageAsANewMatcherOfTheSet) {
    // Two sets and one buffer: a miss with set a makes the buffer, a hit with set b reuses it, and
    // a last hit with no set reuses it again. Each image is then loaded to see which set it is
    // bound to.
    const Inputs in;
    zelk_pm_set *a = new_set();
    zelk_pm_set *b = new_set();
    Outcome first;
    run(first, in, a, nullptr);
    ASSERT_TRUE(first.miss()) << first.err.message;
    const Bytes cache0 = first.buffer();
    const Layout l = layout_of(cache0);
    // The 29 is the seven 4-byte words of the layout, 28 bytes, plus the NUL stored after the
    // version text, which version.size() does not count.
    EXPECT_EQ(cache0.size(), in.version.size() + l.part_map_len + l.pm_data_len + l.mask_len +
                                 l.digest_len + l.image_len + 29);
    EXPECT_EQ(l.digest_len, 40u);
    // The image is not an allocation of its own but the tail of the new buffer, which is why
    // Outcome frees just the buffer.
    EXPECT_EQ(first.image, first.cache + l.image_at);
    EXPECT_EQ(first.image_len, l.image_len);
    EXPECT_EQ(get_u32(first.image_bytes(), 0), 0x53525a50u); // "PZRS"
    zelk_pmglob_uuid *a_uuid = nullptr, *b_uuid = nullptr;
    ASSERT_EQ(zelk_pm_set_get_uuid(a, &a_uuid), 0);
    ASSERT_EQ(zelk_pm_set_get_uuid(b, &b_uuid), 0);
    // Bytes 24 to 39 of an image hold the uuid of the set it was compiled for.
    EXPECT_EQ(Bytes(first.image + 24, first.image + 40), uuid_bytes(*a_uuid));

    // The buffer is usable with another set: its uuid is patched in, with a new matcher's.
    Bytes cache = cache0;
    Outcome second;
    run(second, in, b, &cache);
    ASSERT_TRUE(second.hit()) << second.err.message;
    EXPECT_EQ(second.cache_len, 0u);
    // On a hit the image is handed back in the caller's own buffer, patched there and not copied.
    EXPECT_EQ(second.image, cache.data() + l.image_at);
    ASSERT_EQ(second.image_len, first.image_len);
    const Bytes hit = second.image_bytes(), miss = first.image_bytes();
    // Bytes 4 to 19 are the matcher's own uuid. A hit has to write a fresh one, or two matchers
    // made from one buffer would carry the same identity.
    EXPECT_NE(Bytes(hit.begin() + 4, hit.begin() + 20), Bytes(miss.begin() + 4, miss.begin() + 20));
    EXPECT_EQ(Bytes(hit.begin() + 24, hit.begin() + 40), uuid_bytes(*b_uuid));
    // Everything after the two uuids, from byte 40 on, is taken from the cache unchanged.
    EXPECT_EQ(Bytes(hit.begin() + 40, hit.end()), Bytes(miss.begin() + 40, miss.end()));
    EXPECT_EQ(Bytes(cache.begin(), cache.begin() + l.image_at),
              Bytes(cache0.begin(), cache0.begin() + l.image_at))
        << "only the image's uuids change";

    // Loaded, each matches as a fresh compile does, against its set.
    zelk_pm_set *a_in = copied_in(a), *b_in = copied_in(b);
    const std::vector<Hit> want = fresh_scan(in);
    // Without this, two matchers that both find nothing would pass as equal.
    ASSERT_FALSE(want.empty());
    for (const Outcome *o : {&first, &second}) {
        zelk_pm_h *pm = load(o->image, o->image_len);
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(pm->pm_set, o == &first ? a_in : b_in);
        EXPECT_EQ(scan(pm), want);
        zelk_pm_destroy(pm);
    }
    // Without a set the image names none.
    Outcome third;
    // Reuses the buffer that still carries b's uuid, so the zero bytes checked below must have
    // been written by this call. It also rewrites the image second.image points to, so second has
    // to be loaded before this line.
    run(third, in, nullptr, &cache);
    ASSERT_TRUE(third.hit());
    EXPECT_EQ(Bytes(third.image + 24, third.image + 40), Bytes(16, 0));
    zelk_pm_h *pm = load(third.image, third.image_len);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->pm_set, nullptr);
    zelk_pm_destroy(pm);
    for (zelk_pm_set *s : {a, b, a_in, b_in})
        zelk_pm_set_destroy(s);
}

// ---- misses ----

TEST_F(PmCache, EveryInputThatChangesTheMatcherMisses) {
    Inputs base;
    // The base has a part map and parameters from the start, so that the cases can alter, drop or
    // add entries. Each case changes one thing and must miss against the same first buffer.
    base.map = {{"http", 1, 2, 3}, {"body", 0, 0, 4}};
    base.params = {{"rate", 3}, {"burst", 4}};
    struct Case {
        const char *name;
        std::function<void(Inputs &)> change;
    } cases[] = {
        {"version text", [](Inputs &in) { in.version = "v1.1"; }},
        {"mask-info flag", [](Inputs &in) { in.mask_flag = 1; }},
        {"a part-map name", [](Inputs &in) { in.map[0].name = "htxp"; }},
        {"a part map's second word", [](Inputs &in) { in.map[0].no_lss = 0; }},
        {"a part map's third word", [](Inputs &in) { in.map[0].reserved = 7; }},
        {"one more part-map entry",
         [](Inputs &in) {
             in.map.push_back({"tail", 0, 0, 5});
         }},
        {"one part-map entry fewer", [](Inputs &in) { in.map.pop_back(); }},
        {"a pattern's flags", [](Inputs &in) { in.patterns[0].flags = ZELK_PM_PATT_CASELESS; }},
        {"pattern order", [](Inputs &in) { std::swap(in.patterns[0], in.patterns[3]); }},
        {"compile flags", [](Inputs &in) { in.comp = ZELK_PM_COMP_MULTILINE; }},
        // These three change what a rule compiles to, though the records leave them out.
        {"an extra word", [](Inputs &in) { in.patterns[2].extra = 5; }},
        {"a part index", [](Inputs &in) { in.map[1].index = 6; }},
        {"a global-parameter id", [](Inputs &in) { in.params[0].second = 9; }},
        {"one more global parameter",
         [](Inputs &in) {
             in.params.push_back({"x", 1});
         }},
    };
    Outcome first;
    run(first, base, nullptr, nullptr);
    ASSERT_TRUE(first.miss()) << first.err.message;
    const Bytes cache0 = first.buffer();
    {
        Bytes cache = cache0;
        Outcome same;
        run(same, base, nullptr, &cache);
        // The control for the cases below: unless the unchanged inputs hit, a miss there would
        // prove nothing about the change.
        ASSERT_TRUE(same.hit()) << "the base inputs hit";
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in = base;
        c.change(in);
        Outcome miss;
        ASSERT_NO_FATAL_FAILURE(run_miss(miss, in, cache0));
        // A miss must compile the new inputs, not return the old matcher under a new key, so the
        // loaded image is compared with a fresh compile of the changed inputs.
        EXPECT_EQ(fresh_scan(in), [&] {
            zelk_pm_h *pm = load(miss.image, miss.image_len);
            std::vector<Hit> got = pm ? scan(pm) : std::vector<Hit>{};
            zelk_pm_destroy(pm);
            return got;
        }());
        // The new buffer hits for the new inputs.
        Bytes next = miss.buffer();
        Outcome again;
        // The miss has stored the changed inputs as the new key: the same inputs with the new
        // buffer now hit.
        run(again, in, nullptr, &next);
        EXPECT_TRUE(again.hit());
    }
}

// Rules: an extract whose number is a global parameter's (the host's config_cb answers it by
// id) and a data keyword in a mapped part. A hit loads as a fresh compile; a changed id or
// part index misses, and the new matcher asks for the new id and scans the new part.
struct RuleHost {
    // The exec call passes this object as its user data, and both callbacks write to it, so one
    // scan yields the matches together with the parameter ids that were asked for.
    std::vector<Hit> hits;
    std::vector<int32_t> asked; // the parameter ids config_cb was asked for
    static int match(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
                     zelk_vbuf *, int *) {
        static_cast<RuleHost *>(data)->hits.push_back({id, end});
        return 0;
    }
    static int config(int32_t id, int32_t, void *data, int32_t *value) {
        static_cast<RuleHost *>(data)->asked.push_back(id);
        *value = 2;
        return 0;
    }
};

// What a matcher of the rule inputs does with "GET" and 2 bytes on to an x in part 0, and
// "wxyz" in part `part`.
RuleHost scan_rules(zelk_pm_h *pm, uint32_t part) {
    zelk_pm_cbs cbs{};
    cbs.match_cb = RuleHost::match;
    cbs.config_cb = RuleHost::config;
    EXPECT_EQ(zelk_pm_set_cbs(pm, &cbs), 0);
    // One text for each part, empty with length 0 where a case sets nothing. The part given must
    // be below ZELK_PM_MAX_PARTS and not 0, where it would replace the first text.
    std::vector<std::string> texts(ZELK_PM_MAX_PARTS);
    texts[0] = "GET..x alpha";
    // With the host's answer of 2, the offset counts from the end of "GET": 3 plus 2 is 5, the
    // index of the x, and depth 1 allows no other position. The rule matches only if the
    // parameter's value really reached it.
    texts[part] = "-wxyz";
    const uint8_t *bufs[ZELK_PM_MAX_PARTS];
    uint32_t lens[ZELK_PM_MAX_PARTS];
    for (size_t i = 0; i < texts.size(); ++i) {
        // bufs points into texts, so the strings must not change or move before the exec call
        // returns.
        bufs[i] = reinterpret_cast<const uint8_t *>(texts[i].data());
        lens[i] = uint32_t(texts[i].size());
    }
    RuleHost host;
    zelk_kw_states_set *stream = nullptr;
    EXPECT_EQ(zelk_pm_exec_with_state(pm, bufs, lens, ZELK_PM_MAX_PARTS, nullptr, nullptr, &host,
                                      ZELK_PM_EXEC_ALL_MATCHES, 0, &stream, 0),
              0);
    std::sort(host.hits.begin(), host.hits.end());
    return host;
}

TEST_F(PmCache, RulesOfAMissUseTheNewParameterIdAndPart) {
    Inputs base;
    base.patterns = {
        {Pattern::String, "alpha", 1},
        {Pattern::Rule,
         "data:\"GET\",lss; extract:fromglobal:rate,var r; data:\"x\",offset r,relative,depth 1;",
         2},
        {Pattern::Rule, "data:\"wxyz\",part:body;", 3}};
    base.map = {{"body", 0, 0, 4}};
    base.params = {{"rate", 3}};
    Outcome first;
    run(first, base, nullptr, nullptr);
    ASSERT_TRUE(first.miss()) << first.err.message;
    const Bytes cache0 = first.buffer();
    // Ends in their own texts: "alpha" in "GET..x alpha" ends at 11, the x is at 5, and "wxyz" in
    // "-wxyz" ends at 4. The leading dash keeps the match away from the start of the part.
    const std::vector<Hit> all = {{1, 11}, {2, 5}, {3, 4}};
    {
        Bytes cache = cache0;
        Outcome hit;
        run(hit, base, nullptr, &cache);
        ASSERT_TRUE(hit.hit());
        zelk_pm_h *pm = load(hit.image, hit.image_len);
        ASSERT_NE(pm, nullptr);
        const RuleHost got = scan_rules(pm, 4);
        EXPECT_EQ(got.hits, all);
        // Exactly one question, for id 3: the id comes from the parameter hash of the inputs, and
        // the text holds a single "GET" to trigger it.
        EXPECT_EQ(got.asked, std::vector<int32_t>{3});
        zelk_pm_destroy(pm);
    }
    struct Case {
        const char *name;
        std::function<void(Inputs &)> change;
        int32_t id;
        uint32_t part;
    } cases[] = {
        {"a global-parameter id", [](Inputs &in) { in.params[0].second = 9; }, 9, 4},
        {"a part index", [](Inputs &in) { in.map[0].index = 6; }, 3, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in = base;
        c.change(in);
        Outcome miss;
        ASSERT_NO_FATAL_FAILURE(run_miss(miss, in, cache0));
        zelk_pm_h *pm = load(miss.image, miss.image_len);
        ASSERT_NE(pm, nullptr);
        const RuleHost got = scan_rules(pm, c.part);
        EXPECT_EQ(got.hits, all);
        EXPECT_EQ(got.asked, std::vector<int32_t>{c.id});
        if (c.part != 4) { // the old part is not scanned for the rule any more
            EXPECT_EQ(scan_rules(pm, 4).hits, (std::vector<Hit>{{1, 11}, {2, 5}}));
        }
        zelk_pm_destroy(pm);
    }
}

// A hit for rules that name states gives the set it is handed the names again, each under the
// id the cached matcher stores: a set of the next policy (names keep their ids) gets a matcher
// that keeps a stream's state from text to text; a set where a name would get another id
// fails the call rather than hand back a matcher reading other states.
TEST_F(PmCache, AHitNamesTheStatesOfItsRulesUnderTheirCachedIds) {
    Inputs in;
    in.patterns = {{Pattern::Rule, "data:\"login\",lss; stateop:set,state:in;", 1},
                   {Pattern::Rule, "data:\"get\",lss; stateop:isset,state:in;", 2}};
    // Adding a name also serves as a lookup: for a name the set already has, the call still
    // returns 1 and gives the existing id. That is how the ids of "in" in two sets are compared
    // further down.
    auto id_in = [](zelk_pm_set *set, const char *name) {
        zelk_kw_states_data *states = nullptr;
        uint16_t id = 0;
        EXPECT_EQ(zelk_pm_set_get_states_data(set, &states), 0);
        EXPECT_EQ(zelk_kw_states_data_add_state(states, name, &id), 1);
        return id;
    };
    zelk_pm_set *a = new_set();
    id_in(a, "before"); // "in" gets id 2 in a, and would get 1 in a set without "before"
    Outcome first;
    run(first, in, a, nullptr);
    ASSERT_TRUE(first.miss()) << first.err.message;
    // First a set made from a, where "in" keeps id 2, then an unrelated one, where it would get 1
    // while the cached matcher stores 2.
    for (bool next_policy : {true, false}) {
        SCOPED_TRACE(next_policy ? "the next policy's set" : "an unrelated set");
        zelk_pm_set *b = nullptr;
        if (next_policy) {
            ASSERT_EQ(zelk_pm_set_increase_refcount(a), 0); // b takes this reference over
            ASSERT_EQ(zelk_pm_set_new(&b, a), 0);
            ASSERT_EQ(zelk_pm_set_compile(b), 0);
        } else {
            b = new_set();
        }
        // A fresh copy each round, because a hit patches the buffer and the second round needs it
        // as the miss left it.
        Bytes cache = first.buffer();
        Outcome second;
        {
            AllTopicsPrintable loud;
            OutputCapture out;
            run(second, in, b, &cache);
            // The refused call gives no image to load, so the round ends here and has to release b
            // itself before it goes on.
            if (!next_policy) {
                EXPECT_EQ(second.rc, -1);
                EXPECT_EQ(second.image, nullptr);
                EXPECT_TRUE(out.contains("zelk_pm_set_add_pm_data() failed")) << out.text();
                zelk_pm_set_destroy(b);
                continue;
            }
        }
        ASSERT_TRUE(second.hit()) << second.err.message;
        EXPECT_EQ(id_in(b, "in"), id_in(a, "in"));
        zelk_pm_set *b_in = copied_in(b);
        zelk_pm_h *pm = load(second.image, second.image_len);
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(pm->pm_set, b_in);
        std::vector<Hit> hits;
        zelk_kw_states_set *stream = nullptr;
        // The same stream pointer is passed for the three texts, which is what carries the state
        // along. The first "get" comes before the state is set and must not match; "login" sets
        // it; the second "get" then matches.
        for (const std::string text : {"get", "login", "get"}) {
            const auto *buf = reinterpret_cast<const uint8_t *>(text.data());
            auto len = uint32_t(text.size());
            EXPECT_EQ(zelk_pm_exec_with_state(pm, &buf, &len, 1, nullptr, nullptr, &hits, 0, 0,
                                              &stream, 0),
                      0);
        }
        zelk_pm_stream_data_destroy(stream);
        // Not sorted, since the order is part of the check: rule 1 ends at 4 in "login", then rule
        // 2 at 2 in the second "get". A hit from the first "get" would show as an extra {2, 2} in
        // front.
        EXPECT_EQ(hits, (std::vector<Hit>{{1, 4}, {2, 2}}));
        zelk_pm_destroy(pm);
        zelk_pm_set_destroy(b_in);
        zelk_pm_set_destroy(b);
    }
    zelk_pm_set_destroy(a);
}

// An inspect rule's function is named with the rule's group, the entry's extra word: another
// group misses, and the loaded matcher calls the function of the new group.
TEST_F(PmCache, AnInspectRulesGroupMissesAndTheNewGroupHolds) {
    Inputs base;
    // After the id come flags 0 and extra 3, so the function "check" is named in group 3.
    base.patterns = {{Pattern::Rule, "data:\"GET\",lss; inspect:,func:check;", 1, 0, 3}};
    // The function ids the host's inspect_cb is handed over "GET", and the rules that match.
    struct Seen {
        std::vector<uint32_t> matched, functions;
        static int match(zelk_pm_h *, uint32_t id, void *d, const uint8_t *, uint32_t, uint32_t,
                         zelk_vbuf *, int *) {
            static_cast<Seen *>(d)->matched.push_back(id);
            return 0;
        }
        // params[1] is the function id the matcher was compiled with; the tests compare it with
        // the id the set's own database gives. Setting is_match lets the rule go on to its match
        // callback.
        static int inspect(const uint32_t params[4], zelk_kw_inspect_exec_data *data) {
            static_cast<Seen *>(data->user_data)->functions.push_back(params[1]);
            data->is_match = 1;
            return 0;
        }
    };
    auto execute = [](const Outcome &o, zelk_pm_set *set) {
        // The set must be copied in before the load, because the image names it by uuid. The copy
        // is destroyed after the matcher, and the results are returned by value.
        zelk_pm_set *in = copied_in(set);
        Seen seen;
        zelk_pm_h *pm = zelk_pm_deserialize(o.image, o.image_len, Seen::match, "loaded");
        EXPECT_NE(pm, nullptr);
        if (pm) {
            zelk_pm_cbs cbs{};
            cbs.match_cb = Seen::match;
            cbs.inspect_cb = Seen::inspect;
            EXPECT_EQ(zelk_pm_set_cbs(pm, &cbs), 0);
            const auto *buf = reinterpret_cast<const uint8_t *>("GET");
            uint32_t len = 3;
            EXPECT_EQ(zelk_pm_exec_with_state(pm, &buf, &len, 1, nullptr, nullptr, &seen, 0, 0,
                                              nullptr, 0),
                      0);
            zelk_pm_destroy(pm);
        }
        zelk_pm_set_destroy(in);
        return seen;
    };
    // The id of "check" in a group of set's database; 0 when it has none.
    auto function = [](zelk_pm_set *set, uint32_t group) {
        zelk_kw_inspect_data *data = nullptr;
        EXPECT_EQ(zelk_pm_set_get_inspect_data(set, &data), 0);
        // The group is part of the key: the same name "check" can have an id in group 5 and none
        // in group 3.
        return data ? zelk_inspect_func_block_set_lookup(data->func_block, "check", group, 0) : 0;
    };
    zelk_pm_set *set = nullptr, *next = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    Outcome first;
    run(first, base, set, nullptr);
    ASSERT_TRUE(first.miss()) << first.err.message;
    // Compiled after run(), unlike the sets from new_set(), because it is the run that names the
    // rule's function in the set. The host's copy in execute() is then made from the compiled set.
    ASSERT_EQ(zelk_pm_set_compile(set), 0);
    const Seen before = execute(first, set);
    EXPECT_EQ(before.matched, std::vector<uint32_t>{1});
    EXPECT_EQ(before.functions, std::vector<uint32_t>{function(set, 3)});

    Inputs in = base;
    in.patterns[0].extra = 5;
    ASSERT_EQ(zelk_pm_set_new(&next, nullptr), 0);
    Bytes cache = first.buffer();
    Outcome miss;
    // The buffer holds the matcher for group 3. With the extra word now 5 the call has to compile
    // anew, and it names the function in next under group 5.
    run(miss, in, next, &cache);
    ASSERT_TRUE(miss.miss()) << miss.err.message;
    ASSERT_EQ(zelk_pm_set_compile(next), 0);
    EXPECT_NE(function(next, 5), 0u);
    EXPECT_EQ(function(next, 3), 0u) << "the old group is not named";
    const Seen after = execute(miss, next);
    EXPECT_EQ(after.matched, std::vector<uint32_t>{1});
    EXPECT_EQ(after.functions, std::vector<uint32_t>{function(next, 5)});
    zelk_pm_set_destroy(next);
    zelk_pm_set_destroy(set);
}

// ---- damaged buffers ----

TEST_F(PmCache, DamagedBuffersAreRefused) {
    const Inputs in;
    Outcome first;
    run(first, in, nullptr, nullptr);
    ASSERT_TRUE(first.miss());
    const Bytes good = first.buffer();
    const Layout l = layout_of(good);
    // Offsets of the length words: s_at is the part map's, d_at the PM data's, m_at the mask
    // info's, g_at the digest's and p_at the image's. With version "v1.0", s_at is 4 + 5 = 9, so
    // cut(s_at + 2) leaves two of that word's four bytes.
    const size_t s_at = 4 + l.version_len, d_at = l.pm_data_at - 4, m_at = l.mask_at - 4,
                 g_at = l.digest_at - 4, p_at = l.image_at - 4;
    auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
    auto with = [&](size_t at, uint32_t v) {
        Bytes b = good;
        put_u32(b, at, v);
        return b;
    };
    // One spare byte after the image: the stored length must match the rest of the buffer exactly,
    // so too much is refused as well as too little.
    Bytes longer = good;
    longer.push_back(0);
    // An image length of 39 with 39 bytes behind it passes the walk; the hit then fails.
    Bytes short_image = cut(p_at);
    const Bytes p39 = u32_bytes({39});
    short_image.insert(short_image.end(), p39.begin(), p39.end());
    short_image.insert(short_image.end(), good.begin() + l.image_at,
                       good.begin() + l.image_at + 39);
    struct Case {
        const char *name;
        Bytes buffer;
        const char *reason;
    } cases[] = {
        {"one byte short", cut(good.size() - 1), "4"},
        {"one byte more", longer, "4"},
        {"image length one more", with(p_at, l.image_len + 1), "4"},
        {"3 bytes", cut(3), "01"},
        {"version longer than the rest", with(0, uint32_t(good.size())), "illegal ver len"},
        {"version length near 2^32", with(0, 0xFFFFFFFFu), "illegal ver len"},
        {"no part-map length", cut(s_at + 2), "02"},
        {"part map past the end", with(s_at, uint32_t(good.size())), "02"},
        {"part map near 2^32", with(s_at, 0xFFFFFFFEu), "02"},
        {"PM data past the end", with(d_at, uint32_t(good.size())), "2"},
        {"mask info past the end", with(m_at, 0xFFFFFFFCu), "2"},
        {"digest past the end", with(g_at, 0xFFFFFFFDu), "3"},
        {"image of 39 bytes", short_image, "5"},
    };
    AllTopicsPrintable all;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        OutputCapture out;
        Outcome o;
        run(o, in, nullptr, &c.buffer);
        // A damaged buffer is an error and not a miss: nothing is compiled in its place and the
        // outputs stay empty.
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.cache, nullptr);
        EXPECT_EQ(o.image, nullptr);
        EXPECT_EQ(o.image_len, 0u);
        EXPECT_TRUE(out.contains(std::string("zelk_pm_compile_with_cache: invalid format, ") +
                                 c.reason + "\n"))
            << out.text();
        // The message is set but empty, which tells a bad buffer from a failed compile, where the
        // text says what is wrong with the pattern.
        ASSERT_NE(o.err.message, nullptr);
        EXPECT_STREQ(o.err.message, "");
    }
}

TEST_F(PmCache, AVersionTextWithoutItsNulIsAMiss) {
    const Inputs in; // "v1.0"
    Outcome first;
    run(first, in, nullptr, nullptr);
    ASSERT_TRUE(first.miss());
    Bytes b = first.buffer();
    // The stored length counts the NUL: 4 bytes of text plus 1. The text lies at 4 to 7 and the
    // NUL at 8, so removing byte 8 and storing 4 keeps the rest of the layout in step.
    ASSERT_EQ(get_u32(b, 0), 5u);
    b.erase(b.begin() + 8); // the NUL
    put_u32(b, 0, 4);
    AllTopicsPrintable all;
    OutputCapture out;
    Outcome o;
    run(o, in, nullptr, &b);
    EXPECT_TRUE(o.miss());
    // The log line must end right after "v1.0". With no NUL stored, a print that looked for one
    // would run on into the part-map length behind it.
    EXPECT_TRUE(out.contains("zelk_pm_compile_with_cache: curr_cached_ver=v1.0\n")) << out.text();
    // Every prefix of a good buffer is refused, nothing read past it (ASan).
    const Bytes good = first.buffer();
    OutputCapture quiet;
    // Steps by 1 through the first 64 bytes, where a cut falls inside or between the small fields,
    // then by 97 to keep the run short. It starts at 1, because data() of an empty vector may be
    // NULL, which means no cache buffer and not a damaged one.
    for (size_t n = 1; n < good.size(); n += n < 64 ? 1 : 97) {
        // Each prefix is a vector of its own, so its allocation ends where the data does and a
        // read beyond it is reported.
        Bytes prefix(good.begin(), good.begin() + n);
        Outcome p;
        run(p, in, nullptr, &prefix);
        ASSERT_EQ(p.rc, -1) << n;
    }
}

// Bytes of the fields before the image changed at random: each call fails, hits or misses,
// and a hit's image loads or is refused, without a read out of bounds (ASan).
TEST_F(PmCache, SeededMutationsOfTheFields) {
    const Inputs in;
    Outcome first;
    run(first, in, nullptr, nullptr);
    ASSERT_TRUE(first.miss());
    const Bytes good = first.buffer();
    // The span reaches 40 bytes into the image, over its two uuids. Flips there can still end in a
    // hit, as the call writes new uuids over the cached ones.
    const size_t span = layout_of(good).image_at + 40;
    // The fixed seed makes each run repeat the same 300 buffers, so a round number printed by a
    // failure leads back to its input.
    std::mt19937 rng(4110);
    OutputCapture quiet;
    int roads[3] = {};
    for (int round = 0; round < 300; ++round) {
        Bytes b = good;
        // One to three single-bit flips a round. Two may fall on the same bit and cancel out,
        // which leaves a good buffer and a hit.
        for (int k = 1 + int(rng() % 3); k > 0; --k)
            b[rng() % span] ^= uint8_t(1u << (rng() % 8));
        Outcome o;
        run(o, in, nullptr, &b);
        ASSERT_TRUE(o.rc == -1 || o.hit() || o.miss()) << round;
        // Counts failures, hits and misses in that order. The checks after the loop require at
        // least one of each, so the mutations cannot quietly end up exercising a single road.
        roads[o.rc == -1 ? 0 : o.hit() ? 1 : 2]++;
        if (o.hit())
            if (zelk_pm_h *pm = load(o.image, o.image_len))
                zelk_pm_destroy(pm);
    }
    EXPECT_GT(roads[0], 0);
    EXPECT_GT(roads[1], 0);
    EXPECT_GT(roads[2], 0);
}

// ---- arguments ----

TEST_F(PmCache, ArgumentsAreChecked) {
    Inputs in;
    in.mask_flag = 1;
    AllTopicsPrintable all;
    OutputCapture out;
    Outcome o;
    // The flag asks for the table while the last argument leaves the output pointer NULL, a
    // combination the call refuses.
    run(o, in, nullptr, nullptr, false);
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(out.contains("zelk_pm_compile_with_cache: _mask_info is NULL\n"));
    EXPECT_STREQ(o.err.message, "");

    Built b(Inputs{});
    uint8_t *cache = nullptr, *image = nullptr;
    uint32_t cache_len = 0, image_len = 0;
    // From here each call leaves out one required argument: first the version text, then the list,
    // then the cache output. The NULL mappings, mask output and error pointer are shared by the
    // three and are not what fails them.
    EXPECT_EQ(zelk_pm_compile_with_cache(b.list(), nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                         nullptr, nullptr, "c", &cache, &cache_len, &image,
                                         &image_len),
              -1);
    EXPECT_TRUE(out.contains("zelk_pm_compile_with_cache: invalid _version_str\n"));
    EXPECT_EQ(zelk_pm_compile_with_cache(nullptr, nullptr, 0, nullptr, nullptr, 0, "v", 0, nullptr,
                                         nullptr, "c", &cache, &cache_len, &image, &image_len),
              -1);
    EXPECT_EQ(zelk_pm_compile_with_cache(b.list(), nullptr, 0, nullptr, nullptr, 0, "v", 0, nullptr,
                                         nullptr, "c", nullptr, &cache_len, &image, &image_len),
              -1);
    // A list that does not compile fails with the compile's error.
    Inputs bad;
    // The open parenthesis makes the expression invalid. The id 9 must come back in the error so
    // that the host can tell which pattern is at fault.
    bad.patterns = {{Pattern::Expression, "a(b", 9}};
    Outcome f;
    run(f, bad, nullptr, nullptr);
    EXPECT_EQ(f.rc, -1);
    EXPECT_TRUE(out.contains("zelk_pm_compile_with_cache: zelk_pm_compile_ex() failed\n"));
    EXPECT_EQ(f.err.pattern_id, 9);
    ASSERT_NE(f.err.message, nullptr);
    EXPECT_STRNE(f.err.message, "");
}

// ---- the mask-info table ----

std::vector<std::pair<uint32_t, uint32_t>> table_of(zelk_pm_mask_info *info,
                                                    const std::vector<Pattern> &patterns) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Pattern &p : patterns) {
        // The find returns a pointer to a slot, so both the slot and the entry in it are tested.
        // 99 marks an id that is missing, or a missing table; it cannot be confused with a real
        // value here, as four patterns have positions 0 to 3.
        zelk_hash_entry **e = info ? zelk_hash_find_hashent(info, p.id) : nullptr;
        out.push_back({p.id, e && *e ? uint32_t((*e)->value) : 99});
    }
    return out;
}

TEST_F(PmCache, TheMaskInfoTableOnAMissAndAHit) {
    Inputs in;
    in.version = "v1"; // an odd length puts the table at an odd offset
    in.mask_flag = 1;
    Outcome miss;
    run(miss, in, nullptr, nullptr);
    ASSERT_TRUE(miss.miss());
    ASSERT_NE(miss.mask, nullptr);
    const Layout l = layout_of(miss.buffer());
    EXPECT_EQ(l.mask_flag, 1u);
    // One 4-byte word for each of the four patterns.
    EXPECT_EQ(l.mask_len, 16u);
    EXPECT_EQ(l.mask_at % 2, 1u);
    // Each pattern id maps to its position in the list, counted from 0: id 1 to 0, up to id 4 to
    // 3.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{1, 0}, {2, 1}, {3, 2}, {4, 3}};
    EXPECT_EQ(table_of(miss.mask, in.patterns), want);
    Bytes cache = miss.buffer();
    Outcome hit;
    run(hit, in, nullptr, &cache);
    ASSERT_TRUE(hit.hit());
    EXPECT_EQ(table_of(hit.mask, in.patterns), want);
    // A mask built from the table, bound to the loaded matcher as a kernel binds its copy,
    // switches that matcher's patterns.
    zelk_pm_h *pm = load(hit.image, hit.image_len);
    ASSERT_NE(pm, nullptr);
    zelk_pm_mask *info_mask = zelk_pm_create_mask_with_info(hit.mask);
    ASSERT_NE(info_mask, nullptr);
    // Switches on id 3, which the table turns into position 2. The mask is made without a matcher,
    // and is tied to the loaded one only when its serialised bytes are read back with pm.
    EXPECT_EQ(zelk_pm_mask_set_with_info(info_mask, 3, hit.mask), 0);
    void *bits = nullptr;
    int bits_len = 0;
    ASSERT_EQ(zelk_pm_mask_serialize(info_mask, &bits, &bits_len), 0);
    zelk_pm_mask *mask = zelk_pm_mask_deserialize(bits, uint32_t(bits_len), pm);
    // The serialised bytes belong to the caller, and the mask read back from them is used after
    // they are freed.
    PM_KFREE(bits, bits_len, "test");
    zelk_pm_mask_destroy(info_mask);
    // The array of masks ends with a NULL entry.
    zelk_pm_mask *masks[2] = {mask, nullptr};
    std::vector<Hit> got;
    EXPECT_EQ(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(kText.data()),
                              uint32_t(kText.size()), nullptr, masks, &got,
                              ZELK_PM_EXEC_ALL_MATCHES),
              0);
    // Checked first, because the loop below would pass on an empty result. With just pattern 3 on,
    // kText still has "ga12ma" and "ga7ma" to find.
    EXPECT_FALSE(got.empty());
    for (const Hit &h : got)
        EXPECT_EQ(h.id, 3u);
    zelk_pm_mask_destroy(mask);
    zelk_pm_destroy(pm);
}

// ---- the digest ----

struct Recorded {
    std::string bytes;
    // Starts recording the bytes fed to the digest and stops when the object goes. There is one
    // recorder for the whole program, so two of these must not overlap, and one is created right
    // before the call it watches.
    Recorded() { vqDigestTestRecord(&bytes); }
    ~Recorded() { vqDigestTestRecord(nullptr); }
};

// Computed directly with OpenSSL, apart from the digest wrapper under test, so that the expected
// value does not depend on the code it checks.
Bytes sha256(const std::string &data) {
    Bytes out(32);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
    return out;
}

std::string words(std::initializer_list<uint32_t> w) {
    const Bytes b = u32_bytes(w);
    return std::string(b.begin(), b.end());
}

TEST_F(PmCache, TheDigestIsFedItsRecordsInOrder) {
    const std::string mark = "$**$", trailer = "$*X$";
    // One pattern's record: the text, two marks, the words 7 (the id), 3 (the text length) and 0,
    // two zero bytes, and a last zero word. After the three bytes of "abc" that is 4 + 4 + 12 + 2
    // + 4 = 26.
    const std::string record =
        "abc" + mark + mark + words({7, 3, 0}) + std::string(2, '\0') + words({0});
    ASSERT_EQ(record.size(), 3u + 26);
    // The trailer is fed only when an extra word, a part map or parameters are there to record;
    // the plain string has none. It starts with the pattern's extra word, followed by the part
    // indexes in map order or by the parameters. These are sorted by name, so "eta" precedes
    // "zeta" although it was added second, and each name is fed with its NUL.
    struct Case {
        const char *name;
        uint32_t extra;
        std::vector<MapEntry> map;
        std::vector<std::pair<std::string, uint32_t>> params;
        bool exported; // through zelk_pm_gen_cache_buf, which takes no mappings
        std::string fed;
    } cases[] = {
        {"a plain string", 0, {}, {}, true, record},
        {"with extra word 1", 1, {}, {}, true, record + trailer + words({1})},
        {"mappings, exported", 0, {{"a", 0, 0, 2}}, {{"p", 1}}, true, record},
        {"a part map",
         0,
         {{"a", 0, 0, 2}, {"b", 0, 0, 5}},
         {},
         false,
         record + trailer + words({0, 2, 5})},
        {"global parameters, by name",
         0,
         {},
         {{"zeta", 9}, {"eta", 8}},
         false,
         record + trailer + words({0}) + std::string("eta\0", 4) + words({8}) +
             std::string("zeta\0", 5) + words({9})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.patterns = {{Pattern::String, "abc", 7, 0, c.extra}};
        in.map = c.map;
        in.params = c.params;
        Built b(in);
        uint8_t *block = nullptr;
        uint32_t len = 0;
        Recorded fed;
        // The exported call has no mappings parameter, so for it the third case must feed the bare
        // record although b holds a map and a parameter.
        ASSERT_EQ(c.exported ? zelk_pm_gen_cache_buf(b.list(), 0x40, &block, &len)
                             : zelk_pm_gen_cache_buf_with_mappings(b.list(), 0x40, b.mappings(),
                                                                   &block, &len),
                  0);
        EXPECT_EQ(fed.bytes, c.fed);
        ASSERT_EQ(len, 40u);
        // The block is the compile flags, here 0x40, the word 1 and the 32 bytes of SHA-256: 4 + 4
        // + 32 = 40.
        Bytes want = u32_bytes({0x40, 1});
        const Bytes digest = sha256(c.fed);
        want.insert(want.end(), digest.begin(), digest.end());
        EXPECT_EQ(Bytes(block, block + len), want);
        zt_kfree_(block, len, "test", __FILE__, __LINE__);
    }
}

TEST_F(PmCache, CompareDigestBlocks) {
    Built b(Inputs{});
    uint8_t *block = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(zelk_pm_gen_cache_buf(b.list(), 0, &block, &len), 0);
    struct Case {
        uint32_t flags;
        int equal;
    } cases[] = {{0, 1}, {ZELK_PM_COMP_MULTILINE, 0}};
    // Equal flags give equal 1 and no block. Other flags give equal 0 and a newly made block of 40
    // bytes for the caller to keep and free. The digest covers just the list, so this difference
    // lies in the block's first word.
    for (const Case &c : cases) {
        int equal = -1;
        uint8_t *other = nullptr;
        // Starts at 99 so that the 0 expected for an equal block has to be written by the call.
        uint32_t other_len = 99;
        ASSERT_EQ(zelk_pm_cache_cmp(b.list(), c.flags, block, len, &equal, &other, &other_len), 0);
        EXPECT_EQ(equal, c.equal);
        EXPECT_EQ(other != nullptr, c.equal == 0);
        EXPECT_EQ(other_len, c.equal ? 0u : 40u);
        if (other)
            zt_kfree_(other, other_len, "test", __FILE__, __LINE__);
    }
    int equal = -1;
    uint8_t *other = nullptr;
    uint32_t other_len = 0;
    // A block of the wrong length, 39 bytes here, counts as different and not as an error, and
    // again yields a new block.
    ASSERT_EQ(zelk_pm_cache_cmp(b.list(), 0, block, len - 1, &equal, &other, &other_len), 0);
    EXPECT_EQ(equal, 0);
    zt_kfree_(other, other_len, "test", __FILE__, __LINE__);
    zt_kfree_(block, len, "test", __FILE__, __LINE__);

    AllTopicsPrintable all;
    OutputCapture out;
    EXPECT_NE(zelk_pm_cache_cmp(nullptr, 0, nullptr, 0, &equal, &other, &other_len), 0);
    EXPECT_TRUE(out.contains("zelk_pm_gen_cache_buf() failed\n"));
    EXPECT_TRUE(out.contains("zelk_pm_cache_add_patterns() failed\n"));
    EXPECT_EQ(vqNewDigest(2), nullptr);
    EXPECT_EQ(vqDigestDigestSize(nullptr), 0);
}

// ---- failures leave nothing behind ----

TEST_F(PmCache, AllocationFailuresAreClean) {
    Inputs in;
    in.mask_flag = 1;
    in.map = {{"http", 0, 0, 1}};
    in.params = {{"rate", 3}};
    in.patterns[1].extra = 2;
    Bytes cache;
    {
        zelk_pm_set *set = new_set();
        Outcome o;
        run(o, in, set, nullptr);
        ASSERT_TRUE(o.miss());
        cache = o.buffer();
        zelk_pm_set_destroy(set);
    }
    // The baselines: a run that leaves a matcher listed or a set alive raises one of them.
    const int listed = pm_list_length(), sets = zelk_pm_set_test_count();
    Built b(in);
    OutputCapture quiet;
    // The body runs repeatedly with allocations failing, so each step in it may fail and none may
    // be assumed to succeed. What is checked is that a call either completes or leaves nothing.
    const int runs = with_alloc_failures([&] {
        // A set of its own: a call resets the set's names, which a failure may leave out.
        zelk_pm_set *set = nullptr;
        if (zelk_pm_set_new(&set, nullptr) != 0)
            return;
        if (zelk_pm_set_compile(set) == 0) {
            for (bool with_cache : {false, true}) {
                // A fresh copy for each call, since a hit patches its buffer.
                Bytes buffer = cache;
                Outcome o;
                run(o, in, b, set, with_cache ? &buffer : nullptr);
                if (o.rc == 0) {
                    // A call that reports success must have taken the expected road: an allocation
                    // failure during a hit must not turn it into a miss.
                    EXPECT_TRUE(with_cache ? o.hit() : o.miss());
                    EXPECT_NE(o.mask, nullptr);
                } else {
                    EXPECT_EQ(o.mask, nullptr);
                    EXPECT_EQ(o.cache, nullptr);
                }
                EXPECT_EQ(pm_list_length(), listed);
                // The one reference left is the test's own; the matcher the call made must have
                // given its reference back.
                EXPECT_EQ(zelk_pm_set_test_refcount(set), 1);
            }
        }
        zelk_pm_set_destroy(set);
        EXPECT_EQ(zelk_pm_set_test_count(), sets);
        uint8_t *block = nullptr;
        uint32_t len = 0;
        // The digest block on its own: a success hands over a block to free, and a failure must
        // leave nothing allocated.
        if (zelk_pm_gen_cache_buf_with_mappings(b.list(), 0, b.mappings(), &block, &len) == 0)
            zt_kfree_(block, len, "test", __FILE__, __LINE__);
    });
    // Guards the test itself: with few runs the failures would not have reached far into the
    // calls.
    EXPECT_GT(runs, 50);
}

} // namespace
