// The GTK form of the native view settings (WebKitGTK under GTK 3 on X11).
// The functions are looked up at run time in the already loaded WebKitGTK,
// GTK, GDK, cairo and Xext libraries, so the build needs none of their
// headers; each one returns false when a symbol is missing or a handle is
// null (native_window: the GtkWindow, native_web_view: the WebKitWebView).
// Thread: main thread, except paint_without_compositing().
#if !defined(__APPLE__)

#include "shell/native_view.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace larkwell::shell {

namespace {

template <typename Fn>
Fn lookup(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// CAIRO_CONTENT_COLOR, CAIRO_FORMAT_RGB24: values of their
// stable C enums.
constexpr int CONTENT_COLOR = 0x1000;
constexpr int FORMAT_RGB24 = 1;

// The GDK window of a realized GTK widget; null when it has none.
void* gdk_window_of(void* widget) {
    auto get_window = lookup<void* (*)(void*)>("gtk_widget_get_window");
    return widget && get_window ? get_window(widget) : nullptr;
}

// Sets the bounding shape of the window's X window straight through
// libXext: GDK would defer a shape change of an unmapped window to its next
// map, after the window manager has framed it. Empty or whole.
bool set_x_shape(void* gdk_window, bool empty) {
    auto xid_of = lookup<unsigned long (*)(void*)>("gdk_x11_window_get_xid");
    auto display_of = lookup<void* (*)(void*)>("gdk_window_get_display");
    auto xdisplay_of = lookup<void* (*)(void*)>("gdk_x11_display_get_xdisplay");
    auto combine_mask = lookup<void (*)(void*, unsigned long, int, int, int, unsigned long, int)>("XShapeCombineMask");
    auto combine_rectangles =
        lookup<void (*)(void*, unsigned long, int, int, int, void*, int, int, int)>("XShapeCombineRectangles");
    if (!gdk_window || !xid_of || !display_of || !xdisplay_of || !combine_mask || !combine_rectangles) return false;
    void* display = xdisplay_of(display_of(gdk_window));
    const unsigned long xid = xid_of(gdk_window);
    if (!display || !xid) return false;
    constexpr int SHAPE_BOUNDING = 0, SHAPE_SET = 0, UNSORTED = 0;
    if (empty)
        combine_rectangles(display, xid, SHAPE_BOUNDING, 0, 0, nullptr, 0, SHAPE_SET, UNSORTED);
    else
        combine_mask(display, xid, SHAPE_BOUNDING, 0, 0, 0, SHAPE_SET);
    return true;
}

// Whether the picture holds more than one colour: a view that has not
// painted yet is one flat colour (white or the frame's grey).
bool more_than_one_colour(const unsigned char* data, int width, int height, int stride) {
    if (!data || width <= 0 || height <= 0) return false;
    const auto pixel = [&](int x, int y) {
        const unsigned char* p = data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
        return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
    };
    const std::uint32_t first = pixel(0, 0);
    int other = 0;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) other += pixel(x, y) != first ? 1 : 0;
    return other > (width / 2) * (height / 2) / 100;
}

// The view that the next created web view is to be related to, and whether
// one was (main thread; see SharedWebProcess).
void* related_view = nullptr;
bool related_view_used = false;

}  // namespace

SharedWebProcess::SharedWebProcess(void* native_web_view) {
    related_view = native_web_view;
    related_view_used = false;
}

SharedWebProcess::~SharedWebProcess() { related_view = nullptr; }

bool SharedWebProcess::shared() const { return related_view_used; }

