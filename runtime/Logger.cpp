/*
 * Appends timestamped, level-tagged lines to the log file beside the program, and only to one that
 * already exists. A Logger holds one descriptor, and its mutex guards that descriptor in every
 * member. Open takes the descriptor once, Write formats and appends one line per call, and Close,
 * which the destructor also runs, gives it back.
 */
#include "runtime/Logger.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <unistd.h>

int OpenExistingLogFile()
{
    const std::wstring path = GetProgramFolder() + L"/OrvoTelm.log";
    // Without O_CREAT a missing file gives -1, so logging stays off until someone creates the
    // file.
    return ::open(ToNativePath(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

Logger::~Logger()
{
    Close();
}

void Logger::Open()
{
    std::lock_guard<std::mutex> guard(lock);
    // A second Open keeps the descriptor it already holds.
    if (fd >= 0) return;
    fd = OpenExistingLogFile();
}

void Logger::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool Logger::IsOpen() const
{
    std::lock_guard<std::mutex> guard(lock);
    return fd >= 0;
}

std::wstring Logger::FormatTime(int64_t time)
{
    std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    // When the time cannot be converted, the line is still written, just without a time.
    if (!::localtime_r(&t, &local)) return std::wstring();
    wchar_t buffer[128];
    size_t n = std::wcsftime(buffer, 128, L"%H:%M:%S ", &local);
    return n ? std::wstring(buffer, n) : std::wstring();
}

std::wstring Logger::FormatLine(const std::wstring& message, int32_t level, const std::wstring& sourceFile,
                                int32_t line, std::time_t now)
{
    // Any level other than LogInfo or LogWarning, 7 for example, is tagged as an error.
    std::wstring text = level == LogInfo ? L"[INF]: " : level == LogWarning ? L"[WAR]: " : L"[ERR]: ";
    text += FormatTime(now);
    text += sourceFile;
    text += L" Line ";
    text += std::to_wstring(line);
    text += L' ';
    text += message;
    return text;
}

void Logger::Write(const std::wstring& message, int32_t level, const std::wstring& sourceFile, int32_t line)
{
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) return;
    try {
        std::string bytes = StringToUtf8(FormatLine(message, level, sourceFile, line, std::time(nullptr)));
        bytes.push_back('\n');
        // One write call per line keeps lines whole; O_APPEND places it at the end.
        ssize_t n;
        do {
            n = ::write(fd, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
    } catch (...) {
    }
}
