// A caret that blinks for ever redraws the page twice a second while the
// window sits idle. As desktops do, it stops blinking (and stays shown) once
// no key or click came for the desktop's blink timeout, and blinks again at
// the next one.
#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;

class CaretRest {
public:
    CaretRest() = default;
    ~CaretRest();
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;

    // Watches the clicks on `view`; its window tells of keys through
    // OnInput. Starts as after an input.
    // `reseat` puts the caret down again once it rests: the web view takes a
    // new blink time only for a caret placed anew.
    void Watch(GtkWidget* view, std::function<void()> reseat);
    // Stops watching; the caret blinks as the desktop says again.
    void Stop();
    // An input came: the caret blinks (when the desktop lets it) until the
    // timeout has passed without another.
    void OnInput();

private:
    static int Rest(void* self);
    void SetBlinking(bool on);
    void Arm(unsigned int ms);

    std::function<void()> reseat;
    GtkWidget* view = nullptr;
    unsigned long clickHandler = 0;
    unsigned int restSource = 0;
    long long lastInputUs = 0;
    int desktopBlinkTime = 1200;
    bool desktopBlinks = false;
    bool blinking = false;
};
