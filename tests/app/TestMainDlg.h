// The main window with its insides within the tests' reach, on the tests'
// own small page (resources under /orvo/apptest) that records the page
// functions the window calls.
#pragma once

#include "app/MainDlg.h"
#include "app/TrayIcon.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

// A call's result as the page would see it: "<none>" when nothing was written.
inline std::wstring ResultText(const ScriptResult& result)
{
    if (result.IsString()) return result.String();
    if (result.IsBool()) return result.Bool() ? L"<true>" : L"<false>";
    return L"<none>";
}

inline ScriptArguments TextArguments(std::vector<std::wstring> texts)
{
    std::vector<ScriptValue> values;
    for (auto& text : texts) values.push_back(ScriptValue::FromString(std::move(text)));
    return ScriptArguments(std::move(values));
}

class TestDlg : public CMainDlg {
public:
    explicit TestDlg(std::wstring pipeName) : CMainDlg("/orvo/apptest", std::move(pipeName)) {}

    std::vector<AddRequest> Adds()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<AddRequest> copies;
        for (const auto& request : pendingAdds) copies.push_back(*request);
        return copies;
    }
    std::vector<std::string> Numbers()
    {
        std::vector<std::string> numbers;
        for (const AddRequest& request : Adds()) numbers.push_back(request.number);
        return numbers;
    }
    const std::list<std::wstring>& Pending() const { return pendingScriptCalls; }
    TrayIcon* Icon() const { return static_cast<TrayIcon*>(trayData); }

    // Calls a page method by name as the page does; the result as text.
    std::wstring Invoke(const std::wstring& name, const ScriptArguments& arguments)
    {
        ScriptResult result;
        EXPECT_TRUE(InvokeMethod(FindDispId(name), arguments, &result)) << StringToUtf8(name);
        return ResultText(result);
    }
    std::wstring Invoke(const std::wstring& name, std::vector<std::wstring> texts = {})
    {
        return Invoke(name, TextArguments(std::move(texts)));
    }
    // Runs the page function and returns what it gave as text.
    std::wstring Call(const std::wstring& name)
    {
        ScriptResult result;
        if (!CallScript(name, ScriptArguments(), &result)) return L"<failed>";
        return result.String();
    }
    // The page functions called since the last look, in order.
    std::vector<std::string> TakeCalls()
    {
        ScriptResult result;
        if (!CallScript(L"TakeCalls", ScriptArguments(), &result)) return {"<failed>"};
        Json::Value calls;
        ParseJsonText(StringToUtf8(result.String()), calls);
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.asString());
        return names;
    }
};
