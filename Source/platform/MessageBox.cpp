/*
 * Shows a message box through a hook kept under a mutex, or else by drawing its own Xlib window,
 * falling back to SDL's simple box and then to standard error. The Xlib path converts the text to
 * Latin-1 and wraps it to 560 pixels in the "fixed" font. It then sizes and centres a fixed-size
 * window with one child window as the OK button and sets the window-manager properties. Finally it
 * runs its own event loop until the button is clicked, a dismissing key is pressed or the window
 * manager asks to close. The hook is copied out before it is called, so it runs without the mutex
 * held.
 */
#include "platform/MessageBox.h"

#include <SDL2/SDL_messagebox.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

std::mutex hookMutex;
// A function-local static, so it is constructed on first use whatever the order of static
// initialisation; it is only read or written under hookMutex.
MessageBoxHook& currentHook() {
  static MessageBoxHook hook;
  return hook;
}

// UTF-8 text in the core font's Latin-1: code points above U+00FF (and broken sequences) become
// '?'.
std::string latin1Text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII bytes pass through unchanged.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Lead bytes C2 and C3 cover U+0080 to U+00FF: their low two bits are the code point's top
      // two bits and the continuation byte's low six bits are the rest; for example C3 A9 gives (3
      // << 6) | 0x29 = 0xE9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      // Any other lead byte, a stray continuation byte, or a C2/C3 with no continuation byte after
      // it becomes a single '?'.
      out += '?';
      // The continuation bytes of a longer sequence are part of the same '?'.
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// The text's lines, each broken at spaces so that none is wider than `maxWidth` pixels in `font`
// (a single word wider than that stays whole); line feeds at the end make no empty lines.
std::vector<std::string> wrappedLines(std::string text, XFontStruct* font, int maxWidth) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  // Using <= means an empty text still yields one empty line, and blank lines between paragraphs
  // yield empty lines; the loop ends once start passes the text's end.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string paragraph = text.substr(start, end - start);
    std::string line;
    size_t at = 0;
    // The same <= walk over words: doubled spaces give empty words, which only add a space to the
    // line being built.
    while (at <= paragraph.size()) {
      size_t space = paragraph.find(' ', at);
      if (space == std::string::npos) space = paragraph.size();
      const std::string word = paragraph.substr(at, space - at);
      const std::string longer = line.empty() ? word : line + " " + word;
      // The first word of a line is never measured, so a word wider than the limit stays whole on
      // its own line; otherwise the line is closed as soon as adding the next word would overflow,
      // and that word starts the next line.
      if (!line.empty() && XTextWidth(font, longer.c_str(), static_cast<int>(longer.size())) > maxWidth) {
        lines.push_back(line);
        line = word;
      } else {
        line = longer;
      }
      at = space + 1;
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Xlib's own handler ends the process on any protocol error; one in the box (the focus asked for
// while a window manager has not yet shown the window, say) must not end it before the player
// read the box.
int ignoreMessageBoxXError(Display*, XErrorEvent*) { return 0; }

// The box on the X display; false when it could not be shown (no display, no font).
bool showXlibMessageBox(const std::string& title, const std::string& text) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // XSetErrorHandler is global to Xlib rather than per display, so the previous handler is
  // restored on every return path below.
  const XErrorHandler previousErrorHandler = XSetErrorHandler(ignoreMessageBoxXError);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (!font) {
    XCloseDisplay(display);
    XSetErrorHandler(previousErrorHandler);
    return false;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const unsigned long black = BlackPixel(display, screen);
  const unsigned long white = WhitePixel(display, screen);

  // Two pixels of spacing between lines.
  const int lineHeight = font->ascent + font->descent + 2;
  const int padding = 16;
  // textWidth is then the widest line actually produced, which can exceed 560 when one word is
  // wider than that.
  const std::vector<std::string> lines = wrappedLines(latin1Text(text), font, 560);
  int textWidth = 0;
  for (const std::string& line : lines) {
    textWidth = std::max(textWidth, XTextWidth(font, line.c_str(), static_cast<int>(line.size())));
  }
  const char* okLabel = "OK";
  // At least 80 pixels, or the label plus 12 pixels on each side.
  const int buttonWidth = std::max(80, XTextWidth(font, okLabel, 2) + 24);
  const int buttonHeight = lineHeight + 12;
  const int width = std::max(textWidth, buttonWidth) + 2 * padding;
  // Top padding, the text lines, padding, the button and bottom padding; e.g. 3 lines of 15 pixels
  // and a 27-pixel button give 16 + 45 + 16 + 27 + 16 = 120.
  const int height = padding + static_cast<int>(lines.size()) * lineHeight + padding + buttonHeight + padding;
  // Centred on the screen and clamped to 0, so a box larger than the screen starts at its top-left
  // corner.
  const int x = std::max(0, (DisplayWidth(display, screen) - width) / 2);
  const int y = std::max(0, (DisplayHeight(display, screen) - height) / 2);

  const Window box = XCreateSimpleWindow(display, root, x, y, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 1, black, white);
  // The button sits in the box's bottom-right corner, one padding in from each edge. As a child
  // window it gets its own Expose and pointer events.
  const Window button =
      XCreateSimpleWindow(display, box, width - padding - buttonWidth, height - padding - buttonHeight,
                          static_cast<unsigned>(buttonWidth), static_cast<unsigned>(buttonHeight), 1, black, white);
  XStoreName(display, box, title.c_str());
  const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
  // XStoreName sets WM_NAME, which is not marked as UTF-8; _NET_WM_NAME carries the title as UTF-8
  // for window managers that read it.
  XChangeProperty(display, box, XInternAtom(display, "_NET_WM_NAME", False), utf8String, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // An unsigned long, because Xlib takes format-32 property data as an array of longs.
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, box, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(display, box, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
  // Above the program's own window, which may fill the screen.
  const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(display, box, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // The window manager then sends a WM_DELETE_WINDOW client message instead of destroying the
  // window, and the loop treats that message as dismissal.
  XSetWMProtocols(display, box, &deleteWindow, 1);
  if (XSizeHints* hints = XAllocSizeHints()) {
    // Equal minimum and maximum sizes ask the window manager not to resize the box, since its
    // layout is computed only once.
    hints->flags = PPosition | PMinSize | PMaxSize;
    hints->x = x;
    hints->y = y;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
    XSetWMNormalHints(display, box, hints);
    XFree(hints);
  }
  // StructureNotifyMask brings the MapNotify used to take focus. Keys are read on the box, and
  // pointer events only on the button.
  XSelectInput(display, box, ExposureMask | KeyPressMask | StructureNotifyMask);
  XSelectInput(display, button, ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask);
  XGCValues values{};
  values.font = font->fid;
  values.foreground = black;
  values.background = white;
  // Made on the box but also used to draw into the button, a child with the same root and depth.
  GC gc = XCreateGC(display, box, GCFont | GCForeground | GCBackground, &values);
  // The subwindows are mapped first, so the button appears together with the box.
  XMapSubwindows(display, box);
  XMapRaised(display, box);

  bool pressed = false;  // the button is held down with the pointer over it
  bool done = false;
  while (!done) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        // Return, Space and Escape reach the box even where no window manager gives it the focus.
        if (event.xmap.window == box) {
          XWindowAttributes attributes;
          // Focus is set only once the box is viewable; asking for it earlier is an X error, which
          // the handler above ignores.
          if (XGetWindowAttributes(display, box, &attributes) && attributes.map_state == IsViewable) {
            XSetInputFocus(display, box, RevertToPointerRoot, CurrentTime);
          }
        }
        break;
      case Expose:
        // Only the last Expose of a series redraws, and it redraws the whole window.
        if (event.xexpose.count != 0) break;
        if (event.xexpose.window == box) {
          for (size_t i = 0; i < lines.size(); ++i) {
            XDrawString(display, box, gc, padding, padding + static_cast<int>(i) * lineHeight + font->ascent,
                        lines[i].c_str(), static_cast<int>(lines[i].size()));
          }
        } else if (event.xexpose.window == button) {
          XDrawString(display, button, gc, (buttonWidth - XTextWidth(font, okLabel, 2)) / 2,
                      (buttonHeight - font->ascent - font->descent) / 2 + font->ascent, okLabel, 2);
        }
        break;
      case ButtonPress:
        if (event.xbutton.window == button && event.xbutton.button == Button1) pressed = true;
        break;
      case ButtonRelease:
        // A click counts only when button 1 was pressed on the button and released with the
        // pointer still inside it, so dragging off cancels. Under the implicit pointer grab the
        // release is reported to the button even outside it, hence the bounds test.
        if (event.xbutton.window == button && event.xbutton.button == Button1 && pressed &&
            event.xbutton.x >= 0 && event.xbutton.y >= 0 && event.xbutton.x < buttonWidth &&
            event.xbutton.y < buttonHeight) {
          done = true;
        }
        pressed = false;
        break;
      case LeaveNotify:
        // The border is 2 pixels while the pointer is over the button and 1 otherwise, the only
        // hover feedback.
        if (event.xcrossing.window == button) XSetWindowBorderWidth(display, button, 1);
        break;
      case EnterNotify:
        if (event.xcrossing.window == button) XSetWindowBorderWidth(display, button, 2);
        break;
      case KeyPress: {
        // Index 0 takes the unshifted keysym, so Shift or Caps Lock do not change which keys
        // dismiss.
        const KeySym key = XLookupKeysym(&event.xkey, 0);
        if (key == XK_Return || key == XK_KP_Enter || key == XK_space || key == XK_Escape) done = true;
        break;
      }
      case ClientMessage:
        // Only WM_DELETE_WINDOW dismisses; any other client message is ignored.
        if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) done = true;
        break;
      default:
        break;
    }
  }
  // Resources are freed in reverse order. The display is closed before the previous handler is
  // restored, so errors raised while tearing down are still ignored.
  XFreeGC(display, gc);
  XDestroyWindow(display, box);
  XFreeFont(display, font);
  XCloseDisplay(display);
  XSetErrorHandler(previousErrorHandler);
  return true;
}

}  // namespace

