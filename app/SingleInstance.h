// Finding out whether the program already runs, and bringing the running
// instance's window to the front.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

class SingleInstance {
public:
    static constexpr const char* kEventName = "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA";

    enum class LockResult {
        First,   // this process holds the lock now
        Held,    // another process holds it
        Failed,  // the lock file could not be made or locked: see `why`
    };

    explicit SingleInstance(std::string name = kEventName);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the instance lock (a file named after the instance, locked for
    // as long as this object lives). May be called again while Held.
    LockResult TryLock(std::string& why);
    // The holder writes its state into the lock file: running, or ending
    // (from the close on, through the save at exit, until the process is
    // gone and the lock with it).
    void MarkRunning();
    void MarkQuitting();
    // Read by a later start while the lock is held by another process.
    bool HolderIsQuitting() const;
    // $XDG_RUNTIME_DIR, else the temporary folder, + "/" + name.
    std::string LockPath() const;

private:
    void WriteState(const char* state);

    std::string name;
    int fd = -1;
    bool locked = false;
};

// Looks for the program's own top-level window with this title on the
// display (hidden ones included; only a window AcceptActivationRequests
// marked counts); when one is found, asks it to show itself normally and to
// come to the front. False when there is none.
bool ActivateWindowByTitle(const std::string& title);

// Marks the program's window and lets it answer ActivateWindowByTitle: it is
// shown and presented.
void AcceptActivationRequests(GtkWidget* window);
