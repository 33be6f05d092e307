// Where the online services live.
#pragma once

#include <string>
#include <vector>

// The meta-search service's host, reached over plain HTTP: a name, or a name
// and a port ("127.0.0.1:8080").
extern const wchar_t* const kDefaultSearchServiceHost;

std::wstring GetSearchServiceHost();
// Points the search at another host (tests use a loopback server); an empty
// text restores the default. Safe to call while searches run.
void SetSearchServiceHost(const std::wstring& host);

// The hosts an installer may come from, reached over https only: names, or
// names with a port, separated by commas.
extern const wchar_t* const kDefaultUpdateHosts;

std::vector<std::wstring> GetUpdateHosts();
// Points the updates at other hosts (tests use loopback); an empty text
// restores the default.
void SetUpdateHosts(const std::wstring& hosts);
// Whether the page may have an installer fetched from this address: https,
// no user name or password, and the host (with its port, when one is given)
// one of the update hosts. Addresses that parsers could read in two ways
// (blanks, backslashes, characters outside ASCII) are refused.
bool IsUpdateAddress(const std::wstring& url);

// The outside answers the page reads as data (the update manifest, the
// featured content): WebKit URI patterns of what it may read without CORS
// headers. The page's own ORVO_CONFIG names the same hosts.
std::vector<std::string> PageServiceReads();
