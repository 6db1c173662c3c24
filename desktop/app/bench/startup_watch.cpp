// Watches a program's window come up on the X display, for the start-up benchmark: when the
// window named "Tessaline" is shown, when it first shows content (more than 40 colours: text and
// controls, not an empty or single-colour window), and, when a pixel is given, when that pixel
// takes a colour (the first screen's own mark). It polls every few milliseconds, which a shell
// loop around xdotool and ImageMagick (50 ms a round) cannot. It reads the screen through shared
// memory and looks at the colours only once the window is no longer one colour, so that it takes
// little from the programs it times, even on two cores.
//   startup_watch <start, ms since the epoch> <limit ms> [<x> <y> <RRGGBB>]
// Prints "window_ms paint_ms mark_ms", each counted from the start given, or "none".

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

constexpr const char* kTitle = "Tessaline";
constexpr std::size_t kContentColours = 40;
constexpr auto kPoll = std::chrono::milliseconds(8);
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

// The screen's pixels of one area, through shared memory where the server offers it.
class Grab {
 public:
  Grab(Display* display, unsigned width, unsigned height) : display_(display) {
    if (XShmQueryExtension(display) == 0) return;
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    const auto depth = static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display)));
    image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment_, width, height);
    if (image_ == nullptr) return;
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      drop();
      return;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // gone once both sides let go
    segment_.readOnly = False;
    if (image_->data == reinterpret_cast<char*>(-1) || XShmAttach(display, &segment_) == 0) {
      drop();
      return;
    }
    XSync(display, False);
    attached_ = true;
  }
  ~Grab() {
    if (attached_) XShmDetach(display_, &segment_);
    drop();
  }
  Grab(const Grab&) = delete;
  Grab& operator=(const Grab&) = delete;

  // The area at (x, y) on the root window; null when it cannot be read.
  XImage* take(Window root, int x, int y, unsigned width, unsigned height) {
    if (attached_ && width == static_cast<unsigned>(image_->width) && height == static_cast<unsigned>(image_->height)) {
      return XShmGetImage(display_, root, image_, x, y, AllPlanes) != 0 ? image_ : nullptr;
    }
    if (copy_ != nullptr) XDestroyImage(copy_);
    copy_ = XGetImage(display_, root, x, y, width, height, AllPlanes, ZPixmap);
    return copy_;
  }

 private:
  void drop() {
    if (image_ != nullptr) {
      if (image_->data != nullptr && image_->data != reinterpret_cast<char*>(-1)) shmdt(image_->data);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (copy_ != nullptr) XDestroyImage(copy_);
    copy_ = nullptr;
  }

  Display* display_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  XImage* copy_ = nullptr;
  bool attached_ = false;
};

// The pixel at (x, y) as 0xRRGGBB; a 32-bit image (the usual one) is read directly, as this runs
// on every pixel several times a second.
unsigned long pixel_at(XImage* image, int x, int y) {
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    std::uint32_t value = 0;
    std::memcpy(&value, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line + x * 4, sizeof value);
    return value & 0xffffff;
  }
  return XGetPixel(image, x, y) & 0xffffff;
}

// One colour over the whole image (an empty or not yet drawn window): no need to count them.
bool uniform(XImage* image) {
  const unsigned long first = pixel_at(image, 0, 0);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      if (pixel_at(image, x, y) != first) return false;
    }
  }
  return true;
}

std::size_t colours_up_to(XImage* image, std::size_t limit) {
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < image->height && colours.size() <= limit; ++y) {
    for (int x = 0; x < image->width && colours.size() <= limit; ++x) colours.insert(pixel_at(image, x, y));
  }
  return colours.size();
}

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
  std::unique_ptr<Grab> grab;
  unsigned grab_width = 0, grab_height = 0;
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
      if (!grab || grab_width != width || grab_height != height) {
        grab = std::make_unique<Grab>(display, width, height);
        grab_width = width;
        grab_height = height;
      }
      // From the screen, as a user sees it (the window's own contents may not be drawn yet).
      if (XImage* image = grab->take(root, x, y, width, height)) {
        if (!paint_ms && !uniform(image) && colours_up_to(image, kContentColours) > kContentColours) {
          paint_ms = now_ms() - start;
        }
        if (mark && !mark_ms && mark->x < image->width && mark->y < image->height &&
            near(pixel_at(image, mark->x, mark->y), mark->colour)) {
          mark_ms = now_ms() - start;
        }
      }
      if (paint_ms && (!mark || mark_ms)) break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  grab.reset();
  XCloseDisplay(display);
  std::printf("%s %s %s\n", shown(window_ms).c_str(), shown(paint_ms).c_str(), shown(mark_ms).c_str());
  return 0;
}
