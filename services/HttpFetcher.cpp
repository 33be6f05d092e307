#include "services/HttpFetcher.h"

#include "runtime/Files.h"
#include "runtime/Logger.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// libcurl's global set-up is not thread-safe; do it once for the process.
void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The verbose trace goes to the log file when the user keeps one, else nowhere.
FILE* TraceFile()
{
    static std::once_flag once;
    static FILE* file = nullptr;
    std::call_once(once, [] {
        // Opened as the logger opens it, so neither side overwrites the
        // lines the other wrote in between.
        const int fd = OpenExistingLogFile();
        if (fd < 0) return;
        FILE* f = ::fdopen(fd, "a");
        if (!f) {
            ::close(fd);
            return;
        }
        std::setvbuf(f, nullptr, _IOLBF, 0);
        file = f;
    });
    return file;
}

bool IsHttps(const std::string& url)
{
    return url.size() >= 8 && g_ascii_strncasecmp(url.c_str(), "https://", 8) == 0;
}

int DropTrace(CURL*, curl_infotype, char*, size_t, void*)
{
    return 0;
}

}  // namespace

HttpFetcher::HttpFetcher() : userAgent("curl")
{
    InitCurlOnce();
}

// The global state stays for the life of the process (see InitCurlOnce).
HttpFetcher::~HttpFetcher() = default;

void HttpFetcher::SetTimeoutsForTesting(Timeouts text, Timeouts file)
{
    textTimeouts = text;
    fileTimeouts = file;
}

namespace {

// The body of a redirect is not the answer: it is let go as it comes.
bool IsRedirectBody(const HttpFetcher::Body& body)
{
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(body.request), CURLINFO_RESPONSE_CODE, &status);
    return status >= 300 && status < 400;
}

}  // namespace

size_t HttpFetcher::WriteToString(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<Body*>(user);
    if (IsRedirectBody(*body)) return size * count;
    if (body->limit && body->text.size() + size * count > body->limit) return 0;
    body->text.append(data, size * count);
    return size * count;
}

size_t HttpFetcher::WriteToBuffer(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<Body*>(user);
    if (IsRedirectBody(*body)) return size * count;
    const size_t length = size * count;
    if (body->limit && body->written + length > body->limit) return 0;
    if (!WriteAll(body->fd, data, length)) return 0;
    body->written += length;
    return length;
}

size_t HttpFetcher::MaxBodySize(bool toFile) const
{
    if (maxBodySize) return maxBodySize;
    return toFile ? kMaxFileBodySize : kMaxTextBodySize;
}

bool HttpFetcher::Perform(const std::wstring& url, bool toFile, Body& received, long& status)
{
    const std::string firstUrl = StringToAnsi(url);
    status = 0;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    const Timeouts& timeouts = toFile ? fileTimeouts : textTimeouts;
    received.request = curl;
    received.limit = MaxBodySize(toFile);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    if (FILE* trace = TraceFile()) curl_easy_setopt(curl, CURLOPT_STDERR, trace);
    else curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, DropTrace);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     toFile ? &HttpFetcher::WriteToBuffer : &HttpFetcher::WriteToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    // An announced length over the cap is refused before any body comes;
    // the write callbacks hold the cap for answers that announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(received.limit));
    // Addresses come from services and pages: web addresses only, a few
    // redirects at most, and never from https down to plain http. Redirects
    // are followed here, one by one, so each address is checked before it is
    // asked.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Worker threads must not get SIGPIPE or signal-based resolver time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const bool httpsOnly = IsHttps(firstUrl);
    std::string current = firstUrl;
    bool ok = false;
    // The total limit is the whole fetch's: each hop gets what is left of
    // it, so a chain of slow redirects ends when one slow answer would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeouts.total);
    for (long redirects = 0;; ++redirects) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeouts.connect * 1000, left));
        curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
        const CURLcode result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (result != CURLE_OK) break;
        char* location = nullptr;
        if (status < 300 || status >= 400 || curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr) {
            ok = true;
            break;
        }
        const std::string next = location;
        const bool web = httpsOnly ? IsHttps(next) : IsHttps(next) || g_ascii_strncasecmp(next.c_str(), "http://", 7) == 0;
        if (redirects >= kMaxRedirects || !web || (redirectCheck && !redirectCheck(Utf8ToString(next)))) break;
        current = next;
    }
    curl_easy_cleanup(curl);
    received.request = nullptr;
    return ok;
}

bool HttpFetcher::DownloadToUtf8(const std::wstring& url, std::string& body)
{
    Body received;
    long status = 0;
    if (!Perform(url, false, received, status) || status != 200) return false;
    body.swap(received.text);
    return true;
}

bool HttpFetcher::DownloadToString(const std::wstring& url, std::wstring& text)
{
    std::string body;
    if (!DownloadToUtf8(url, body)) return false;
    text = Utf8ToString(body);
    return true;
}

bool HttpFetcher::DownloadToFile(const std::wstring& url, const std::wstring& path)
{
    const std::string native = ToNativePath(path);
    Body received;
    received.fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (received.fd < 0) return false;
    long status = 0;
    const bool fetched = Perform(url, true, received, status) && received.written > 0 && status == 200;
    const bool closed = ::close(received.fd) == 0;
    if (fetched && closed) return true;
    ::unlink(native.c_str());
    return false;
}
