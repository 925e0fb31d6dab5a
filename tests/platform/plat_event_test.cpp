// The event environment: raises run in order on the next turn, removed raises are dropped,
// a descriptor's end runs once, and a handler may unregister its own descriptor.
#include "platform/plat_event.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/plat_config.h"
#include "platform/plat_process.h"

namespace {

// Drives an event environment by hand, one turn for each T_event_run_once call, and checks what
// the callbacks recorded. Trigger payloads are strings that run and drop write to g_log, which
// outlives a test and so is cleared before use. Descriptor callbacks record into the Reader passed
// as their opaque pointer. The last test needs no environment and checks registry values and
// process lookups.
std::vector<std::string> g_log;

// The payload is a pointer to the test's own string, which must stay alive until the raise has run
// or been dropped.
void run(void *payload) {
    g_log.push_back("run " + *static_cast<std::string *>(payload));
}
void drop(void *payload) {
    g_log.push_back("drop " + *static_cast<std::string *>(payload));
}

TEST(PlatEvent, RaisesRunInOrderOnTheNextTurnAndRemovedOnesAreDropped) {
    g_log.clear();
    T_event_env *env = T_event_env_create();
    T_trigger *t = T_trigger_create("t", run, drop);
    std::string a = "a", b = "b", c = "c";
    int owner1 = 0, owner2 = 0;
    ASSERT_EQ(T_trigger_raise(t, env, &a, &owner1), 0);
    ASSERT_EQ(T_trigger_raise(t, env, &b, &owner2), 0);
    ASSERT_EQ(T_trigger_raise(t, env, &c, &owner1), 0);
    // Pending raises are picked by owner pointer: only b carries owner2, so one goes and a and c
    // stay. Its drop is logged ahead of both runs.
    EXPECT_EQ(T_trigger_remove_pending(t, env, &owner2), 1);
    EXPECT_EQ(T_event_num_pending(env), 2);
    EXPECT_EQ(T_event_run_once(env, 0), 2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"drop b", "run a", "run c"}));
    ASSERT_EQ(T_trigger_raise(t, env, &b, &owner2), 0);
    T_event_env_destroy(env); // pending raises are dropped
    EXPECT_EQ(g_log.back(), "drop b");
    T_trigger_destroy(t);
}

// Passed as the opaque pointer of a descriptor; ends is a count rather than a flag, so a second
// end callback would show.
struct Reader {
    Reader(T_event_env *e, int f) : env(e), fd(f) {}
    T_event_env *env;
    int fd;
    std::vector<std::string> reads;
    int ends = 0;
    bool unregister_on_read = false;
};

void on_read(void *opaque, void *buffer, int length) {
    auto *r = static_cast<Reader *>(opaque);
    // The bytes are copied with their length, so the buffer needs no terminator and may be reused
    // after the callback.
    r->reads.emplace_back(static_cast<const char *>(buffer), length);
    if (r->unregister_on_read) {
        // Unregistering hands back the opaque pointer given at registration; a descriptor that is
        // not registered gives null.
        EXPECT_EQ(T_event_del_socket_e(r->env, r->fd), r);
    }
}
void on_end(void *opaque) {
    static_cast<Reader *>(opaque)->ends++;
}

TEST(PlatEvent, DescriptorsReadUpToTheirSizeAndEndOnce) {
    T_event_env *env = T_event_env_create();
    int fds[2];
    // This socket type keeps message boundaries: a 4-byte read of "abcdef" gives "abcd" and
    // discards "ef". With a stream socket the next turn would deliver "ef" instead of the end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    Reader r{env, fds[0]};
    ASSERT_EQ(T_event_set_file_ex_e(env, fds[0], on_read, on_end, &r, 4), 0);
    EXPECT_EQ(T_event_set_file_ex_e(env, fds[0], on_read, on_end, &r, 4), -1); // registered
    EXPECT_EQ(T_event_set_file_ex_e(env, fds[1], on_read, on_end, &r, 0), -1);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    EXPECT_EQ(r.reads, std::vector<std::string>{"abcd"});
    close(fds[1]);
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    // The end also unregisters the descriptor. If it stayed, the closed peer would keep it
    // readable and on_end would run again.
    EXPECT_EQ(T_event_run_once(env, 0), 0);
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(T_event_num_files(env), 0);
    close(fds[0]);

    // A handler that unregisters its own descriptor.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    Reader s{env, fds[0]};
    s.unregister_on_read = true;
    ASSERT_EQ(T_event_set_file_e(env, fds[0], on_read, &s), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    EXPECT_EQ(T_event_num_files(env), 0);
    EXPECT_EQ(T_event_del_socket_e(env, fds[0]), nullptr);
    close(fds[0]);
    close(fds[1]);
    T_event_env_destroy(env);
}

TEST(PlatEvent, RegistryAndProcessLookups) {
    EXPECT_EQ(plat_registry_enabled("Vantorel"), 1);
    EXPECT_EQ(plat_registry_enabled("VantorelIPv6"), 0);
    // Set values win over the defaults in both directions: one name goes from off to on, the other
    // from on to off.
    plat_config_test_set("registry", "VantorelIPv6", "1");
    plat_config_test_set("registry", "Vantorel", "0");
    EXPECT_EQ(plat_registry_enabled("VantorelIPv6"), 1);
    EXPECT_EQ(plat_registry_enabled("Vantorel"), 0);
    plat_config_test_clear();
    EXPECT_EQ(VqProcessExist(getpid(), 0), 1);
    EXPECT_EQ(VqProcessExist(1, 0), 1); // not ours to signal, but there
    EXPECT_EQ(VqProcessExist(0, 0), 0);
    // This is above the largest process id Linux hands out, so no process can hold it.
    EXPECT_EQ(VqProcessExist(0x3fffffff, 0), 0);
}

} // namespace
