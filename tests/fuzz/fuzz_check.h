/*
 * Turns a false condition into an abort of the process, which libFuzzer reports as a crash along
 * with the input that led to it.
 */
#pragma once

// What every fuzz target shares: a failed expectation is a finding.

#include <cstdio>
#include <cstdlib>

// The do-while makes the macro a single statement, so it can stand in an unbraced if that has an
// else.
#define FUZZ_EXPECT(condition)                                                                             \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #condition);       \
            std::abort();                                                                                  \
        }                                                                                                  \
    } while (false)
