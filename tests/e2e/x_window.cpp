// x_window: waits for a top-level window of the X display with a given title, or asks it to close
// as a window manager's close button would (WM_DELETE_WINDOW). For tests under a virtual display
// without a window manager.
//
//   x_window hold          makes the atoms of the close protocol, as a window manager would have (a
//                          program that only looks them up at its start needs them then), prints
//                          "ready" and stays connected until a signal ends it: a virtual server
//                          forgets its atoms when its last client goes
//   x_window wait TITLE    exits 0 once such a window is shown (1 when none is within 2 minutes)
//   x_window close TITLE   exits 0 once the request is sent (1 when there is no such window)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

// A viewable child of the root window named `title`, or None.
Window FindWindow(Display* display, const std::string& title)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        // The name's bytes whatever their encoding (a UTF-8 title is no STRING for XFetchName).
        XWindowAttributes attributes;
        XTextProperty name{};
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
            XGetWMName(display, children[i], &name) != 0 && name.value != nullptr) {
            if (title == std::string(reinterpret_cast<const char*>(name.value), name.nitems))
                found = children[i];
        }
        if (name.value != nullptr)
            XFree(name.value);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool prepare = argc == 2 && std::strcmp(argv[1], "hold") == 0;
    if (!prepare && (argc != 3 || (std::strcmp(argv[1], "wait") != 0 && std::strcmp(argv[1], "close") != 0))) {
        std::fprintf(stderr, "usage: x_window hold | x_window wait|close TITLE\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x_window: no display\n");
        return 2;
    }
    // A window that goes while it is looked at is simply not the one.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSync(display, False);
    const std::string title = prepare ? "" : argv[2];
    int status = 1;
    if (prepare) {
        std::printf("ready\n");
        std::fflush(stdout);
        ::pause();
        status = 0;
    } else if (std::strcmp(argv[1], "wait") == 0) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < limit) {
            if (FindWindow(display, title) != None) {
                status = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else if (const Window window = FindWindow(display, title); window != None) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
        status = 0;
    }
    XCloseDisplay(display);
    return status;
}