void showMessageBox(MessageBoxKind kind, const std::string& title, const std::string& message) {
  // The hook is copied under the lock and called outside it, so a hook that blocks or calls
  // setMessageBoxHook cannot deadlock on hookMutex.
  MessageBoxHook hook;
  {
    std::lock_guard lock(hookMutex);
    hook = currentHook();
  }
  if (hook) {
    hook(kind, title, message);
    return;
  }
  const std::string text = title + "\n\n" + message;
  if (showXlibMessageBox(title, text)) return;
  // SDL is reached only when the Xlib box could not be shown. Error is the default flag, and the
  // two tests pick the other kinds.
  Uint32 flags = SDL_MESSAGEBOX_ERROR;
  if (kind == MessageBoxKind::Warning) flags = SDL_MESSAGEBOX_WARNING;
  if (kind == MessageBoxKind::Information) flags = SDL_MESSAGEBOX_INFORMATION;
  // SDL returns 0 on success; any other result leaves standard error as the last resort.
  if (SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr) == 0) return;
  std::fprintf(stderr, "%s\n", text.c_str());
}

void setMessageBoxHook(MessageBoxHook hook) {
  // A box already showing keeps the hook it copied; the new one applies from the next call.
  std::lock_guard lock(hookMutex);
  currentHook() = std::move(hook);
}

}  // namespace platform