void paint_without_compositing() {
    // WebKitGTK's documented switch; its settings' acceleration policy, set
    // on a view already created, left the page unloaded.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    // GTK's own GL serves only GL widgets, which the window has none of; its
    // probe of the display's GL visuals at start-up would load the system's
    // GL driver into the process for nothing (WebKit loads its own EGL).
    ::setenv("GDK_GL", "disable", 0);
    // WebKit's UI process opens an EGL display only to hand the web process
    // a render device and to offer it DMA-BUF buffers; without a GPU that
    // display is Mesa's software driver, whose libLLVM alone is 44 MB resident
    // in the installer. With a device named that does not exist and frames
    // in shared memory, the UI process loads no GL driver at all (the web
    // process still loads its own for painting); the page draws the same.
    ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent", 0);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

bool register_scheme_as_secure(void* native_web_view, std::string_view scheme) {
    using GetContext = void* (*)(void*);
    using GetSecurityManager = void* (*)(void*);
    using Register = void (*)(void*, const char*);
    auto get_context = lookup<GetContext>("webkit_web_view_get_context");
    auto get_security_manager = lookup<GetSecurityManager>("webkit_web_context_get_security_manager");
    auto as_secure = lookup<Register>("webkit_security_manager_register_uri_scheme_as_secure");
    auto as_cors = lookup<Register>("webkit_security_manager_register_uri_scheme_as_cors_enabled");
    if (!native_web_view || !get_context || !get_security_manager || !as_secure || !as_cors) return false;
    void* context = get_context(native_web_view);
    void* manager = context ? get_security_manager(context) : nullptr;
    if (!manager) return false;
    const std::string name(scheme);
    as_secure(manager, name.c_str());
    as_cors(manager, name.c_str());
    return true;
}

bool disable_drop_target(void* native_web_view) {
    using DragDestUnset = void (*)(void*);
    auto unset = lookup<DragDestUnset>("gtk_drag_dest_unset");
    if (!native_web_view || !unset) return false;
    unset(native_web_view);
    return true;
}

bool grab_keyboard_focus(void* native_web_view) {
    using GrabFocus = void (*)(void*);
    auto grab = lookup<GrabFocus>("gtk_widget_grab_focus");
    if (!native_web_view || !grab) return false;
    grab(native_web_view);
    return true;
}

bool conceal_window(void* native_window) {
    auto realize = lookup<void (*)(void*)>("gtk_widget_realize");
    auto override_redirect = lookup<void (*)(void*, int)>("gdk_window_set_override_redirect");
    if (!native_window || !realize || !override_redirect) return false;
    realize(native_window);
    void* window = gdk_window_of(native_window);
    if (!window || !set_x_shape(window, true)) return false;
    override_redirect(window, 1);
    return true;
}

bool paint_behind(void* native_window, void* native_web_view) {
    auto create_image = lookup<void* (*)(int, int, int)>("cairo_image_surface_create");
    auto image_data = lookup<unsigned char* (*)(void*)>("cairo_image_surface_get_data");
    auto image_stride = lookup<int (*)(void*)>("cairo_image_surface_get_stride");
    auto surface_flush = lookup<void (*)(void*)>("cairo_surface_flush");
    auto surface_destroy = lookup<void (*)(void*)>("cairo_surface_destroy");
    auto create_similar = lookup<void* (*)(void*, int, int, int)>("gdk_window_create_similar_surface");
    auto cairo_create = lookup<void* (*)(void*)>("cairo_create");
    auto cairo_destroy = lookup<void (*)(void*)>("cairo_destroy");
    auto set_source_surface = lookup<void (*)(void*, void*, double, double)>("cairo_set_source_surface");
    auto cairo_paint = lookup<void (*)(void*)>("cairo_paint");
    auto pattern_create = lookup<void* (*)(void*)>("cairo_pattern_create_for_surface");
    auto pattern_destroy = lookup<void (*)(void*)>("cairo_pattern_destroy");
    auto set_background = lookup<void (*)(void*, void*)>("gdk_window_set_background_pattern");
    auto widget_draw = lookup<void (*)(void*, void*)>("gtk_widget_draw");
    auto allocated_width = lookup<int (*)(void*)>("gtk_widget_get_allocated_width");
    auto allocated_height = lookup<int (*)(void*)>("gtk_widget_get_allocated_height");
    auto translate = lookup<int (*)(void*, void*, int, int, int*, int*)>("gtk_widget_translate_coordinates");
    auto window_width = lookup<int (*)(void*)>("gdk_window_get_width");
    auto window_height = lookup<int (*)(void*)>("gdk_window_get_height");
    if (!create_image || !image_data || !image_stride || !surface_flush || !surface_destroy || !create_similar ||
        !cairo_create || !cairo_destroy || !set_source_surface || !cairo_paint || !pattern_create || !pattern_destroy ||
        !set_background || !widget_draw || !allocated_width || !allocated_height || !translate || !window_width ||
        !window_height || !native_web_view)
        return false;
    void* window = gdk_window_of(native_window);
    if (!window) return false;
    const int width = allocated_width(native_web_view), height = allocated_height(native_web_view);
    int x = 0, y = 0;
    if (width <= 0 || height <= 0 || !translate(native_web_view, native_window, 0, 0, &x, &y)) return false;

    // What the view would draw now, read back to see whether it is painted.
    void* picture = create_image(FORMAT_RGB24, width, height);
    void* cr = cairo_create(picture);
    widget_draw(native_web_view, cr);
    cairo_destroy(cr);
    surface_flush(picture);
    const bool painted = more_than_one_colour(image_data(picture), width, height, image_stride(picture));
    if (painted) {
        // The window's own background: the X server shows it the moment the
        // window becomes visible, before the toolkit has drawn anything.
        void* background = create_similar(window, CONTENT_COLOR, window_width(window), window_height(window));
        cr = cairo_create(background);
        set_source_surface(cr, picture, x, y);
        cairo_paint(cr);
        cairo_destroy(cr);
        // Cairo may hold what was drawn on an X surface in a client-side image
        // until the surface is flushed; the X server would otherwise take the
        // pixmap as the background while still black.
        surface_flush(background);
        void* pattern = pattern_create(background);
        set_background(window, pattern);
        pattern_destroy(pattern);
        surface_destroy(background);
    }
    surface_destroy(picture);
    return painted;
}

bool unconceal_window(void* native_window) {
    auto hide = lookup<void (*)(void*)>("gdk_window_hide");
    auto show = lookup<void (*)(void*)>("gdk_window_show");
    auto override_redirect = lookup<void (*)(void*, int)>("gdk_window_set_override_redirect");
    void* window = gdk_window_of(native_window);
    if (!window || !hide || !show || !override_redirect) return false;
    // Only the X window is unmapped and mapped again, for the window manager
    // to take it on: the toolkit's widgets stay mapped, so the web view
    // keeps its picture, and the window's background shows it at once.
    hide(window);
    override_redirect(window, 0);
    set_x_shape(window, false);
    show(window);
    return true;
}

}  // namespace larkwell::shell

// wxWidgets creates every WebKitGTK view with webkit_web_view_new() and
// offers no way to relate one to another. The executable's definition below
// is the one the dynamic linker binds wxWidgets' call to (the executable comes
// first in the lookup order): with no SharedWebProcess alive it hands over to
// WebKit's own function unchanged; with one, it builds the view with the
// "related-view" property alone (webkit_web_view_new_with_related_view() would
// also share the related view's user content manager, and with it the bridge's
// message handler).
extern "C" __attribute__((visibility("default"))) void* webkit_web_view_new() {
    using Plain = void* (*)();
    using GetType = unsigned long (*)();
    using NewObject = void* (*)(unsigned long, const char*, ...);
    static const auto plain = reinterpret_cast<Plain>(dlsym(RTLD_NEXT, "webkit_web_view_new"));
    auto get_type = larkwell::shell::lookup<GetType>("webkit_web_view_get_type");
    auto new_object = larkwell::shell::lookup<NewObject>("g_object_new");
    void* related = std::exchange(larkwell::shell::related_view, nullptr);
    if (related && get_type && new_object) {
        larkwell::shell::related_view_used = true;
        return new_object(get_type(), "related-view", related, nullptr);
    }
    return plain ? plain() : nullptr;
}

#endif
