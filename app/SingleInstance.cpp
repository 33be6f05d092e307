#include "app/SingleInstance.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The request one instance sends another's window: show normally, come forward.
const char* const kShowNormalAtom = "_ORVO_TELM_SHOW_NORMAL";
// Set on the program's own main window, with its process id: a later start
// raises only a window that carries it, never another program's window that
// happens to have the same title (a file manager showing a folder of that name).
const char* const kMainWindowAtom = "_ORVO_TELM_MAIN_WINDOW";

// The number a window's property of this name holds; 0 when it has none.
unsigned long CardinalProperty(Display* display, Window window, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1) value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return value;
}

// The program's mark, and the window's process as the toolkit names it (when
// it does) is the one that marked it.
bool IsProgramWindow(Display* display, Window window)
{
    const unsigned long marked = CardinalProperty(display, window, kMainWindowAtom);
    if (marked == 0) return false;
    const unsigned long pid = CardinalProperty(display, window, "_NET_WM_PID");
    return pid == 0 || pid == marked;
}

std::string WindowTitle(Display* display, Window window)
{
    Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!title.empty()) return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

std::vector<Window> Children(Display* display, Window window)
{
    std::vector<Window> result;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        result.assign(children, children + count);
        if (children) XFree(children);
    }
    return result;
}

// The notification-area icon's own window carries the program's title too;
// it is an XEmbed client (a tray icon), never the program's main window.
bool IsEmbeddedWindow(Display* display, Window window)
{
    Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool embedded = XGetWindowProperty(display, window, xembedInfo, 0, 2, False, AnyPropertyType, &type, &format,
                                       &count, &after, &data) == Success &&
                    type != None;
    if (data) XFree(data);
    return embedded;
}

bool IsMainWindowWithTitle(Display* display, Window window, const std::string& title)
{
    return WindowTitle(display, window) == title && !IsEmbeddedWindow(display, window) &&
           IsProgramWindow(display, window);
}

// Top-level windows sit below the root, or one level lower inside the frame
// a window manager put around them.
Window FindByTitle(Display* display, const std::string& title)
{
    Window root = DefaultRootWindow(display);
    std::vector<Window> level = Children(display, root);
    for (Window window : level)
        if (IsMainWindowWithTitle(display, window, title)) return window;
    for (Window window : level)
        for (Window child : Children(display, window))
            if (IsMainWindowWithTitle(display, child, title)) return child;
    return 0;
}

GdkFilterReturn OnClientMessage(GdkXEvent* xevent, GdkEvent*, gpointer data)
{
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != ClientMessage) return GDK_FILTER_CONTINUE;
    if (event->xclient.message_type != XInternAtom(event->xclient.display, kShowNormalAtom, False))
        return GDK_FILTER_CONTINUE;
    GtkWidget* window = GTK_WIDGET(data);
    g_idle_add(
        [](gpointer widget) -> gboolean {
            gtk_widget_show(GTK_WIDGET(widget));
            gtk_window_deiconify(GTK_WINDOW(widget));
            gtk_window_present(GTK_WINDOW(widget));
            g_object_unref(widget);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window));
    return GDK_FILTER_REMOVE;
}

}  // namespace

SingleInstance::LockResult SingleInstance::LockFile::Take(const std::string& lockPath, std::string& why)
{
    if (locked) return LockResult::First;
    path = lockPath;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (fd >= 0) ::close(fd);
        // A link planted where the lock belongs is never followed.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // Without the lock two instances could share one store: an error,
            // never "no earlier instance".
            why = "cannot open the instance lock " + path + ": " + std::strerror(errno);
            return LockResult::Failed;
        }
        int result;
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (result < 0 && errno == EINTR);
        if (result != 0) {
            if (errno == EWOULDBLOCK) return LockResult::Held;
            why = "cannot lock the instance lock " + path + ": " + std::strerror(errno);
            return LockResult::Failed;
        }
        // Locked; but the holder that ended meanwhile removed the file this
        // descriptor was opened on, and whoever opens the path now meets
        // another one. Only the file the path still names is the lock.
        struct stat opened {}, named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            locked = true;
            return LockResult::First;
        }
    }
    why = "the instance lock " + path + " keeps changing";
    return LockResult::Failed;
}

