// Finding out whether the program already runs, and bringing the running
// instance's window to the front.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

class SingleInstance {
public:
    static constexpr const char* kEventName = "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA";

    explicit SingleInstance(std::string name = kEventName);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the instance lock (a file named after the instance, locked for
    // as long as this object lives). True when another process holds it.
    // A lock that cannot be made at all counts as no earlier instance.
    bool AlreadyRunning();
    // $XDG_RUNTIME_DIR, else the temporary folder, + "/" + name.
    std::string LockPath() const;

private:
    std::string name;
    int fd = -1;
};

// Looks for a top-level window with this title on the display (hidden ones
// included); when one is found, asks it to show itself normally and to come
// to the front. False when no window has the title.
bool ActivateWindowByTitle(const std::string& title);

// Lets the program's window answer ActivateWindowByTitle: it is shown and
// presented.
void AcceptActivationRequests(GtkWidget* window);
