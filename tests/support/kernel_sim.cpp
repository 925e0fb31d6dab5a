// The simulated kernel: debug control blocks and parameter blocks answered from tables.
#include "support/kernel_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "management/zelk_stat_producer.h"

namespace {

// Reads a fixed-size field that may fill its array without a NUL: the text ends at the first NUL
// or at size, whichever comes first.
std::string field(const char *text, size_t size) {
    return std::string(text, strnlen(text, size));
}

// Only slot 9 addresses something other than the kernel: a target of 0 or more is an instance, and
// a negative one falls back to the context of the call.
SimPlace place_of(const HostCall &c) {
    if (c.slot == 9)
        return c.target >= 0 ? SimPlace::instance(c.target) : SimPlace::ctx(c.context);
    return SimPlace::kernel();
}

bool has(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

// Fills both number fields, whichever the reader looks at. The size goes through 32 bits, so -1
// becomes 4294967295.
SimParam sim_int(int32_t value) {
    SimParam p;
    p.value = value;
    p.size = static_cast<uint32_t>(value);
    return p;
}

// The value keeps only the low 32 bits of the size: 0x100000001 gives the value 1.
SimParam sim_size(uint64_t size) {
    SimParam p;
    p.type = ZELK_PARAMS_SIZE;
    p.size = size;
    p.value = static_cast<int32_t>(size);
    return p;
}

SimParam sim_string(const std::string &text) {
    SimParam p;
    p.type = ZELK_PARAMS_STRING;
    p.text = text;
    return p;
}

KernelSim::KernelSim(TestHost &host) {
    // The handler holds this, so the simulator has to live for as long as the host may pass it
    // requests.
    host.ioctl = [this](const HostCall &c, zelk_ioctl_request *req) { return answer(c, req); };
}

KernelSim::~KernelSim() {
    // The databases belong to the simulator from add_stat_producer on, and are released here or in
    // remove_stat_producer.
    for (auto &[instance, dbs] : stat_producers)
        for (zelk_stat_producer_db *db : dbs)
            zelk_stat_destroy_producer_db(db);
}

// The new database is complete before the old one of that name is removed, so a failure leaves the
// earlier producer in place, and success replaces it instead of adding a second one.
bool KernelSim::add_stat_producer(int instance, const zelk_stat_producer *producer) {
    zelk_stat_producer_db *db = zelk_stat_create_producer_mapping(producer);
    uint32_t largest = 0;
    if (db == nullptr || zelk_stat_set_offsets_in_producer_db(db, &largest) != 0) {
        zelk_stat_destroy_producer_db(db);
        return false;
    }
    remove_stat_producer(instance, db->name);
    stat_producers[instance].push_back(db);
    return true;
}

void KernelSim::remove_stat_producer(int instance, const std::string &name) {
    std::vector<zelk_stat_producer_db *> &dbs = stat_producers[instance];
    for (auto it = dbs.begin(); it != dbs.end(); ++it)
        if (name == (*it)->name) {
            // The database goes before its pointer leaves the list, and the return matters because
            // erase invalidates the iterator.
            zelk_stat_destroy_producer_db(*it);
            dbs.erase(it);
            return;
        }
}

// A negative device means the kernel's own list. The result points into a vector, so it is good
// only until modules are added to or removed from that list.
SimModule *KernelSim::module(const std::string &name, int device) {
    std::vector<SimModule> &list = device < 0 ? modules : device_modules[device];
    for (SimModule &m : list)
        if (m.name == name)
            return &m;
    return nullptr;
}

void KernelSim::set_param(const std::string &name, const SimParam &value, SimPlace place,
                          const std::string &module, uint32_t family) {
    // Name, module, family and place together form the key, so the same name in another module or
    // for another instance is a separate parameter.
    params[{name, module, family, place}] = value;
}

const SimParam *KernelSim::param(const std::string &name, SimPlace place, const std::string &module,
                                 uint32_t family) const {
    auto it = params.find({name, module, family, place});
    return it == params.end() ? nullptr : &it->second;
}

// Each call queues the answer of one later read request, kept apart by place and device;
// buffers[i] goes to the i-th record of that request.
void KernelSim::queue_read(SimPlace place, std::vector<std::string> buffers, int device) {
    debug_reads[{place, device}].push_back(std::move(buffers));
}

// Failures are used up by matching requests only. A negative slot matches every slot.
void KernelSim::fail_next(uint32_t cmd, int count, int err, int slot) {
    failures_.push_back({cmd, count, err, slot});
}

std::vector<SimRequest> KernelSim::of(uint32_t cmd) const {
    std::vector<SimRequest> out;
    for (const SimRequest &r : requests)
        if (r.cmd == cmd)
            out.push_back(r);
    return out;
}

// The order matters here: copy the request as it came, apply programmed failures, let one handler
// write its answer into the caller's block, record the request, run the tamper hook, and set errno
// last.
int KernelSim::answer(const HostCall &call, zelk_ioctl_request *req) {
    SimRequest r;
    r.slot = call.slot;
    r.target = call.target;
    r.context = call.context;
    r.instance = call.instance;
    r.place = place_of(call);
    r.cmd = req != nullptr ? req->cmd : ~0u;
    // These stand for whatever no branch below answers: a null request, null data, an unknown
    // command or a block that is too short.
    int rc = -1, err = EINVAL;
    if (req != nullptr && req->data != nullptr) {
        // The predicate sees the request as it arrived.
        if (r.cmd == ZELK_IOCTL_DEBUG && req->data_len >= sizeof(kdebug_p))
            r.debug = *static_cast<const kdebug_p *>(req->data);
        if (r.cmd == ZELK_IOCTL_PARAMS && req->data_len >= sizeof(zelk_params_block))
            r.params = *static_cast<const zelk_params_block *>(req->data);
        r.data_len = req->data_len;
        if (r.cmd == ZELK_IOCTL_DEBUG_READ) {
            // The lengths recorded here are the room the caller offered; debug_read later
            // overwrites them with the number of bytes delivered.
            const auto *recs = static_cast<const zelk_kdebug_buf_rec *>(req->data);
            for (uint32_t i = 0; i < req->data_len / sizeof *recs; i++)
                r.buffers.push_back({recs[i].zero, recs[i].accel_mode,
                                     recs[i].desc != nullptr ? recs[i].desc->length : 0,
                                     recs[i].device});
        }
        if (r.cmd == ZELK_IOCTL_HANDLE_DATA && req->data_len >= sizeof(zelk_handle_data))
            r.handle = *static_cast<const zelk_handle_data *>(req->data);
        if (r.cmd == ZELK_IOCTL_HTAB && req->data_len >= sizeof(zelk_htab_ioctl_block))
            r.htab = *static_cast<const zelk_htab_ioctl_block *>(req->data);
        if (r.cmd == ZELK_IOCTL_STAT && req->data_len >= sizeof(zelk_stat_ioctl_cmd))
            r.stat = *static_cast<const zelk_stat_ioctl_cmd *>(req->data);
        // Slots 10 and 12 are filed under -1 whatever the call's instance is. This is the key
        // under which stat() looks for producers.
        r.stat_instance = call.slot == 10 || call.slot == 12 ? -1 : call.instance;
    }
    // The predicate goes before the queued failures. Clearing req skips all handlers and also
    // those failures, so a request failed here does not use up one of their counts.
    if (int e = fail_if ? fail_if(r) : 0; e != 0) {
        err = e;
        req = nullptr;
    }
    for (Failure &f : failures_) {
        // After the first match req is null, so a request consumes one count at most, and two
        // entries for the same command take effect one after the other. Spent entries stay in the
        // list with count 0.
        if (req != nullptr && f.count > 0 && f.cmd == r.cmd &&
            (f.slot < 0 || f.slot == call.slot)) {
            f.count--;
            err = f.err;
            req = nullptr; // recorded below, not answered
        }
    }
    if (req != nullptr && r.cmd == ZELK_IOCTL_DEBUG && req->data != nullptr &&
        req->data_len >= sizeof(kdebug_p)) {
        rc = debug(r, static_cast<kdebug_p *>(req->data));
        // These two handlers answer 0 or -1 only, and each refusal becomes ENXIO.
        err = rc < 0 ? ENXIO : 0;
    } else if (req != nullptr && r.cmd == ZELK_IOCTL_PARAMS && req->data != nullptr &&
               req->data_len >= sizeof(zelk_params_block)) {
        rc = parameter(r, static_cast<zelk_params_block *>(req->data));
        err = rc < 0 ? ENXIO : 0;
    } else if (req != nullptr && req->data != nullptr) {
        // These answer with an errno, 0 for success.
        if (r.cmd == ZELK_IOCTL_DEBUG_READ)
            err = debug_read(r, req);
        else if (r.cmd == ZELK_IOCTL_HANDLE_DATA && req->data_len >= sizeof(zelk_handle_data))
            err = handle_data(r, static_cast<zelk_handle_data *>(req->data));
        else if (r.cmd == ZELK_IOCTL_HTAB && req->data_len >= sizeof(zelk_htab_ioctl_block))
            err = htab(r, req);
        else if (r.cmd == ZELK_IOCTL_STAT && req->data_len >= sizeof(zelk_stat_ioctl_cmd))
            err = stat(r, static_cast<zelk_stat_ioctl_cmd *>(req->data));
        // A command that matched no handler, or whose block was too short, still has err at EINVAL
        // and fails with it.
        rc = err != 0 ? -1 : 0;
    }
    // The copied block holds only the caller's pointers, so the texts behind them are copied while
    // the call still runs. This happens for failed requests too.
    if (r.cmd == ZELK_IOCTL_DEBUG && (r.debug.code & ZELK_KDEBUG_CHANGE_BIT) != 0) {
        const kdebug_p &d = r.debug;
        for (uint32_t i = 0; d.options != nullptr && i < d.num_options; i++)
            r.options.push_back(field(d.options[i].name, sizeof d.options[i].name));
        r.has_halt = d.halt != nullptr;
        r.has_fishing = d.fishing != nullptr;
        if (r.has_halt)
            r.halt = field(d.halt, ZELK_KDEBUG_HALT_LEN);
        if (r.has_fishing)
            r.fishing = field(d.fishing, ZELK_KDEBUG_FISHING_LEN);
    }
    r.result = rc;
    r.err = rc < 0 ? err : 0;
    // Recorded before the hook runs, so the log keeps what the simulator answered. The hook is
    // skipped for programmed failures, and it cannot change rc.
    requests.push_back(r);
    if (tamper && req != nullptr)
        tamper(r, req);
    // Set at the very end, so that nothing run above, the hook included, can overwrite it.
    if (rc < 0)
        errno = err;
    return rc;
}

// The block is both question and answer and is changed in place. A return of -1 reaches the caller
// as ENXIO.
int KernelSim::debug(SimRequest &r, kdebug_p *b) {
    const std::string name = field(b->module, sizeof b->module);
    switch (b->code) {
    case ZELK_KDEBUG_LIST_AVAILABLE:
    case ZELK_KDEBUG_LIST_ENABLED: {
        std::vector<SimModule> &list =
            b->device_index < 0 ? modules : device_modules[b->device_index];
        const SimModule *m = nullptr;
        // With a name the module is looked up directly. Without one, answer is an index into the
        // list, so a caller can walk the modules from 0 until the request fails.
        if (!name.empty())
            m = module(name, b->device_index);
        else if (b->answer >= 0 && static_cast<size_t>(b->answer) < list.size())
            m = &list[b->answer];
        if (m == nullptr)
            return -1;
        const auto &opts = b->code == ZELK_KDEBUG_LIST_ENABLED ? m->enabled : m->available;
        // Cleared first, so that a short name is not followed by the rest of whatever the caller
        // had there.
        memset(b->module, 0, sizeof b->module);
        memcpy(b->module, m->name.data(), std::min(m->name.size(), sizeof b->module));
        // num_options comes in as the room and goes out as the count: 5 options with room for 3
        // write 3 and report 3.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(opts.size()), b->num_options);
        for (uint32_t i = 0; i < n && b->options != nullptr; i++) {
            memset(&b->options[i], 0, sizeof b->options[i]);
            memcpy(b->options[i].name, opts[i].data(), std::min<size_t>(opts[i].size(), 31));
        }
        b->num_options = n;
        b->type_thr = m->type_thr;
        b->freq_thr = m->freq_thr;
        return 0;
    }
    case ZELK_KDEBUG_BUF_SIZE:
        b->buf_size = buffer_bytes;
        return 0;
    case ZELK_KDEBUG_ALLOC_BUF:
        // Nothing is allocated; the size is only remembered for the next ZELK_KDEBUG_BUF_SIZE
        // request.
        buffer_bytes = b->buf_size;
        return 0;
    case ZELK_KDEBUG_SET:
    case ZELK_KDEBUG_ADD:
    case ZELK_KDEBUG_REMOVE: {
        SimModule *m = module(name);
        if (m == nullptr)
            return -1;
        // Options the module does not offer are dropped without an error as long as one is known:
        // with a and b available, setting a and x enables just a.
        std::vector<std::string> known;
        for (uint32_t i = 0; b->options != nullptr && i < b->num_options; i++) {
            const std::string o = field(b->options[i].name, sizeof b->options[i].name);
            if (has(m->available, o))
                known.push_back(o);
        }
        // No known option, or no option at all, is a successful call with a special answer, and
        // what was enabled stays as it was.
        if (known.empty()) {
            b->answer = ZELK_KDEBUG_ANSWER_NO_OPTION;
            return 0;
        }
        // Set replaces the whole list, and the loop below then does nothing for it. Add skips
        // options already enabled, so the list gets no duplicates that way.
        if (b->code == ZELK_KDEBUG_SET)
            m->enabled = known;
        for (const std::string &o : known) {
            if (b->code == ZELK_KDEBUG_ADD && !has(m->enabled, o))
                m->enabled.push_back(o);
            if (b->code == ZELK_KDEBUG_REMOVE)
                m->enabled.erase(std::remove(m->enabled.begin(), m->enabled.end(), o),
                                 m->enabled.end());
        }
        return 0;
    }
    case ZELK_KDEBUG_DISABLE_ALL:
        // Only the kernel's own modules are cleared; those in device_modules keep their options.
        for (SimModule &m : modules)
            m.enabled.clear();
        return 0;
    case ZELK_KDEBUG_THRESHOLDS:
        for (SimModule &m : modules) {
            // An empty name means every module. A name that matches none changes nothing, and the
            // request still succeeds.
            if (!name.empty() && m.name != name)
                continue;
            // -1 leaves a threshold as it is, so one request can change either of the two alone.
            if (b->type_thr != -1)
                m.type_thr = b->type_thr;
            if (b->freq_thr != -1)
                m.freq_thr = b->freq_thr;
        }
        return 0;
    // Accepted without any effect on the simulated state.
    case ZELK_KDEBUG_DEFAULT_ALL:
    case ZELK_KDEBUG_STRINGS:
        return 0;
    default:
        return -1;
    }
}

int KernelSim::parameter(SimRequest &r, zelk_params_block *b) {
    const std::string name = field(b->name, sizeof b->name);
    const std::string mod = field(b->module, sizeof b->module);
    // The place is part of the key and there is no fallback, so a value set for the kernel is not
    // found when an instance asks for it.
    const ParamKey key{name, mod, b->family, r.place};
    switch (b->op) {
    case ZELK_PARAMS_GET:
    case ZELK_PARAMS_GET_A:
    case ZELK_PARAMS_CHECK_A: {
        auto it = params.find(key);
        if (it == params.end())
            return -1;
        const SimParam &p = it->second;
        memset(&b->value, 0, sizeof b->value);
        if (p.type == ZELK_PARAMS_STRING) {
            // Text is cut to 79 characters, and value_len counts the NUL as well: "abc" reports 4,
            // and a text of 100 characters reports 80.
            memcpy(b->value.str, p.text.data(), std::min<size_t>(p.text.size(), 79));
            b->value_len = static_cast<uint32_t>(std::min<size_t>(p.text.size(), 79)) + 1;
        } else {
            b->value.num.size = p.size;
            b->value.num.value = p.value;
            b->value.num.answer_type = p.type;
            b->value_len = ZELK_PARAMS_NUMBER_LEN;
        }
        return 0;
    }
    case ZELK_PARAMS_SET:
    case ZELK_PARAMS_SET_REPLAY:
    case ZELK_PARAMS_SET_A: {
        // A set needs no earlier parameter: it creates the entry or replaces it whole, type
        // included, so a later get answers with the type of the last set.
        SimParam p;
        p.type = b->value_type;
        if (b->value_type == ZELK_PARAMS_STRING) {
            p.text = field(b->value.str, sizeof b->value.str);
        } else {
            p.size = b->value.num.size;
            p.value = b->value.num.value;
        }
        params[key] = p;
        return 0;
    }
    default:
        return -1;
    }
}

int KernelSim::debug_read(const SimRequest &r, zelk_ioctl_request *req) {
    auto *recs = static_cast<zelk_kdebug_buf_rec *>(req->data);
    const size_t n = req->data_len / sizeof *recs;
    // The first record decides for the whole request: with accel_mode 0 it reads the kernel's own
    // queue, filed under device -1, and otherwise that of its device.
    const int device = n > 0 && recs[0].accel_mode != 0 ? recs[0].device : -1;
    std::vector<std::string> buffers;
    auto it = debug_reads.find({r.place, device});
    // One request takes one queued entry, even when it has fewer records than the entry has
    // buffers; the surplus is dropped. With nothing queued the request succeeds and every buffer
    // reports length 0.
    if (it != debug_reads.end() && !it->second.empty()) {
        buffers = std::move(it->second.front());
        it->second.pop_front();
    }
    for (size_t i = 0; i < n; i++) {
        zelk_kdebug_buf_desc *d = recs[i].desc;
        if (d == nullptr)
            continue;
        // The conditional makes a temporary string in both cases, and binding it to the reference
        // keeps it alive for the whole iteration.
        const std::string &bytes = i < buffers.size() ? buffers[i] : std::string();
        // What exceeds the room is lost, not kept for the next read: 100 bytes into a buffer of 64
        // deliver 64 and set length to 64.
        const size_t copied = std::min<size_t>(bytes.size(), d->length);
        memcpy(d->data, bytes.data(), copied);
        d->length = static_cast<uint32_t>(copied);
    }
    return 0;
}

int KernelSim::handle_data(const SimRequest &r, zelk_handle_data *d) {
    auto it = handle_tables.find(r.instance);
    if (it == handle_tables.end() || d->index >= it->second.size())
        return ENOENT;
    // Saved because the assignment below overwrites the caller's whole block, index included.
    const uint32_t index = d->index;
    *d = it->second[index];
    d->one = 1;
    d->index = index;
    // Drives the caller's walk: in a table of 3, indexes 0 and 1 report more, index 2 does not,
    // and index 3 fails with ENOENT.
    d->more = index + 1 < it->second.size() ? 1 : 0;
    return 0;
}

int KernelSim::htab(const SimRequest &r, zelk_ioctl_request *req) {
    auto *b = static_cast<zelk_htab_ioctl_block *>(req->data);
    auto it = htabs.find(field(b->name, sizeof b->name));
    if (it == htabs.end())
        return ENOENT;
    const SimHtab &t = it->second;
    // The number of entries wanted; 0 asks for the summary alone.
    const uint32_t wanted = b->elem_req[0];
    // The answer is put together in a local block, because the name and elem_req it must repeat
    // are still needed from the caller's block.
    zelk_htab_ioctl_block answer = t.summary;
    memcpy(answer.name, b->name, sizeof answer.name);
    memcpy(answer.elem_req, b->elem_req, sizeof answer.elem_req);
    if (wanted > 0) {
        // There must be room for all the entries asked for, even when the table has fewer. With 10
        // wanted from a table of 3, the buffer has to hold 10, while 3 are copied and nreturned is
        // 3.
        if (req->data_len < sizeof *b + static_cast<uint64_t>(wanted) * sizeof t.entries[0])
            return EINVAL;
        const uint32_t n = std::min<uint32_t>(wanted, static_cast<uint32_t>(t.entries.size()));
        memcpy(reinterpret_cast<uint8_t *>(b) + sizeof *b, t.entries.data(),
               n * sizeof t.entries[0]);
        answer.nreturned = n;
    }
    *b = answer;
    return 0;
}

int KernelSim::stat(const SimRequest &r, zelk_stat_ioctl_cmd *cmd) {
    if (cmd->version != ZELK_STAT_MAP_VERSION || cmd->buffer == nullptr)
        return EINVAL;
    // The lookup creates an empty list for an instance not seen before, so its producer count is 0
    // and not an error.
    const std::vector<zelk_stat_producer_db *> &dbs = stat_producers[r.stat_instance];
    auto *buf = static_cast<uint8_t *>(cmd->buffer);
    const uint32_t length = cmd->length;
    const auto find = [&](const char *name) -> const zelk_stat_producer_db * {
        // The compare is bounded, since the name comes from the caller's buffer and may fill its
        // field without a NUL.
        for (const zelk_stat_producer_db *db : dbs)
            if (strncmp(db->name, name, ZELK_STAT_NAME_SIZE) == 0)
                return db;
        return nullptr;
    };
    switch (cmd->op) {
    case ZELK_STAT_OP_PRODUCER_COUNT: {
        if (length < 4)
            return EINVAL;
        const uint32_t n = static_cast<uint32_t>(dbs.size());
        memcpy(buf, &n, 4);
        return 0;
    }
    case ZELK_STAT_OP_PRODUCER_LIST: {
        // Lists as many whole entries as fit and reports no shortage; the count request tells how
        // much room is needed.
        const size_t n = std::min<size_t>(dbs.size(), length / sizeof(zelk_stat_kernel_producer));
        for (size_t i = 0; i < n; i++) {
            zelk_stat_kernel_producer p{};
            memcpy(p.name, dbs[i]->name, sizeof p.name);
            p.num_categories = dbs[i]->category_count;
            p.timestamp = dbs[i]->timestamp;
            memcpy(buf + i * sizeof p, &p, sizeof p);
        }
        return 0;
    }
    case ZELK_STAT_OP_MAP_SIZES: {
        auto *entries = reinterpret_cast<zelk_stat_map_entry *>(buf);
        const uint32_t n = length / sizeof *entries;
        // Only the first entry has to name the producer. The answers go out in the order of its
        // categories, one entry for each, so fewer entries than categories are refused.
        const zelk_stat_producer_db *db = n > 0 ? find(entries[0].producer) : nullptr;
        if (db == nullptr || n < db->category_count)
            return EINVAL;
        for (uint32_t i = 0; i < db->category_count; i++)
            entries[i].stat_count = db->categories[i].mapping->category.stat_count;
        return 0;
    }
    case ZELK_STAT_OP_MAP: {
        const zelk_stat_producer_db *db = length >= sizeof(zelk_stat_map_entry)
                                              ? find(reinterpret_cast<const char *>(buf))
                                              : nullptr;
        if (db == nullptr)
            return EINVAL;
        size_t at = 0;
        // Each category takes an entry header followed by an area sized for the stat_count the
        // caller wrote there. The step follows that room and not the real count: with room for 5
        // and 3 statistics, the mapping of 3 is copied and the next entry starts after the space
        // for 5.
        for (uint32_t i = 0; i < db->category_count; i++) {
            const zelk_stat_category_mapping *m = db->categories[i].mapping;
            uint32_t room;
            // The checks in this loop keep at within length, so the unsigned subtraction cannot
            // wrap.
            if (length - at < sizeof(zelk_stat_map_entry))
                return EINVAL;
            memcpy(&room, buf + at + offsetof(zelk_stat_map_entry, stat_count), 4);
            const size_t bytes = zelk_stat_mapping_size(m->category.stat_count);
            if (room < m->category.stat_count ||
                length - at - sizeof(zelk_stat_map_entry) < zelk_stat_mapping_size(room))
                return EINVAL;
            memcpy(buf + at + sizeof(zelk_stat_map_entry), m, bytes);
            at += sizeof(zelk_stat_map_entry) + zelk_stat_mapping_size(room);
        }
        return 0;
    }
    case ZELK_STAT_OP_DATA: {
        // Walks entries of a header plus data_length bytes until less than a header is left. The
        // check on data_length keeps at from passing length, which the subtraction relies on.
        for (size_t at = 0; length - at >= sizeof(zelk_stat_data_entry);) {
            zelk_stat_data_entry e;
            memcpy(&e, buf + at, sizeof e);
            if (length - at - sizeof e < e.data_length)
                return EINVAL;
            const zelk_stat_producer_db *db = find(e.producer);
            // Each entry gets its own status, so one bad entry does not fail the request. It stays
            // refused unless producer, timestamp, index and category name all agree, is pending
            // when just the data size differs, and is served once filled.
            uint32_t status = ZELK_STAT_STATUS_REFUSED;
            if (db != nullptr && db->timestamp == e.timestamp && e.index < db->category_count &&
                strncmp(db->categories[e.index].mapping->category.name, e.category,
                        ZELK_STAT_NAME_SIZE) == 0) {
                const zelk_stat_category_db &c = db->categories[e.index];
                status = ZELK_STAT_STATUS_PENDING;
                if (e.data_length == c.mapping->category.data_size) {
                    // Cleared before the callbacks run, so statistics that none of them writes
                    // read as zero instead of the caller's old bytes.
                    memset(buf + at + sizeof e, 0, e.data_length);
                    zelk_stat_category_call_dynamic_data_cbs(&c, buf + at + sizeof e,
                                                             e.data_length);
                    status = ZELK_STAT_STATUS_SERVED;
                }
            }
            // Only the status word is written back, by memcpy because an entry after data of odd
            // length may be unaligned.
            memcpy(buf + at + offsetof(zelk_stat_data_entry, status), &status, 4);
            at += sizeof e + e.data_length;
        }
        return 0;
    }
    default:
        return EINVAL;
    }
}
