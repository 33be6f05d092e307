/*
 * Tests the download-folder choice and the folder-opening helpers. BrowseDownloadFolder turns a
 * picker's answer into a path, "Cancel" or "invalid", and MakeFolderChoice turns that word into
 * the JSON line the page receives. ThreadSetDownloadFolder runs the picker on a ThreadManager
 * thread and posts the result to a RecordingWindow. Pickers are lambdas that return a fixed
 * answer, so no dialog opens. The last tests point the desktop's default handlers at a shell
 * script to watch what FolderToOpen, OpenFolderInShell and OpenWithDefaultApp launch.
 */
#include "EngineTestSupport.h"
#include "tests/support/RecordingWindow.h"

#include "engine/FolderOpening.h"
#include "engine/ThreadSetDownloadFolder.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace {

// Checks the dialog title, counts each call in `calls` when one is given, and returns `answer` at
// once; the abandon callback is ignored, so this picker never waits.
FolderPicker Answering(FolderPickerAnswer answer, std::atomic<int>* calls = nullptr)
{
    return [answer, calls](const std::wstring& title, const std::function<bool()>&) {
        EXPECT_EQ(title, L"Select download folder");
        if (calls) ++*calls;
        return answer;
    };
}

// Goes through UTF-8 so that folder names with non-ASCII letters reach the picker and the folder
// functions unchanged.
std::wstring Wide(const fs::path& path)
{
    return Utf8ToString(path.string());
}

