// Fail-injection sweep: runs op again and again under mode 2 with threshold 0, 1, 2, ...
// (each call site fails once, on its (N+1)-th call) until a run sees no injected failure.
// After every run it checks that the matcher byte counter and the zt tally are back where
// they started. op must undo whatever it made when it succeeds, and must tolerate every
// failure (assert inside op that a failure is clean). Returns the number of runs.
#pragma once

#include <functional>

int with_alloc_failures(const std::function<void()> &op, int max_rounds = 2000);

// Turns injection off on scope exit, whatever a test did.
struct FailmemOff {
    ~FailmemOff();
};
