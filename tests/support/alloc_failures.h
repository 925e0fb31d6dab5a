// Fail-injection sweep. First each call site in turn: mode 2 set once, so every run fails
// the first site that has not failed yet, until a run sees no injected failure. Then the
// later calls of sites called repeatedly in one run: mode 2 with threshold 1, 2, ... (the
// table cleared before each run, so each site fails on its (N+1)-th call of the run) until
// a run sees no injected failure. After every run it checks that the matcher byte counter
// and the zt tally are back where they started. op must undo whatever it made when it
// succeeds, and must tolerate every failure (assert inside op that a failure is clean).
// Returns the number of runs.
#pragma once

#include <functional>

int with_alloc_failures(const std::function<void()> &op, int max_rounds = 2000);

// Turns injection off on scope exit, whatever a test did.
struct FailmemOff {
    ~FailmemOff();
};
