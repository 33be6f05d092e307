// Where the online services live.
#pragma once

#include <string>

// The meta-search service's host, reached over plain HTTP: a name, or a name
// and a port ("127.0.0.1:8080").
extern const wchar_t* const kDefaultSearchServiceHost;

std::wstring GetSearchServiceHost();
// Points the search at another host (tests use a loopback server); an empty
// text restores the default. Safe to call while searches run.
void SetSearchServiceHost(const std::wstring& host);
