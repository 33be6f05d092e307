// One HTTP GET per call over libcurl: the body as text, or written to a file.
#pragma once

#include <string>
#include <vector>

class HttpFetcher {
public:
    HttpFetcher();
    ~HttpFetcher();
    HttpFetcher(const HttpFetcher&) = delete;
    HttpFetcher& operator=(const HttpFetcher&) = delete;

    // True on a completed transfer with status 200 (after redirects); the
    // body, decoded from UTF-8, replaces `text`. On failure `text` is untouched.
    bool DownloadToString(const std::wstring& url, std::wstring& text);
    // True when a non-empty 200 body was written whole to `path`. The body is
    // held in memory and written only after the transfer succeeded.
    bool DownloadToFile(const std::wstring& url, const std::wstring& path);

    // Time-outs in seconds (connect, whole transfer).
    struct Timeouts {
        long connect;
        long total;
    };
    static constexpr Timeouts kTextTimeouts{10, 20};
    static constexpr Timeouts kFileTimeouts{100, 100};
    // Tests shorten the time-outs of one fetcher; the program never does.
    void SetTimeoutsForTesting(Timeouts text, Timeouts file);
    // A body larger than this ends the transfer as a failure (0: no limit), so
    // an address that streams without end cannot fill the memory.
    void SetMaxBodySize(size_t bytes) { maxBodySize = bytes; }

    // libcurl's write callbacks; `user` is the request's Body.
    static size_t WriteToString(char* data, size_t size, size_t count, void* user);
    static size_t WriteToBuffer(char* data, size_t size, size_t count, void* user);

    struct Body {
        std::string text;
        std::vector<char> bytes;
        size_t limit = 0;
    };

private:
    bool Perform(const std::wstring& url, bool toFile, std::string& body, long& status);

    std::string userAgent;
    Timeouts textTimeouts = kTextTimeouts;
    Timeouts fileTimeouts = kFileTimeouts;
    size_t maxBodySize = 0;
};
