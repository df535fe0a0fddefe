/*
 * Reads and drives the X display for the window tests. Each free function opens its own connection
 * through open_display, which also installs the process-wide error handler on first use.
 * find_window walks the window tree depth first, and find_window_rect, send_close_request and
 * send_key locate their target with it. Pixels come either from XGetImage (capture_on) or, inside
 * a ScreenReader, from one MIT-SHM segment sized by its first capture; both paths go through
 * to_rgb into an Image. save_png streams an Image as binary PPM into convert.
 */
#include "screen_capture.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

// Last: Xlib's macros (Success, Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace larkwell::testing {

namespace fs = std::filesystem;

// Rgb channels are uint8_t and are promoted to int before the subtraction, so a difference cannot
// wrap; e.g. pixel r=200 against want r=190 gives 10, within the default 12.
bool near(Rgb pixel, Rgb want, int tolerance) {
    return std::abs(pixel.r - want.r) <= tolerance && std::abs(pixel.g - want.g) <= tolerance &&
           std::abs(pixel.b - want.b) <= tolerance;
}

int count_near(const Image& image, Rect area, Rgb colour, int tolerance) {
    int count = 0;
    // The loop bounds clip the area to the image, so negative or oversized areas are allowed; e.g.
    // x=-5, width=10 on a 4-wide image scans x 0..3. An area wholly outside the image gives 0.
    for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, image.height()); ++y)
        for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, image.width()); ++x)
            if (near(image.at(x, y), colour, tolerance)) ++count;
    return count;
}

namespace {

// Windows come and go while the test reads them (the tracking window, the
// main window closing on quit); Xlib's default handler would end the test
// process on the first BadWindow. The failed call returns 0 instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* open_display() {
    static std::once_flag installed;
    // XSetErrorHandler is process-wide, so it is installed once, before the first connection, even
    // when several threads open displays.
    std::call_once(installed, [] { XSetErrorHandler(ignore_x_error); });
    // A null name means the DISPLAY environment variable; the result is null when no server is
    // reachable, and every caller checks for that.
    return XOpenDisplay(nullptr);
}

