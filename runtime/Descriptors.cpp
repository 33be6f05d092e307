/*
 * Marks descriptors 3 and up close-on-exec, with one close_range call or, when that fails, by
 * walking /proc/self/fd.
 */
#include "runtime/Descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

void MarkDescriptorsCloseOnExec()
{
    // 0 to 2 stay inheritable; ~0U as the upper bound covers every higher descriptor.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one by one.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // atoi gives 0 for "." and "..", which fd < 3 skips; own is the directory listing's
        // descriptor, closed right after.
        if (fd < 3 || fd == own) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        // A descriptor closed meanwhile makes F_GETFD fail and is skipped.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}
