// Lock words: made and destroyed through the platform's mutexes, cleared when destroyed.
#include <pthread.h>

#include <gtest/gtest.h>

#include "vqlock.h"

namespace {

TEST(Vqlock, EveryKindMakesAUsableMutexAndTermClearsTheWord) {
    struct Kind {
        const char *name;
        int (*init)(vqlock *, const char *, int);
        void (*term)(vqlock *);
    };
    const Kind kinds[] = {
        {"lock", vqlock_lock_init, vqlock_lock_term},
        {"rwlock", vqlock_rwlock_init, vqlock_rwlock_term},
        {"minimal", vqlock_minimal_lock_init, vqlock_minimal_lock_term},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        vqlock lock{};
        ASSERT_EQ(k.init(&lock, "zelk_pm_list_lock", 7), 0);
        ASSERT_NE(lock.mutex, nullptr);
        // The word holds a pthread mutex a host can lock itself.
        auto *m = static_cast<pthread_mutex_t *>(lock.mutex);
        EXPECT_EQ(pthread_mutex_lock(m), 0);
        EXPECT_EQ(pthread_mutex_trylock(m), EBUSY) << "exclusive, not recursive";
        EXPECT_EQ(pthread_mutex_unlock(m), 0);
        k.term(&lock);
        EXPECT_EQ(lock.mutex, nullptr);
        k.term(&lock); // nothing left to destroy
        EXPECT_EQ(lock.mutex, nullptr);
    }
}

TEST(Vqlock, TermLeavesAWordWithoutMutexAlone) {
    vqlock never_made{};
    vqlock_lock_term(&never_made);
    vqlock_rwlock_term(&never_made);
    vqlock_minimal_lock_term(&never_made);
    EXPECT_EQ(never_made.mutex, nullptr);
    vqlock_lock_term(nullptr);
    EXPECT_EQ(vqlock_lock_init(nullptr, "x", 0), -1);
}

} // namespace
