// Runs a piece of a test in a child process under an address-space limit, so
// that a regression which would allocate gigabytes fails in the child instead
// of making the machine swap, and reports the child's peak resident memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sys/types.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Whether a child's peak tells what the code needs: under AddressSanitizer
// freed memory is held in quarantine and every block has red zones.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

struct ChildOutcome {
    bool exited = false;  // ended through _exit rather than a signal
    int status = -1;      // the body's result when it exited
    long peakKb = 0;      // peak resident memory of the child
};

// `body` runs in a forked child whose address space is held to
// `addressSpaceBytes`; its result becomes the child's exit status. The
// sanitizer builds reserve terabytes of shadow memory, so there the limit is
// left off and only the peak tells.
inline ChildOutcome RunInBoundedChild(uint64_t addressSpaceBytes, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit limit{addressSpaceBytes, addressSpaceBytes};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
#else
        (void)addressSpaceBytes;
#endif
        ::_exit(body() & 0xFF);
    }
    ChildOutcome outcome;
    if (child < 0) return outcome;
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) < 0) return outcome;
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.peakKb = usage.ru_maxrss;
    return outcome;
}