// Polls every 5 ms and returns false after 10 s, so a thread that never ends fails the test
// instead of hanging it.
bool WaitUntilIdle(ThreadManager& manager)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (manager.RunningCount() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(DownloadFolder, BrowseTellsChoiceCancelAndInvalidApart)
{
    Sandbox sandbox;
    // The name is split into two literals so the hex escape stops before the letter c, which would
    // otherwise be read as one more hex digit.
    const fs::path chosen = sandbox.Root() / "T\xC3\xA9l\xC3\xA9" "chargements";
    fs::create_directories(chosen);
    // Never created, so an accepted answer naming it must come back as "invalid".
    const fs::path vanished = sandbox.Root() / "gone";

    struct Case {
        FolderPickerAnswer answer;
        std::wstring expected;
    } cases[] = {
        {{false, L""}, L"Cancel"},
        {{false, Wide(chosen)}, L"Cancel"},
        {{true, L""}, L"invalid"},
        {{true, Wide(vanished)}, L"invalid"},
        {{true, Wide(chosen)}, Wide(chosen)},
    };
    // A refused answer is "Cancel" even when it carries a path; an accepted empty or missing path
    // is "invalid"; only an accepted existing folder comes back as its own path.
    for (const Case& c : cases) {
        EXPECT_EQ(BrowseDownloadFolder(Answering(c.answer), [] { return false; }), c.expected);
    }
    // A picker with no target behaves like a cancel.
    EXPECT_EQ(BrowseDownloadFolder(FolderPicker(), [] { return false; }), L"Cancel");
}

TEST(DownloadFolder, FolderChoiceTextIsCompactWithRetBeforeValue)
{
    // Cancel gives empty text, which matches the thread test below where a cancel posts nothing.
    EXPECT_EQ(MakeFolderChoice(L"Cancel"), "");
    EXPECT_EQ(MakeFolderChoice(L"invalid"),
              "{\"ret\":\"error\",\"value\":\"Invalid download location. Please select another path.\"}\n");
    // The wide path comes out as UTF-8, with "ret" before "value", no spaces, and a newline at the
    // end.
    EXPECT_EQ(MakeFolderChoice(L"/home/J\u00FCrgen/Downloads"),
              "{\"ret\":\"success\",\"value\":\"/home/J\xC3\xBCrgen/Downloads\"}\n");
    // Characters JSON must escape are escaped, backslashes doubled.
    EXPECT_EQ(MakeFolderChoice(L"/srv/a\\b \"q\""), "{\"ret\":\"success\",\"value\":\"/srv/a\\\\b \\\"q\\\"\"}\n");
}

TEST(DownloadFolder, ThreadPostsTheAnswerAsSetDownloadFolderOrNothingOnCancel)
{
    Sandbox sandbox;
    const fs::path chosen = sandbox.Root() / "Videos \xE2\x98\x85";
    fs::create_directories(chosen);
    TorrentEngine engine;
    RecordingWindow window;
    ThreadManager manager;

    // A folder: "success" with the path.
    ASSERT_TRUE(manager.AddThread(
        new ThreadSetDownloadFolder(&engine, window.handle, Answering({true, Wide(chosen)}))));
    // Waits for the one post, which carries WM_CALL_PAGE with PageCallSetDownloadFolder in lParam
    // and the JSON as its text.
    window.PumpUntil(1);
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_EQ(window.received[0].message, static_cast<uint32_t>(WM_CALL_PAGE));
    EXPECT_EQ(window.received[0].lParam, static_cast<intptr_t>(PageCallSetDownloadFolder));
    ASSERT_TRUE(window.received[0].hasText);
    Json::Value answer = ParseJson(StringToUtf8(window.received[0].text));
    EXPECT_EQ(answer["ret"].asString(), "success");
    EXPECT_EQ(answer["value"].asString(), chosen.string());
    EXPECT_EQ(StringToUtf8(window.received[0].text).back(), '\n');

    // A virtual location: the error answer.
    ASSERT_TRUE(manager.AddThread(new ThreadSetDownloadFolder(&engine, window.handle, Answering({true, L""}))));
    window.PumpUntil(2);
    ASSERT_EQ(window.received.size(), 2u);
    answer = ParseJson(StringToUtf8(window.received[1].text));
    EXPECT_EQ(answer["ret"].asString(), "error");
    EXPECT_EQ(answer["value"].asString(), "Invalid download location. Please select another path.");

    // Cancel: nothing reaches the page.
    ASSERT_TRUE(manager.AddThread(new ThreadSetDownloadFolder(&engine, window.handle, Answering({false, L""}))));
    // Waiting for the cancel thread to finish first means the short pump that follows shows that
    // no message was sent, not one that had not arrived yet.
    ASSERT_TRUE(WaitUntilIdle(manager));
    window.PumpUntil(3, 300ms);
    EXPECT_EQ(window.received.size(), 2u);
}

TEST(DownloadFolder, ThreadWithoutEngineOrWindowShowsNoPickerAndAGoneWindowGetsNothing)
{
    Sandbox sandbox;
    TorrentEngine engine;
    ThreadManager manager;
    std::atomic<int> calls{0};
    const FolderPickerAnswer folder{true, Wide(sandbox.Root())};

    // A null engine or a zero window handle ends the thread before its picker runs, so `calls`
    // stays 0.
    ASSERT_TRUE(manager.AddThread(new ThreadSetDownloadFolder(nullptr, 1, Answering(folder, &calls))));
    ASSERT_TRUE(manager.AddThread(new ThreadSetDownloadFolder(&engine, 0, Answering(folder, &calls))));
    ASSERT_TRUE(WaitUntilIdle(manager));
    EXPECT_EQ(calls.load(), 0);

    // The window closes while the picker is open: the answer is dropped.
    RecordingWindow window;
    const WindowHandle handle = window.handle;
    FolderPicker closing = [&](const std::wstring&, const std::function<bool()>&) {
        ++calls;
        // The window closes from inside the picker, so the thread's post comes after the window is
        // gone; Drain then confirms that nothing arrived.
        window.Close();
        return folder;
    };
    ASSERT_TRUE(manager.AddThread(new ThreadSetDownloadFolder(&engine, handle, closing)));
    ASSERT_TRUE(WaitUntilIdle(manager));
    window.Drain();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(window.received.empty());
}

TEST(DownloadFolder, AnOpenPickerGivesUpWhenTheProgramStops)
{
    Sandbox sandbox;
    TorrentEngine engine;
    RecordingWindow window;
    std::atomic<bool> gaveUp{false};
    {
        ThreadManager manager;
        // This picker returns only once the abandon callback reports true, which happens when the
        // manager stops.
        FolderPicker waiting = [&](const std::wstring&, const std::function<bool()>& abandon) {
            while (!abandon()) std::this_thread::sleep_for(5ms);
            gaveUp = true;
            // What a picker hands back when it was abandoned.
            return FolderPickerAnswer{};
        };
        ASSERT_TRUE(manager.AddThread(new ThreadSetDownloadFolder(&engine, window.handle, waiting)));
        // Gives the thread time to enter the picker before the stop begins.
        std::this_thread::sleep_for(50ms);
        const auto before = std::chrono::steady_clock::now();
        // With a 10 s budget, StopAll must still return in under 5 s and abandon no thread, which
        // shows that the abandon callback reached the waiting picker.
        manager.StopAll(10000);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_EQ(manager.AbandonedCount(), 0u);
    }
    EXPECT_TRUE(gaveUp.load());
    window.PumpUntil(1, 200ms);
    EXPECT_TRUE(window.received.empty());
}

TEST(FolderOpening, FolderOfAPathIsTheFolderItselfOrTheFilesParent)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root() / "Music \xC3\x9C";
    fs::create_directories(folder);
    const fs::path file = folder / "song.mp3";
    WriteBytes(file, "ID3");

    std::wstring result;
    // A folder maps to itself and a file maps to its parent; a missing path or an empty string
    // fails, and OpenFolderInShell returns -1 for the missing path.
    ASSERT_TRUE(FolderToOpen(Wide(folder), result));
    EXPECT_EQ(result, Wide(folder));
    ASSERT_TRUE(FolderToOpen(Wide(file), result));
    EXPECT_EQ(result, Wide(folder));
    EXPECT_FALSE(FolderToOpen(Wide(folder / "missing.mp3"), result));
    EXPECT_FALSE(FolderToOpen(L"", result));
    EXPECT_EQ(OpenFolderInShell(Wide(folder / "missing.mp3")), -1);
}

