/*
 * Sends one client message over a short-lived X connection of its own, and on failure puts the
 * reason in `why`.
 */
#include "close_button.h"

#include <X11/Xlib.h>

namespace shown_windows_test {

bool press_close_button(const std::string& display, unsigned long window, std::string* why) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        *why = "cannot open the display " + display;
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server hands the event to the client that created the window.
    const Status sent = XSendEvent(d, window, False, NoEventMask, &event);
    // Waits until the server has processed the request.
    XSync(d, False);
    XCloseDisplay(d);
    if (!sent) *why = "the display refused the message";
    return sent != 0;
}

}  // namespace shown_windows_test
