/*
 * Backs TemporaryFile with an anonymous in-memory file held only by fd; its path reaches it
 * through /proc/self/fd, so opening that path works only while fd is open.
 */
#include "media/TempFile.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"

#include <sys/mman.h>
#include <unistd.h>

TemporaryFile::~TemporaryFile()
{
    Remove();
}

bool TemporaryFile::Create()
{
    // A second Create drops the earlier file first.
    Remove();
    fd = ::memfd_create("orvotelm-picture", MFD_CLOEXEC);
    if (fd < 0) return false;
    path = FromNativePath("/proc/self/fd/" + std::to_string(fd));
    return true;
}

bool TemporaryFile::Write(const void* data, size_t size)
{
    return fd >= 0 && WriteAll(fd, static_cast<const char*>(data), size);
}

void TemporaryFile::Remove()
{
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    path.clear();
}

std::string TemporaryFile::NativePath() const
{
    return ToNativePath(path);
}