// The desktop's default handlers are pointed at a recorder script, so the
// real launch road through GIO is taken and what it started can be seen.
TEST(FolderOpening, OpensThroughTheDesktopsDefaultHandlerWithoutWaiting)
{
    Sandbox sandbox;
    const fs::path data = sandbox.Root() / "xdg-data";
    fs::create_directories(data / "applications");
    const fs::path log = sandbox.Root() / "opened.txt";
    const fs::path script = sandbox.Root() / "recorder.sh";
    // Sleeps first: the open call must come back before the handler ends.
    WriteBytes(script, "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    // Owner execute permission lets GIO run the script.
    fs::permissions(script, fs::perms::owner_all);
    // The entry claims folders, plain text and https links; %u hands each target to the script as
    // $1, and the script appends it to the log.
    WriteBytes(data / "applications" / "orvo-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=inode/directory;text/plain;x-scheme-handler/https;\nNoDisplay=true\n");
    // The test stops here if XDG_CONFIG_HOME is unset; the mimeapps.list written there makes the
    // recorder the default for all three types, and XDG_DATA_HOME lets GIO find the desktop entry.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(configHome, nullptr);
    WriteBytes(fs::path(configHome) / "mimeapps.list",
               "[Default Applications]\ninode/directory=orvo-test-recorder.desktop\n"
               "text/plain=orvo-test-recorder.desktop\nx-scheme-handler/https=orvo-test-recorder.desktop\n");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    const fs::path folder = sandbox.Root() / "Downloads";
    fs::create_directories(folder);
    const fs::path file = folder / "notes.txt";
    WriteBytes(file, "plain text\n");

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenFolderInShell(Wide(file)), 0);
    EXPECT_EQ(OpenFolderInShell(Wide(folder)), 0);
    EXPECT_TRUE(OpenWithDefaultApp(L"https://127.0.0.1:9/page?q=1"));
    EXPECT_TRUE(OpenWithDefaultApp(Wide(file)));
    // Each handler sleeps for 1 s, so four opens finishing within 900 ms shows that none of them
    // waited for its handler.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);

    std::string opened;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Waits up to 15 s for four logged lines, one for each open.
    while (std::chrono::steady_clock::now() < deadline) {
        opened = fs::exists(log) ? ReadBytes(log) : "";
        if (std::count(opened.begin(), opened.end(), '\n') >= 4) break;
        std::this_thread::sleep_for(50ms);
    }
    // GIO hands local files to the handler as paths. The file's folder and
    // the folder itself both open the same folder.
    const std::string folderLine = folder.string() + "\n";
    const size_t first = opened.find(folderLine);
    ASSERT_NE(first, std::string::npos) << opened;
    // The second search starts after the first match, so the file open and the folder open must
    // each log the folder.
    EXPECT_NE(opened.find(folderLine, first + folderLine.size()), std::string::npos) << opened;
    EXPECT_NE(opened.find("https://127.0.0.1:9/page?q=1\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find(file.string() + "\n"), std::string::npos) << opened;
    // Exactly four lines shows that no open launched its handler twice.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 4) << opened;
}
