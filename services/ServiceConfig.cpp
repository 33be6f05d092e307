/*
 * Holds the search host and the update host list as process-wide texts behind one mutex, an empty
 * text standing for the built-in default. GetUpdateHosts splits the stored or default list on
 * commas and lowercases each piece. IsUpdateAddress parses an address with GLib and compares its
 * lowercased host and port with that list, so a later SetUpdateHosts changes what it accepts.
 */
#include "services/ServiceConfig.h"

#include "runtime/Text.h"

#include <glib.h>

#include <mutex>

const wchar_t* const kDefaultSearchServiceHost = L"search.orvotelm.com";
const wchar_t* const kDefaultUpdateHosts = L"www.orvotelm.com";

namespace {

std::mutex g_configLock;
std::wstring g_searchServiceHost;
std::wstring g_updateHosts;

// Only ASCII letters are folded; every other character is kept as it is.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

}  // namespace

std::wstring GetSearchServiceHost()
{
    std::lock_guard<std::mutex> guard(g_configLock);
    return g_searchServiceHost.empty() ? std::wstring(kDefaultSearchServiceHost) : g_searchServiceHost;
}

void SetSearchServiceHost(const std::wstring& host)
{
    std::lock_guard<std::mutex> guard(g_configLock);
    g_searchServiceHost = host;
}

std::vector<std::wstring> GetUpdateHosts()
{
    std::wstring hosts;
    {
        std::lock_guard<std::mutex> guard(g_configLock);
        hosts = g_updateHosts.empty() ? std::wstring(kDefaultUpdateHosts) : g_updateHosts;
    }
    std::vector<std::wstring> list;
    size_t start = 0;
    // `<=` lets the last piece, which ends at the text's end, be taken; for "A,,b:443" the pieces
    // are "a" and "b:443", and the empty one between the commas is skipped.
    while (start <= hosts.size()) {
        size_t comma = hosts.find(L',', start);
        if (comma == std::wstring::npos) comma = hosts.size();
        if (comma > start) list.push_back(Lower(hosts.substr(start, comma - start)));
        start = comma + 1;
    }
    return list;
}

void SetUpdateHosts(const std::wstring& hosts)
{
    std::lock_guard<std::mutex> guard(g_configLock);
    g_updateHosts = hosts;
}

bool IsUpdateAddress(const std::wstring& url)
{
    std::string text;
    for (wchar_t c : url) {
        // Refused before parsing, so the narrowing to char below never cuts a character.
        if (c <= L' ' || c >= 0x7F || c == L'\\') return false;
        text.push_back(static_cast<char>(c));
    }
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const char* host = g_uri_get_host(uri);
    bool accepted = g_strcmp0(g_uri_get_scheme(uri), "https") == 0 && g_uri_get_userinfo(uri) == nullptr &&
                    host != nullptr && *host != '\0';
    if (accepted) {
        std::wstring authority;
        for (const char* c = host; *c; ++c) authority.push_back(static_cast<wchar_t>(*c));
        // A port given in the address must match too: "h:8443" matches only an entry written
        // "h:8443", never a bare "h".
        if (g_uri_get_port(uri) != -1) authority += L":" + std::to_wstring(g_uri_get_port(uri));
        authority = Lower(authority);
        accepted = false;
        for (const std::wstring& allowed : GetUpdateHosts()) accepted = accepted || allowed == authority;
    }
    g_uri_unref(uri);
    return accepted;
}

std::vector<std::string> PageServiceReads()
{
    // The update manifest lives on the (single) default update host.
    return {"https://" + StringToUtf8(kDefaultUpdateHosts) + "/installer/telm/*",
            "https://content.orvotelm.com/qxrb/*"};
}
