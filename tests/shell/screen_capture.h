// Screenshots of the X display for the window tests, and what a test needs to
// read them: the screen rectangle of a top-level window and the colours of
// the pixels.
//
// A test checks the very picture it keeps: capture_screen() reads the pixels
// from the X server, save_png() writes that same picture as an artefact.
// Errors: an empty optional / false when the display or a tool failed.
// Thread: any; each call opens its own display connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkwell::testing {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// An RGB picture, rows top to bottom.
class Image {
public:
    Image(int width, int height, std::vector<std::uint8_t> rgb)
        : width_(width), height_(height), rgb_(std::move(rgb)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const {
        const std::size_t i =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3;
        return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
    }

private:
    int width_, height_;
    std::vector<std::uint8_t> rgb_;
};

// Each channel within `tolerance` of `want` (antialiased edges and colour
// management shift colours slightly).
bool near(Rgb pixel, Rgb want, int tolerance = 12);

// Pixels of `area` (clipped to the image) near `colour`.
int count_near(const Image& image, Rect area, Rgb colour, int tolerance = 12);

// The viewable top-level window named `title` on the screen, in root
// coordinates; nullopt when there is none.
std::optional<Rect> find_window_rect(const std::string& title);

// What the screen shows inside `area` (root coordinates), read straight from
// the X server: fast enough to poll a view that lasts a few hundred
// milliseconds. nullopt when the display cannot be read.
std::optional<Image> capture_screen(Rect area);

// A burst of pictures over one display connection: capture_screen() without
// opening a connection each time, the server writing the pixels into memory
// shared with the test (MIT-SHM, for the size of the first area asked; other
// sizes, or a server without it, go through the connection) and the 32-bit
// pixels converted directly, so that a picture of the whole screen is taken
// every few milliseconds. Thread: one thread at a time.
class ScreenReader {
public:
    ScreenReader();
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    // nullopt when the display cannot be read.
    std::optional<Image> capture(Rect area);

private:
    struct Shared;
    void* display_;
    std::unique_ptr<Shared> shared_;
    bool shm_refused_ = false;
};

// What the close button does: WM_DELETE_WINDOW to the shown top-level window
// of that title. False when there is no such window.
bool send_close_request(const std::string& title);

// A key press and release (an X keysym name: "Escape", "Return", "Tab") sent
// to the shown top-level window of that title, as the keyboard would deliver
// it to the focused window. False when there is no such window or key.
bool send_key(const std::string& title, const std::string& key);

// Whether a window manager runs on the display.
bool window_manager_running();

// The whole screen, in root coordinates.
std::optional<Rect> screen_rect();

// Writes `image` as a PNG (folders created) through ImageMagick's `convert`.
bool save_png(const Image& image, const std::filesystem::path& png);

}  // namespace larkwell::testing
