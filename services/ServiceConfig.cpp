#include "services/ServiceConfig.h"

#include <mutex>

const wchar_t* const kDefaultSearchServiceHost = L"search.orvotelm.com";

namespace {

std::mutex g_configLock;
std::wstring g_searchServiceHost;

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
