// The event environment: registrations and pending raises under one mutex; handlers run
// outside it. A registration that is deleted while its handler runs is freed once the
// handler returns.
#include "platform/plat_event.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Runs handlers for raised triggers and readable descriptors, one turn at a time. A turn takes the
// queued raises and runs them, then snapshots the registered descriptors, polls them and serves
// the ready ones. The mutex covers the lists and the busy and dead flags, but no handler, drop or
// end call, so those may register, delete or raise. Because the lists can change between two
// handlers, a turn finds a registration again by its id.
struct T_trigger {
    std::string name;
    T_trigger_fn handler;
    T_trigger_fn drop;
};

namespace {

constexpr int kMaxBuffer = 64 * 1024 * 1024;
constexpr int kDefaultBuffer = 64 * 1024;

// Owned by the environment's files list; once taken off it while busy, it is held only by the turn
// that serves it, which must free it.
struct Registration {
    int fd;
    T_event_read_fn handler;
    T_event_end_fn end;
    void *opaque;
    int size;
    void *buffer;
    // Given out once, unlike fd numbers, which the system hands out again after a close.
    uint64_t id;
    bool busy = false; // its handler runs now
    bool dead = false; // unregistered while busy: the runner frees it
};

struct Raise {
    T_trigger *trigger;
    void *payload;
    // Only compared, never dereferenced.
    const void *owner;
};

void free_registration(Registration *r) {
    free(r->buffer);
    delete r;
}

} // namespace

struct T_event_env {
    std::mutex lock;
    std::vector<Registration *> files;
    std::deque<Raise> pending;
    uint64_t next_id = 1;
    // T_event_run_once's scratch, kept between turns: one thread pumps an environment, and
    // never from inside one of its handlers.
    std::vector<Raise> turn_raises;
    std::vector<pollfd> turn_fds;
    std::vector<uint64_t> turn_ids;

    // Under the lock: the registration of fd, or files.end().
    std::vector<Registration *>::iterator find_fd(int fd) {
        for (auto it = files.begin(); it != files.end(); ++it)
            if ((*it)->fd == fd)
                return it;
        return files.end();
    }
    Registration *find_id(uint64_t id) {
        for (Registration *r : files)
            if (r->id == id)
                return r;
        return nullptr;
    }
};

T_event_env *g_env = nullptr;

T_event_env *T_event_env_create(void) {
    return new (std::nothrow) T_event_env;
}

void T_event_env_destroy(T_event_env *env) {
    if (env == nullptr)
        return;
    std::deque<Raise> pending;
    {
        // Taken out under the lock but dropped after it: a drop that removes raises locks this
        // non-recursive mutex itself.
        std::lock_guard<std::mutex> guard(env->lock);
        pending.swap(env->pending);
    }
    for (Registration *r : env->files)
        free_registration(r); // none is busy: the owner pumps and destroys on one thread
    env->files.clear();
    // A drop may reach the environment again (to remove raises): it is still there, empty.
    for (const Raise &r : pending)
        if (r.trigger->drop != nullptr)
            r.trigger->drop(r.payload);
    delete env;
}

T_event_env *ztd_env_init(void) {
    static std::mutex once;
    std::lock_guard<std::mutex> guard(once);
    // A failed creation leaves g_env NULL, so the next call tries again.
    if (g_env == nullptr)
        g_env = T_event_env_create();
    return g_env;
}

int T_event_set_file_ex_e(T_event_env *env, int fd, T_event_read_fn handler, T_event_end_fn end,
                          void *opaque, int buffer_size) {
    if (env == nullptr || fd < 0 || handler == nullptr || buffer_size <= 0 ||
        buffer_size > kMaxBuffer)
        return -1;
    auto *r = new (std::nothrow) Registration{fd, handler, end, opaque, buffer_size, nullptr, 0};
    if (r == nullptr)
        return -1;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 becomes (100 + 15) & ~15
    // = 112. Reads still ask for at most 100.
    r->buffer = aligned_alloc(16, (static_cast<size_t>(buffer_size) + 15) & ~size_t(15));
    if (r->buffer == nullptr) {
        delete r;
        return -1;
    }
    // The duplicate check and the insertion share one lock, so two threads cannot both register
    // the same fd.
    std::lock_guard<std::mutex> guard(env->lock);
    if (env->find_fd(fd) != env->files.end()) {
        free_registration(r);
        return -1;
    }
    r->id = env->next_id++;
    env->files.push_back(r);
    return 0;
}

int T_event_set_file_e(T_event_env *env, int fd, T_event_read_fn handler, void *opaque) {
    return T_event_set_file_ex_e(env, fd, handler, nullptr, opaque, kDefaultBuffer);
}

