// Finding out whether the program already runs, and bringing the running
// instance's window to the front.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

class SingleInstance {
public:
    static constexpr const char* kEventName = "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA";
    // The lock in the program folder: one instance per folder, whatever the
    // environment (the runtime folder) of a start.
    static constexpr const char* kFolderLockName = "OrvoTelm.lock";

    enum class LockResult {
        First,   // this process holds the lock now
        Held,    // another process holds it
        Failed,  // the lock file could not be made or locked: see `why`
    };

    // `programFolder` empty: the program's own folder.
    explicit SingleInstance(std::string name = kEventName, std::string programFolder = std::string());
    // A holder removes its lock files.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the instance locks: the user's (a file named after the instance
    // in the runtime folder) and the program folder's, both held for as long
    // as this object lives. Held when another process holds either. May be
    // called again while Held.
    LockResult TryLock(std::string& why);
    // The holder writes its state into its lock files: running, with the
    // path of the socket it listens on, or ending (from the close on,
    // through the save at exit, until the process is gone).
    void MarkRunning(const std::string& socketPath);
    void MarkQuitting();
    // Read by a later start while the lock is held by another process.
    bool HolderIsQuitting() const;
    // The socket the holder said it listens on; empty when it said none.
    std::string HolderSocketPath() const;
    // $XDG_RUNTIME_DIR, else the temporary folder, + "/" + name.
    std::string LockPath() const;
    // The program folder + "/" + kFolderLockName.
    std::string FolderLockPath() const;

    // One lock file. Taken: opened without following a link, locked, and
    // still the file its path names (a holder removes the file while it
    // holds the lock, so a file that was removed meanwhile is given up and
    // the path opened afresh).
    class LockFile {
    public:
        LockFile() = default;
        ~LockFile() { Release(); }
        LockFile(const LockFile&) = delete;
        LockFile& operator=(const LockFile&) = delete;
        LockResult Take(const std::string& path, std::string& why);
        // Removes the file, then lets the lock go.
        void Release();
        bool Locked() const { return locked; }
        void Write(const std::string& state);
        std::string Read() const;

    private:
        std::string path;
        int fd = -1;
        bool locked = false;
    };

private:
    std::string name;
    std::string programFolder;
    LockFile user;
    LockFile folder;
    // The one a later start found held.
    const LockFile* held = nullptr;
};

// Looks for the program's own top-level window with this title on the
// display (hidden ones included; only a window AcceptActivationRequests
// marked counts); when one is found, asks it to show itself normally and to
// come to the front. False when there is none.
bool ActivateWindowByTitle(const std::string& title);

// Marks the program's window and lets it answer ActivateWindowByTitle: it is
// shown and presented.
void AcceptActivationRequests(GtkWidget* window);
