// Where the engine's notification balloons go: the notification-area icon
// of the main window, which the application shell owns.
#pragma once

#include <string>

class IBalloonSink {
public:
    // Shows `text` in the icon's balloon; does nothing while there is no icon.
    virtual void ShowBalloon(const std::wstring& text) = 0;
    // True while the main window is the foreground window.
    virtual bool IsMainWindowForeground() = 0;

protected:
    ~IBalloonSink() = default;
};

// "Torrent " + name + " " + verb, a name longer than 20 bytes cut to its first
// 17 bytes (backed off to the start of a character) and "...", at most 255
// characters as the balloon field holds.
std::wstring BalloonText(const std::string& utf8Name, const char* verb);
