/* Preloaded into a process (LD_PRELOAD) to stand in for a slow disk: once
 * switched on with orvo_slow_sync_set, or from the start by the environment
 * variable ORVO_SLOW_SYNC_MS (for a program a test starts), every fsync,
 * fdatasync, syncfs and sync takes that many milliseconds longer, as on a
 * USB stick or a network folder. Until then the calls pass straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static atomic_int delayMs;

void orvo_slow_sync_set(int ms)
{
    atomic_store(&delayMs, ms);
}

__attribute__((constructor)) static void DelayFromEnvironment(void)
{
    const char* ms = getenv("ORVO_SLOW_SYNC_MS");
    if (ms) atomic_store(&delayMs, atoi(ms));
}

static void Delay(void)
{
    const int ms = atomic_load(&delayMs);
    if (ms <= 0) return;
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

#define PASS_ON(name, ...)                                  \
    static int (*next)(__VA_ARGS__);                        \
    if (!next) next = (int (*)(__VA_ARGS__))dlsym(RTLD_NEXT, name); \
    Delay();

int fsync(int fd)
{
    PASS_ON("fsync", int)
    return next(fd);
}

int fdatasync(int fd)
{
    PASS_ON("fdatasync", int)
    return next(fd);
}

int syncfs(int fd)
{
    PASS_ON("syncfs", int)
    return next(fd);
}

void sync(void)
{
    static void (*nextSync)(void);
    if (!nextSync) nextSync = (void (*)(void))dlsym(RTLD_NEXT, "sync");
    Delay();
    nextSync();
}
