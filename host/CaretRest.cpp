#include "host/CaretRest.h"

#include <gtk/gtk.h>

#include <utility>

namespace {

// gtk-cursor-blink-timeout, in seconds: 10 unless the desktop says otherwise.
long long BlinkTimeoutUs()
{
    gint seconds = 10;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_get(settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
    }
    return static_cast<long long>(seconds > 0 ? seconds : 10) * G_USEC_PER_SEC;
}

gboolean OnClick(GtkWidget*, GdkEvent*, gpointer self)
{
    static_cast<CaretRest*>(self)->OnInput();
    return FALSE;
}

}  // namespace

CaretRest::~CaretRest()
{
    Stop();
}

void CaretRest::Watch(GtkWidget* watchedView, std::function<void()> reseatCaret)
{
    Stop();
    reseat = std::move(reseatCaret);
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings || !watchedView) return;
    gboolean on = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &desktopBlinkTime, nullptr);
    desktopBlinks = on;
    blinking = on;
    view = GTK_WIDGET(g_object_ref(watchedView));
    clickHandler = g_signal_connect(view, "button-press-event", G_CALLBACK(OnClick), this);
    OnInput();
}

void CaretRest::Stop()
{
    if (restSource) g_source_remove(restSource);
    restSource = 0;
    if (view) {
        g_signal_handler_disconnect(view, clickHandler);
        g_object_unref(view);
        view = nullptr;
    }
    SetBlinking(desktopBlinks);
}

void CaretRest::OnInput()
{
    if (!desktopBlinks) return;
    lastInputUs = g_get_monotonic_time();
    SetBlinking(true);
    // One timer at a time: a key costs no new timer, the timer re-arms for
    // what is left when it fires early.
    if (!restSource) Arm(static_cast<unsigned int>(BlinkTimeoutUs() / 1000));
}

int CaretRest::Rest(void* data)
{
    auto* self = static_cast<CaretRest*>(data);
    self->restSource = 0;
    const long long left = self->lastInputUs + BlinkTimeoutUs() - g_get_monotonic_time();
    if (left > 0) {
        self->Arm(static_cast<unsigned int>(left / 1000 + 1));
    } else {
        self->SetBlinking(false);
        if (self->reseat) self->reseat();
    }
    return G_SOURCE_REMOVE;
}

void CaretRest::Arm(unsigned int ms)
{
    restSource = g_timeout_add(ms, Rest, this);
}

void CaretRest::SetBlinking(bool on)
{
    if (blinking == on) return;
    blinking = on;
    // The web view passes the change on to its web process. Blinking off
    // would leave the web view's running caret timer firing without pause;
    // the longest blink time leaves it shown and still instead.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-cursor-blink-time", on ? desktopBlinkTime : G_MAXINT, nullptr);
}
