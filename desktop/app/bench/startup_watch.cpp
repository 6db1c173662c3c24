// Watches a program's window come up on the X display, for the start-up benchmark: when the
// window named "Tessaline" is shown, when it first shows content (more than 40 colours: text and
// controls, not an empty or single-colour window), and, when a pixel is given, when that pixel
// takes a colour (the first screen's own mark). It polls every few milliseconds, which a shell
// loop around xdotool and ImageMagick (50 ms a round) cannot.
//   startup_watch <start, ms since the epoch> <limit ms> [<x> <y> <RRGGBB>]
// Prints "window_ms paint_ms mark_ms", each counted from the start given, or "none".

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

constexpr const char* kTitle = "Tessaline";
constexpr std::size_t kContentColours = 40;
constexpr auto kPoll = std::chrono::milliseconds(4);
// The engine may blend the colour of a control a little.
constexpr int kTolerance = 8;

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool titled(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  const bool match = std::string(name) == kTitle;
  XFree(name);
  return match;
}

// The shown window with the title, anywhere below the root (the window manager frames it).
std::optional<Window> find_shown(Display* display, Window parent) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (titled(display, children[i])) {
      found = children[i];
    } else {
      found = find_shown(display, children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool near(unsigned long pixel, unsigned long wanted) {
  for (int shift : {16, 8, 0}) {
    const int d = static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((wanted >> shift) & 0xff);
    if (d <= -kTolerance || d >= kTolerance) return false;
  }
  return true;
}

struct Mark {
  int x = 0;
  int y = 0;
  unsigned long colour = 0;
};

// A window that goes or moves between two calls is an error of the protocol, not of the watch.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string shown(std::optional<long long> ms) { return ms ? std::to_string(*ms) : "none"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::fprintf(stderr, "usage: startup_watch <start epoch ms> <limit ms> [<x> <y> <RRGGBB>]\n");
    return 2;
  }
  const long long start = std::atoll(argv[1]);
  const long long limit = std::atoll(argv[2]);
  std::optional<Mark> mark;
  if (argc == 6) mark = Mark{std::atoi(argv[3]), std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 16)};

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "startup_watch: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(&ignore_errors);
  const Window root = DefaultRootWindow(display);
  std::optional<long long> window_ms, paint_ms, mark_ms;
  std::optional<Window> window;
  while (now_ms() - start < limit) {
    if (!window) {
      window = find_shown(display, root);
      if (window) window_ms = now_ms() - start;
    }
    if (window) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, *window, &attributes) == 0) break;  // gone
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(display, *window, root, 0, 0, &x, &y, &child);
      const auto width = static_cast<unsigned>(attributes.width);
      const auto height = static_cast<unsigned>(attributes.height);
      // From the screen, as a user sees it (the window's own contents may not be drawn yet).
      if (XImage* image = XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap)) {
        if (!paint_ms) {
          std::unordered_set<unsigned long> colours;
          for (unsigned py = 0; py < height && colours.size() <= kContentColours; py += 2) {
            for (unsigned px = 0; px < width && colours.size() <= kContentColours; ++px) {
              colours.insert(XGetPixel(image, static_cast<int>(px), static_cast<int>(py)) & 0xffffff);
            }
          }
          if (colours.size() > kContentColours) paint_ms = now_ms() - start;
        }
        if (mark && !mark_ms && mark->x < static_cast<int>(width) && mark->y < static_cast<int>(height) &&
            near(XGetPixel(image, mark->x, mark->y) & 0xffffff, mark->colour)) {
          mark_ms = now_ms() - start;
        }
        XDestroyImage(image);
      }
      if (paint_ms && (!mark || mark_ms)) break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  XCloseDisplay(display);
  std::printf("%s %s %s\n", shown(window_ms).c_str(), shown(paint_ms).c_str(), shown(mark_ms).c_str());
  return 0;
}
