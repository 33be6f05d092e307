// The question asked before the program quits from its icon menu, with a
// check box by which the user stops it being asked again.
#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

class QuitConfirmation {
public:
    static constexpr int kYes = 6;
    static constexpr int kNo = 7;
    // What Ask gives, without asking, once the user ticked the check box.
    static constexpr int kRemembered = -1;
    static constexpr const char* kValueName = "{ABE64BE8-0BE4-4c2b-A2E1-579C3FF5C8F5}";
    static constexpr const char* kText = "Are you sure you want to quit Orvo Telm?";
    static constexpr const char* kCaption = "Orvo Telm";
    static constexpr const char* kCheckText = "Do not ask me again";

    // Asks, modal over `owner`: kYes, kNo, or kRemembered.
    static int Ask(GtkWindow* owner);
    // Where the remembered answers of the user are kept:
    // $XDG_CONFIG_HOME (else ~/.config) + "/orvotelm/dialogs.ini".
    static std::string StorePath();
    static bool IsRemembered();
    // Closes an open question as unanswered (Ask then gives kNo and keeps
    // nothing): the program is quitting anyway. UI thread.
    static void Dismiss();
};