void SingleInstance::LockFile::Release()
{
    if (fd < 0) return;
    // Removed while it is still locked: a later start that opened it before
    // locks a file no path names, sees that and opens the path afresh.
    if (locked) ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
    locked = false;
}

void SingleInstance::LockFile::Write(const std::string& state)
{
    if (!locked) return;
    if (::pwrite(fd, state.data(), state.size(), 0) == static_cast<ssize_t>(state.size())) {
        int ignored = ::ftruncate(fd, static_cast<off_t>(state.size()));
        (void)ignored;
    }
}

std::string SingleInstance::LockFile::Read() const
{
    if (fd < 0) return std::string();
    // A state line and a socket path: far less than this.
    char state[8192];
    const ssize_t n = ::pread(fd, state, sizeof state, 0);
    return n > 0 ? std::string(state, static_cast<size_t>(n)) : std::string();
}

SingleInstance::SingleInstance(std::string name, std::string programFolder)
    : name(std::move(name)), programFolder(std::move(programFolder))
{
    if (this->programFolder.empty()) this->programFolder = ToNativePath(GetProgramFolder());
}

SingleInstance::~SingleInstance()
{
    folder.Release();
    user.Release();
}

std::string SingleInstance::LockPath() const
{
    std::string why;
    const std::string runtime = GetPrivateRuntimeFolder(why);
    return runtime.empty() ? std::string() : runtime + "/" + name;
}

std::string SingleInstance::FolderLockPath() const
{
    return (programFolder == "/" ? std::string() : programFolder) + "/" + kFolderLockName;
}

SingleInstance::LockResult SingleInstance::TryLock(std::string& why)
{
    if (user.Locked() && folder.Locked()) return LockResult::First;
    held = nullptr;
    const std::string runtime = GetPrivateRuntimeFolder(why);
    if (runtime.empty()) return LockResult::Failed;
    LockResult result = user.Take(runtime + "/" + name, why);
    if (result == LockResult::Held) held = &user;
    if (result != LockResult::First) return result;
    // The user's lock says nothing of a start whose environment names
    // another runtime folder (a "su -" shell); the folder's lock does.
    result = folder.Take(FolderLockPath(), why);
    if (result == LockResult::First) return result;
    if (result == LockResult::Held) held = &folder;
    // Not the instance: the user's lock is let go again.
    user.Release();
    return result;
}

void SingleInstance::MarkRunning(const std::string& socketPath)
{
    const std::string state = "running\n" + socketPath + "\n";
    user.Write(state);
    folder.Write(state);
}

void SingleInstance::MarkQuitting()
{
    user.Write("quitting\n");
    folder.Write("quitting\n");
}

bool SingleInstance::HolderIsQuitting() const
{
    return held && held->Read().rfind("quitting", 0) == 0;
}

std::string SingleInstance::HolderSocketPath() const
{
    if (!held) return std::string();
    const std::string state = held->Read();
    const size_t first = state.find('\n');
    if (state.rfind("running\n", 0) != 0 || first == std::string::npos) return std::string();
    const size_t end = state.find('\n', first + 1);
    if (end == std::string::npos) return std::string();
    return state.substr(first + 1, end - first - 1);
}

bool ActivateWindowByTitle(const std::string& title)
{
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    if (!gdkDisplay || !GDK_IS_X11_DISPLAY(gdkDisplay)) return false;
    Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
    // Windows of other programs may go away while they are looked at.
    gdk_x11_display_error_trap_push(gdkDisplay);
    Window window = FindByTitle(display, title);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (!window) return false;

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, kShowNormalAtom, False);
    event.xclient.format = 32;
    XSendEvent(display, window, False, NoEventMask, &event);

    // And ask the window manager to activate it, as a pager would.
    XEvent activate{};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = window;
    activate.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 2;
    activate.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &activate);
    XSync(display, False);
    return true;
}

void AcceptActivationRequests(GtkWidget* window)
{
    gtk_widget_realize(window);
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return;
    gdk_window_add_filter(gdkWindow, OnClientMessage, window);
    Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display, GDK_WINDOW_XID(gdkWindow), XInternAtom(display, kMainWindowAtom, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
}
