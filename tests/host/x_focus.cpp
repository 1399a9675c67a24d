// Gives the input focus of the X display in DISPLAY to the shown top-level window of one process.
// The desktop tests run under Xvfb without a window manager, so they move the focus themselves.
// Usage: tlm_x_focus PID     (status 0 once the focus is set, 1 when the process shows no window)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

std::optional<unsigned long> window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> pid;
    if (data && type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The first shown child of the root window that carries the process id (without a window manager
// the top-level windows are the root's own children).
std::optional<Window> shown_window_of(Display* display, unsigned long pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i)
        if (window_pid(display, children[i], pid_atom) == pid && viewable(display, children[i])) found = children[i];
    if (children) XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tlm_x_focus PID\n");
        return 2;
    }
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "tlm_x_focus: cannot open the display\n");
        return 2;
    }
    auto window = shown_window_of(display.get(), pid);
    if (!window) {
        std::fprintf(stderr, "tlm_x_focus: process %lu shows no window\n", pid);
        return 1;
    }
    XRaiseWindow(display.get(), *window);
    XSetInputFocus(display.get(), *window, RevertToPointerRoot, CurrentTime);
    XSync(display.get(), False);
    return 0;
}