// Lets a unique_ptr close the connection on every return path; unique_ptr never calls it for a
// null display.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Depth first: each child is compared, then its whole subtree is searched before the next sibling,
// so the first viewable match in that order wins. Returns 0 when nothing matches.
Window find_window(Display* display, Window root, const std::string& title) {
    Window parent = 0, *children = nullptr;
    unsigned count = 0;
    // The by-value root parameter receives XQueryTree's root output, which is not used afterwards.
    // A failed query (e.g. a window destroyed meanwhile) ends this branch with 0.
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        // When XGetWindowAttributes fails, the attributes stay zeroed and the window counts as not
        // viewable.
        const bool viewable =
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable;
        // XFetchName can succeed and still leave the name null, so both are checked before
        // comparing and freeing.
        if (XFetchName(display, children[i], &name) && name) {
            // GTK also names its unmapped group-leader window; only the shown one counts.
            if (viewable && title == name) found = children[i];
            XFree(name);
        }
        // Recursion happens only while nothing has been found, so the first match also stops the
        // sibling loop.
        if (!found) found = find_window(display, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

// XWindowAttributes gives x/y relative to the parent (a frame when a window manager reparents), so
// the root position comes from translating the window's origin (0,0) into root coordinates
// instead.
std::optional<Rect> find_window_rect(const std::string& title) {
    std::unique_ptr<Display, DisplayCloser> display(open_display());
    if (!display) return std::nullopt;
    const Window root = DefaultRootWindow(display.get());
    const Window window = find_window(display.get(), root, title);
    if (!window) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display.get(), window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    return Rect{x, y, attributes.width, attributes.height};
}

// An ICCCM WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. True means only that the message
// was sent, not that the window closed. XInternAtom with False creates either atom if the server
// lacks it.
bool send_close_request(const std::string& title) {
    std::unique_ptr<Display, DisplayCloser> display(open_display());
    if (!display) return false;
    const Window window = find_window(display.get(), DefaultRootWindow(display.get()), title);
    if (!window) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With NoEventMask, a client message goes to the client that created the window.
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
    return true;
}

// The keysym name is resolved to a keycode of the current keymap; a name no key produces gives
// keycode 0 and false. Press then release are sent with propagation on, each with the mask
// matching its type.
bool send_key(const std::string& title, const std::string& key) {
    std::unique_ptr<Display, DisplayCloser> display(open_display());
    if (!display) return false;
    const Window root = DefaultRootWindow(display.get());
    const Window window = find_window(display.get(), root, title);
    const KeySym symbol = XStringToKeysym(key.c_str());
    // Both lookups run before either is checked; a missing window or an unknown keysym name both
    // give false.
    if (!window || symbol == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(display.get(), symbol);
    if (code == 0) return false;
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent event{};
        event.xkey.type = type;
        event.xkey.display = display.get();
        event.xkey.window = window;
        event.xkey.root = root;
        event.xkey.time = CurrentTime;
        event.xkey.same_screen = True;
        event.xkey.keycode = code;
        XSendEvent(display.get(), window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    XFlush(display.get());
    return true;
}

bool window_manager_running() {
    std::unique_ptr<Display, DisplayCloser> display(open_display());
    if (!display) return false;
    // ICCCM: a window manager owns the selection WM_S<screen>.
    const std::string name = "WM_S" + std::to_string(DefaultScreen(display.get()));
    return XGetSelectionOwner(display.get(), XInternAtom(display.get(), name.c_str(), False)) != 0;
}

std::optional<Rect> screen_rect() {
    std::unique_ptr<Display, DisplayCloser> display(open_display());
    if (!display) return std::nullopt;
    const int screen = DefaultScreen(display.get());
    // The size of the default screen only; its origin is always 0,0.
    return Rect{0, 0, DisplayWidth(display.get(), screen), DisplayHeight(display.get(), screen)};
}

namespace {

// The server's pixels of `image` (of `area`'s size) as RGB.
Image to_rgb(const XImage* image, Rect area) {
    // Counts the mask's trailing zero bits, i.e. how far a channel is shifted; e.g. 0x00FF0000
    // gives 16. An empty mask gives 0.
    const auto shift = [](unsigned long mask) {
        int bits = 0;
        while (mask && !(mask & 1)) mask >>= 1, ++bits;
        return bits;
    };
    const int red = shift(image->red_mask), green = shift(image->green_mask), blue = shift(image->blue_mask);
    std::vector<std::uint8_t> rgb;
    // Sizes are multiplied as size_t so large areas cannot overflow int.
    rgb.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 3);
    // Fast path for 32 bits per pixel in least-significant-first byte order: the four bytes are
    // assembled into the pixel value directly. Anything else takes the XGetPixel loop below.
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
        // The usual TrueColor layout: read the pixels in place.
        for (int y = 0; y < area.height; ++y) {
            // Rows start bytes_per_line apart, which can exceed width*4 when the server pads rows.
            const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) +
                              static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
            for (int x = 0; x < area.width; ++x) {
                const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * 4;
                const unsigned long pixel = static_cast<unsigned long>(p[0]) | static_cast<unsigned long>(p[1]) << 8 |
                                            static_cast<unsigned long>(p[2]) << 16 |
                                            static_cast<unsigned long>(p[3]) << 24;
                // e.g. with red_mask 0x00FF0000, red is 16, so the third byte of the pixel becomes
                // the red sample.
                rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> red));
                rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> green));
                rgb.push_back(static_cast<std::uint8_t>((pixel & image->blue_mask) >> blue));
            }
        }
        return Image(area.width, area.height, std::move(rgb));
    }
    // XGetPixel handles any depth and byte order, at the cost of one call per pixel.
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(const_cast<XImage*>(image), x, y);
            rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> red));
            rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> green));
            rgb.push_back(static_cast<std::uint8_t>((pixel & image->blue_mask) >> blue));
        }
    }
    return Image(area.width, area.height, std::move(rgb));
}

std::optional<Image> capture_on(Display* display, Rect area) {
    if (!display || area.width <= 0 || area.height <= 0) return std::nullopt;
    // Reads from the root window, so overlapping windows and decorations appear as on screen.
    // XGetImage gives null on failure, e.g. for an area reaching past the screen.
    XImage* raw = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!raw) return std::nullopt;
    // to_rgb copies the pixels into the Image, so the XImage can be destroyed when this scope
    // ends.
    const std::unique_ptr<XImage, ImageDestroyer> image(raw);
    return to_rgb(image.get(), area);
}

}  // namespace

// The shared-memory image of a ScreenReader: the server writes the pixels
// straight into it, with no copy through the connection.
struct ScreenReader::Shared {
    // shmid and shmaddr are set only after a successful shmget and shmat in capture().
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    // The size the image was created with; only captures of this width and height use the segment.
    Rect area;
    // XDestroyImage would free image->data, which points into the shared segment, so data is
    // cleared first and the segment is released by shmdt only.
    ~Shared() {
        if (segment.shmaddr) shmdt(segment.shmaddr);
        if (image) {
            image->data = nullptr;  // the segment's, detached above
            XDestroyImage(image);
        }
    }
};

