#include "runtime/Paths.h"

#include "runtime/Files.h"
#include "runtime/Text.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_overrideLock;
std::wstring g_programFolderOverride;

}  // namespace

void OverrideProgramFolder(const std::wstring& folder)
{
    std::lock_guard<std::mutex> guard(g_overrideLock);
    g_programFolderOverride = folder;
}

std::wstring GetProgramPath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::wstring();
    std::string path(buffer, static_cast<size_t>(n));
    // Once an update has replaced the file the process runs from, the kernel
    // names it "<path> (deleted)": the program's path is still <path>, where
    // the new file is. A file truly named so is the running one itself.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        struct stat running{}, named{};
        const bool same = ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
                          running.st_dev == named.st_dev && running.st_ino == named.st_ino;
        if (!same) path.resize(path.size() - kDeleted.size());
    }
    return FromNativePath(path);
}

std::wstring GetProgramFolder()
{
    {
        std::lock_guard<std::mutex> guard(g_overrideLock);
        if (!g_programFolderOverride.empty()) return g_programFolderOverride;
    }
    std::wstring path = GetProgramPath();
    size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos) return std::wstring();
    if (slash == 0) return L"/";
    return path.substr(0, slash);
}

std::wstring GetDefaultDownloadFolderPath()
{
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!folder || !*folder) folder = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // Without configured user folders, ~/Downloads rather than the root folder.
    std::wstring base = (folder && *folder) ? FromNativePath(folder)
                                            : FromNativePath(g_get_home_dir()) + L"/Downloads";
    return base + L"/Orvo Telm";
}

std::wstring GetTempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp && *tmp) ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return FromNativePath(folder);
}

std::string GetPrivateRuntimeFolder(std::string& why)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    // A shared temporary folder: the name is the user's, but anyone may have
    // taken it first, so what is there is checked before it is used.
    const std::string folder = ToNativePath(GetTempFolder()) + "/orvotelm-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the folder " + folder + ": " + std::strerror(errno);
        return std::string();
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        why = "cannot open the folder " + folder + " (a link is never used): " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::string();
    }
    bool usable = info.st_uid == ::getuid();
    // A folder of the user's own that others may enter is closed first.
    if (usable && (info.st_mode & 077) != 0) usable = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!usable) {
        why = "the folder " + folder + " belongs to someone else or is open to others";
        return std::string();
    }
    return folder;
}

// The version lives in the ELF section ".orvo_version" as a NUL-terminated
// text such as " 1, 3, 0, 3"; it is read from the file, not from memory, so
// any executable can be asked about.
std::wstring GetFileVersionString(const std::wstring& path)
{
    std::vector<char> file;
    std::error_code error;
    int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::wstring();
    auto readAt = [fd](uint64_t offset, void* out, size_t size) {
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, static_cast<char*>(out) + got, size - got, static_cast<off_t>(offset + got));
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    std::wstring result;
    Elf64_Ehdr header{};
    if (readAt(0, &header, sizeof(header)) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
        header.e_shstrndx < header.e_shnum && header.e_shnum < 4096) {
        std::vector<Elf64_Shdr> sections(header.e_shnum);
        Elf64_Shdr names{};
        if (readAt(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
            names = sections[header.e_shstrndx];
            const char wanted[] = ".orvo_version";
            for (const Elf64_Shdr& section : sections) {
                char name[sizeof(wanted)] = {};
                if (section.sh_name + sizeof(wanted) > names.sh_size) continue;
                if (!readAt(names.sh_offset + section.sh_name, name, sizeof(wanted))) continue;
                if (std::memcmp(name, wanted, sizeof(wanted)) != 0) continue;
                if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || section.sh_size > 1024) break;
                std::string value(section.sh_size, '\0');
                if (!readAt(section.sh_offset, value.data(), value.size())) break;
                value.resize(std::strlen(value.c_str()));
                for (char c : value) {
                    if (c == ' ') continue;
                    result.push_back(c == ',' ? L'.' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
                }
                break;
            }
        }
    }
    ::close(fd);
    return result;
}
