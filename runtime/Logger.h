// Appends one line per call to "OrvoTelm.log" beside the executable, but only
// when that file already exists: the user switches logging on by creating it.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

// Opens "OrvoTelm.log" for appending when the file exists (never creating
// it), close-on-exec; -1 when there is none. Every write lands at the end of
// the file as it is then, so writers sharing the file never overwrite each
// other's lines.
int OpenExistingLogFile();

enum LogLevel : int32_t {
    LogInfo = 0,
    LogWarning = 1,
    LogError = 2,
};

class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens the existing log file once; never creates it.
    void Open();
    void Close();
    bool IsOpen() const;
    void Write(const std::wstring& message, int32_t level, const std::wstring& sourceFile, int32_t line);

    static std::wstring FormatLine(const std::wstring& message, int32_t level, const std::wstring& sourceFile,
                                   int32_t line, std::time_t now);
    // "%H:%M:%S " in local time, or empty.
    static std::wstring FormatTime(int64_t time);

private:
    int fd = -1;
    mutable std::mutex lock;
};