std::optional<Image> capture_screen(Rect area) {
    std::unique_ptr<Display, DisplayCloser> display(open_display());
    // The connection is closed on return, after the pixels have already been copied into the
    // Image.
    return capture_on(display.get(), area);
}

// Held as void* so the header needs no Xlib include; it stays null when no display opens, and
// capture() then returns nullopt.
ScreenReader::ScreenReader() : display_(open_display()) {}

// The server detaches first and XSync waits for it, so the segment is released locally only once
// the server no longer uses it; the display closes last because the image belongs to it.
ScreenReader::~ScreenReader() {
    auto* display = static_cast<Display*>(display_);
    if (display && shared_ && shared_->segment.shmid) XShmDetach(display, &shared_->segment);
    if (display) XSync(display, False);
    shared_.reset();
    if (display) XCloseDisplay(display);
}

// Shared memory is set up on the first capture with a positive size, using that area's size. Any
// failure on the way leaves shm_refused_ true, so setup is not retried and later captures use
// XGetImage.
std::optional<Image> ScreenReader::capture(Rect area) {
    auto* display = static_cast<Display*>(display_);
    if (!display || area.width <= 0 || area.height <= 0) return std::nullopt;
    if (!shared_ && !shm_refused_) {
        shm_refused_ = true;  // until the segment is attached below
        if (XShmQueryExtension(display)) {
            auto shared = std::make_unique<Shared>();
            const int screen = DefaultScreen(display);
            shared->image = XShmCreateImage(
                display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                nullptr, &shared->segment, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
            if (shared->image) {
                // Segment size is bytes_per_line times height as reported by the created image,
                // covering any row padding; e.g. 1920x1080 at 7680 bytes per row gives 8294400
                // bytes.
                const int id = shmget(
                    IPC_PRIVATE,
                    static_cast<std::size_t>(shared->image->bytes_per_line) * static_cast<std::size_t>(area.height),
                    IPC_CREAT | 0600);
                if (id >= 0) {
                    void* address = shmat(id, nullptr, 0);
                    // Marked for removal right after attaching, so the segment disappears once
                    // both this process and the server have detached, even if the test dies.
                    shmctl(id, IPC_RMID, nullptr);  // freed once both sides have detached
                    // shmat reports failure as (void*)-1, not null; Shared's destructor then skips
                    // shmdt because shmaddr is still null.
                    if (address != reinterpret_cast<void*>(-1)) {
                        shared->segment.shmid = id;
                        shared->segment.shmaddr = shared->image->data = static_cast<char*>(address);
                        shared->segment.readOnly = False;
                        shared->area = area;
                        if (XShmAttach(display, &shared->segment)) {
                            // Waits until the server has handled the attach before the segment is
                            // first used.
                            XSync(display, False);
                            shared_ = std::move(shared);
                            shm_refused_ = false;
                        }
                    }
                }
            }
        }
    }
    // The position may change between calls, but the size must match the segment; e.g. after a
    // first 1920x1080 capture, a 200x100 capture falls through to XGetImage, and so does a failed
    // XShmGetImage.
    if (shared_ && shared_->area.width == area.width && shared_->area.height == area.height &&
        XShmGetImage(display, DefaultRootWindow(display), shared_->image, area.x, area.y, AllPlanes))
        return to_rgb(shared_->image, area);
    return capture_on(display, area);
}

bool save_png(const Image& image, const fs::path& png) {
    // Creates any missing folders of the PNG's path before convert writes the file.
    fs::create_directories(png.parent_path());
    // Test-owned paths: no quote characters in them.
    const std::string command = "convert ppm:- '" + png.string() + "' 2>/dev/null";
    std::FILE* out = popen(command.c_str(), "w");
    if (!out) return false;
    // A binary PPM header, e.g. a 2x1 image gives "P6\n2 1\n255\n" followed by 6 sample bytes.
    std::fprintf(out, "P6\n%d %d\n255\n", image.width(), image.height());
    bool written = true;
    // Writing stops at the first short write, e.g. when convert has exited.
    for (int y = 0; y < image.height() && written; ++y) {
        for (int x = 0; x < image.width() && written; ++x) {
            const Rgb p = image.at(x, y);
            const std::uint8_t sample[3] = {p.r, p.g, p.b};
            written = std::fwrite(sample, 1, 3, out) == 3;
        }
    }
    // pclose waits for convert to finish and returns its status, so true means the PNG is complete
    // and every sample was written.
    return pclose(out) == 0 && written;
}

}  // namespace larkwell::testing
