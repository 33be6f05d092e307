#include "media/TempFile.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

TemporaryFile::~TemporaryFile()
{
    Remove();
}

bool TemporaryFile::Create()
{
    Remove();
    std::string pattern = ToNativePath(GetTempFolder()) + "/XXXXXX.tmp";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return false;
    ::close(fd);
    path = FromNativePath(name.data());
    return true;
}

void TemporaryFile::Remove()
{
    if (path.empty()) return;
    RemoveFile(path);
    path.clear();
}

std::string TemporaryFile::NativePath() const
{
    return ToNativePath(path);
}
