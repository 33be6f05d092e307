#include "runtime/FailureLog.h"

#include "runtime/Logger.h"
#include "runtime/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

namespace {

// Items remembered per kind; past this a kind's failures still count as
// one, only the recoveries of the items beyond it are not told apart.
constexpr size_t kMostItemsPerKind = 4096;

std::mutex g_lock;
// The items of each kind whose last try failed.
std::map<std::string, std::set<std::string>>* g_failing = new std::map<std::string, std::set<std::string>>;

void WriteLine(const std::string& message)
{
    std::fprintf(stderr, "orvotelm: %s\n", message.c_str());
    const int fd = OpenExistingLogFile();
    if (fd < 0) return;
    std::string line;
    try {
        line = StringToUtf8(Logger::FormatLine(Utf8ToString(message), LogError, L"FailureLog", __LINE__,
                                               std::time(nullptr)));
    } catch (...) {
        ::close(fd);
        return;
    }
    line.push_back('\n');
    // One write: O_APPEND keeps it whole beside other writers' lines.
    ssize_t ignored;
    do {
        ignored = ::write(fd, line.data(), line.size());
    } while (ignored < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace

void ReportFailure(const std::string& kind, const std::string& item, const std::string& message)
{
    const int saved = errno;
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        std::set<std::string>& items = (*g_failing)[kind];
        first = items.empty();
        if (items.size() < kMostItemsPerKind) items.insert(item);
    }
    if (first) WriteLine(message);
    errno = saved;
}

void ReportRecovery(const std::string& kind, const std::string& item)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = g_failing->find(kind);
    if (found == g_failing->end()) return;
    found->second.erase(item);
    if (found->second.empty()) g_failing->erase(found);
}

bool ReportWrite(const std::string& kind, const std::string& path, bool written)
{
    const int saved = errno;
    if (written) ReportRecovery(kind, path);
    else ReportFailure(kind, path, "cannot write the " + kind + " " + path + ": " + std::strerror(saved));
    errno = saved;
    return written;
}
