// One HTTP GET per call over libcurl: the body as text, or written to a file.
// Everything a service or an address sends is untrusted: every answer is
// bounded in time (the time-outs below) and in size (the body caps below).
#pragma once

#include <functional>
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
    // The same, with the body as the UTF-8 bytes that came, so a caller that
    // parses them holds no second, widened copy.
    bool DownloadToUtf8(const std::wstring& url, std::string& body);
    // True when a non-empty 200 body was written whole to `path`. The body is
    // written as it arrives (never held in memory); on failure the file is
    // removed again. `path` is opened before anything is asked: a file there
    // is emptied and reused (keeping its mode), else one is made for the user
    // alone; a link there is never followed.
    bool DownloadToFile(const std::wstring& url, const std::wstring& path);

    // Asked for every address a redirect leads to, before it is requested; a
    // refusal fails the request. Without one every web address is followed
    // (within the rules below).
    using RedirectCheck = std::function<bool(const std::wstring& url)>;
    void SetRedirectCheck(RedirectCheck check) { redirectCheck = std::move(check); }

    // Time-outs in seconds (connect, whole fetch: every redirect hop shares
    // the one total and gets what is left of it).
    struct Timeouts {
        long connect;
        long total;
    };
    static constexpr Timeouts kTextTimeouts{10, 20};
    static constexpr Timeouts kFileTimeouts{100, 100};
    // Redirects followed before a request fails.
    static constexpr long kMaxRedirects = 5;
    // Tests shorten the time-outs of one fetcher; the program never does.
    void SetTimeoutsForTesting(Timeouts text, Timeouts file);
    // A body larger than its cap ends the transfer as a failure, so an
    // address that answers without end cannot fill the memory: text answers
    // (the search service's) are small, files (installers, torrent files)
    // may be larger.
    static constexpr size_t kMaxTextBodySize = size_t{4} << 20;
    static constexpr size_t kMaxFileBodySize = size_t{256} << 20;
    // One cap for both kinds of request of this fetcher, in place of the two
    // above; 0 brings those back.
    void SetMaxBodySize(size_t bytes) { maxBodySize = bytes; }
    // The cap a text or a file request of this fetcher has now.
    size_t MaxBodySize(bool toFile) const;

    // libcurl's write callbacks; `user` is the request's Body. WriteToString
    // collects a text answer; WriteToBuffer passes a file answer's bytes on
    // to its file as they come.
    static size_t WriteToString(char* data, size_t size, size_t count, void* user);
    static size_t WriteToBuffer(char* data, size_t size, size_t count, void* user);

    struct Body {
        void* request = nullptr;  // the CURL handle, to tell a redirect's body
        std::string text;
        int fd = -1;  // a file request's file
        size_t written = 0;
        size_t limit = 0;
    };

private:
    bool Perform(const std::wstring& url, bool toFile, Body& received, long& status);

    std::string userAgent;
    Timeouts textTimeouts = kTextTimeouts;
    Timeouts fileTimeouts = kFileTimeouts;
    size_t maxBodySize = 0;
    RedirectCheck redirectCheck;
};
