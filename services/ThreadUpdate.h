// Downloads the installer into a fresh folder under the temporary folder,
// tells the page, starts the installer without waiting for it and removes
// the file and the folder again.
#pragma once

#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <string>

// The installer's file name inside its download folder.
extern const wchar_t* const kInstallerFileName;

class ThreadUpdate : public Thread {
public:
    ThreadUpdate(const std::wstring& installerUrl, const std::wstring& parameters);
    ~ThreadUpdate() override;
    uint32_t Run() override;

    std::wstring installerUrl;
    std::wstring parameters;
    WindowHandle window = 0;

private:
    // Fetches the installer and starts it; false when it did not start.
    bool FetchAndStart();
};

// What the page method DownloadAndInstall does with its two texts: starts a
// ThreadUpdate named "UpdateApp" that posts to `window`. False, and nothing
// started, when either text is empty.
bool StartUpdate(const std::wstring& installerUrl, const std::wstring& parameters, WindowHandle window,
                 ThreadManager* threadManager, IThreadObserver* observer);

// The text DownloadInstallFinished gets when the update came to nothing: the
// installer could not be fetched, was not a program, or would not start.
extern const wchar_t* const kInstallFailedAnswer;
void PostInstallFailed(WindowHandle window);

// Whether a downloaded file's first bytes make it something to start: an ELF
// program or a script naming its interpreter ("#!").
bool IsRunnableInstaller(const std::string& head);

// Starts the program at `path` with `parameters` split into arguments as a
// shell would split them (quotes and backslashes, no expansion, no shell),
// without waiting for it. The program runs from an open descriptor of the
// file, so the file may be deleted as soon as this returns. False when the
// parameters cannot be split, the file is not a runnable installer, or the
// system refuses to execute it (no shell ever runs it instead).
bool StartInstaller(const std::wstring& path, const std::wstring& parameters);