void *T_event_del_socket_e(T_event_env *env, int fd) {
    if (env == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(env->lock);
    auto it = env->find_fd(fd);
    if (it == env->files.end())
        return nullptr;
    Registration *r = *it;
    env->files.erase(it);
    void *opaque = r->opaque;
    // While busy, serve may be using r and its buffer outside the lock, so r is only marked here.
    // The opaque is copied beforehand because r may already be freed at the return.
    if (r->busy)
        r->dead = true;
    else
        free_registration(r);
    return opaque;
}

namespace {

// Reads r once and runs its handler, or ends it. The number of handlers run.
int serve(T_event_env *env, Registration *r) {
    ssize_t n;
    do {
        n = read(r->fd, r->buffer, static_cast<size_t>(r->size));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        r->handler(r->opaque, r->buffer, static_cast<int>(n));
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    bool ended = false;
    {
        std::lock_guard<std::mutex> guard(env->lock);
        // If r was deleted during the read, its end handler must not run. Otherwise r leaves the
        // list here, before end is called, so that end may register the same fd anew.
        if (!r->dead) {
            auto it = env->find_fd(r->fd);
            if (it != env->files.end() && *it == r)
                env->files.erase(it);
            r->dead = true;
            ended = true;
        }
    }
    if (ended && r->end != nullptr) {
        r->end(r->opaque);
        return 1;
    }
    return 0;
}

} // namespace

int T_event_run_once(T_event_env *env, int timeout_ms) {
    if (env == nullptr)
        return -1;
    std::vector<Raise> &raises = env->turn_raises;
    std::vector<pollfd> &fds = env->turn_fds;
    std::vector<uint64_t> &ids = env->turn_ids;
    raises.clear();
    fds.clear();
    ids.clear();
    {
        std::lock_guard<std::mutex> guard(env->lock);
        // Emptying the queue first makes a raise from a handler wait for the next turn instead of
        // prolonging this one. T_trigger_remove_pending no longer finds the raises taken here.
        raises.assign(env->pending.begin(), env->pending.end());
        env->pending.clear();
    }
    int ran = 0;
    for (const Raise &r : raises) {
        r.trigger->handler(r.payload);
        ran++;
    }
    {
        std::lock_guard<std::mutex> guard(env->lock);
        for (const Registration *r : env->files) {
            fds.push_back({r->fd, POLLIN, 0});
            ids.push_back(r->id);
        }
    }
    const int rc = poll(fds.data(), fds.size(), ran > 0 ? 0 : timeout_ms);
    if (rc < 0)
        return errno == EINTR ? ran : -1;
    for (size_t i = 0; i < fds.size() && rc > 0; i++) {
        // Hang-ups and errors count too, as poll reports them unasked; the read in serve then
        // tells data from an end.
        if (fds[i].revents == 0)
            continue;
        Registration *r;
        {
            std::lock_guard<std::mutex> guard(env->lock);
            // Say a handler deletes fd 7 with id 2 and registers fd 7 again as id 3: looking up id
            // 2 finds nothing, so the old poll result is not applied to the new registration.
            r = env->find_id(ids[i]);
            if (r == nullptr)
                continue; // unregistered by an earlier handler of this turn
            // Set in the same locked step as the lookup, so no deletion can free r in between.
            r->busy = true;
        }
        ran += serve(env, r);
        bool gone;
        {
            std::lock_guard<std::mutex> guard(env->lock);
            r->busy = false;
            gone = r->dead;
        }
        if (gone)
            free_registration(r);
    }
    return ran;
}

int T_event_num_files(T_event_env *env) {
    if (env == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(env->lock);
    return static_cast<int>(env->files.size());
}

int T_event_num_pending(T_event_env *env) {
    if (env == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(env->lock);
    return static_cast<int>(env->pending.size());
}

T_trigger *T_trigger_create(const char *name, T_trigger_fn handler, T_trigger_fn drop) {
    if (handler == nullptr)
        return nullptr;
    return new (std::nothrow) T_trigger{name != nullptr ? name : "", handler, drop};
}

void T_trigger_destroy(T_trigger *trigger) {
    delete trigger;
}

// On -1 the payload was neither queued nor dropped and stays with the caller. A raise does not
// wake a poll that is already waiting; it runs in a later turn.
int T_trigger_raise(T_trigger *trigger, T_event_env *env, void *payload, const void *owner) {
    if (trigger == nullptr || env == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(env->lock);
    try {
        env->pending.push_back({trigger, payload, owner});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int T_trigger_remove_pending(T_trigger *trigger, T_event_env *env, const void *owner) {
    if (trigger == nullptr || env == nullptr)
        return 0;
    std::vector<void *> removed;
    {
        std::lock_guard<std::mutex> guard(env->lock);
        for (auto it = env->pending.begin(); it != env->pending.end();) {
            if (it->trigger == trigger && it->owner == owner) {
                removed.push_back(it->payload);
                it = env->pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs after the lock is released, so that a drop may raise or remove again.
    if (trigger->drop != nullptr)
        for (void *p : removed)
            trigger->drop(p);
    return static_cast<int>(removed.size());
}
