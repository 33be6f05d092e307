// Downloads the installer into a fresh folder under the temporary folder,
// tells the page, starts the installer without waiting for it and removes
// the file and the folder again.
//
// What the update host is expected to serve:
//  - the manifest, https://<update host>/installer/telm/OrvoTelmUpdate.json,
//    a JSON object with the newest version ("ver", as "1.3.0.3"), the text of
//    what is new ("wn") and the installer's address ("url": https, on one of
//    the update hosts, ServiceConfig.h);
//  - the installer: an ELF program or a script naming its interpreter
//    ("#!"), started with the page's parameters ("/autoupdate"), the
//    program's environment, and kProgramFolderVariable naming the folder of
//    the program that started it. It is expected to do for that folder what
//    scripts/install does (scripts/install --program-folder DIR): put each
//    program file in place whole, keep the user's settings, list, store and
//    log that live there, and write the launcher, icons and AppStream
//    metadata for the program there. The running program carries on with
//    the file it started from until it is quit.
#pragma once

#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <string>

// The installer's file name inside its download folder.
extern const wchar_t* const kInstallerFileName;
// The environment variable that names the program folder to the installer.
extern const char* const kProgramFolderVariable;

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
