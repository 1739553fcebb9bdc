#include "platform/desktop/tray.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <dlfcn.h>
#include <glib/gstdio.h>

#include "platform/fs/fs.hpp"

namespace platform::desktop {
namespace {

// The few entry points of the indicator library, resolved with dlsym. The signatures
// are those of the library's public C interface (GObject-based).
using NewWithPathFn = void* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
using SetStatusFn = void (*)(void* self, int status);
using SetMenuFn = void (*)(void* self, GtkMenu* menu);
using SetWidgetFn = void (*)(void* self, GtkWidget* item);
using SetTextFn = void (*)(void* self, const char* text);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

GtkWidget* find_item(GtkWidget* menu, const std::string& id) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l && !found; l = l->next) {
        if (menu_item_id(GTK_WIDGET(l->data)) == id) found = GTK_WIDGET(l->data);
    }
    g_list_free(children);
    return found;
}

}  // namespace

namespace {

// A directory only this user can enter: $XDG_RUNTIME_DIR/<name> (made once, then reused,
// so runs leave nothing behind there), else a fresh one in the temporary directory, where
// a predictable name could be taken by someone else first.
Result<std::string> private_dir(const std::string& name) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime && g_path_is_absolute(runtime) && g_file_test(runtime, G_FILE_TEST_IS_DIR)) {
        std::string dir = std::string(runtime) + "/" + name;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("cannot create " + dir + ": " + std::string(g_strerror(errno)));
        }
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            ::chmod(dir.c_str(), 0700);
            return dir;
        }
    }
    std::string pattern = std::string(g_get_tmp_dir()) + "/" + name + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!g_mkdtemp_full(buf.data(), 0700)) {
        return fail("cannot create the icon directory: " + std::string(g_strerror(errno)));
    }
    return std::string(buf.data());
}

}  // namespace

Result<std::string> write_icon_file(const std::vector<std::uint8_t>& png, const std::string& dir_name,
                                    const std::string& file_name, std::string* dir_out) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
        return fail("the icon is not a PNG image");
    }
    auto bad = [](const std::string& n) { return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos; };
    if (bad(dir_name) || bad(file_name)) return fail("invalid icon file name");
    auto dir = private_dir(dir_name);
    if (!dir) return std::move(dir).take_error();
    std::string path = *dir + "/" + file_name + ".png";
    std::string_view data(reinterpret_cast<const char*>(png.data()), png.size());
    if (auto written = platform::fs::write_file_atomic(path, data); !written)
        return fail("cannot write the icon: " + written.error());
    if (dir_out) *dir_out = *dir;
    return path;
}

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    if (options.id.empty()) return fail("tray id is empty");
    std::vector<std::string> names = options.library_names;
    if (names.empty()) names = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

    std::unique_ptr<Tray> tray(new Tray());
    std::string load_errors;
    for (const auto& name : names) {
        tray->handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (tray->handle_) {
            tray->library_ = name;
            break;
        }
        const char* why = dlerror();
        if (!load_errors.empty()) load_errors += "; ";
        load_errors += why ? why : name;
    }
    if (!tray->handle_) return fail("no indicator library: " + load_errors);

    auto new_with_path = reinterpret_cast<NewWithPathFn>(dlsym(tray->handle_, "app_indicator_new_with_path"));
    auto set_status = reinterpret_cast<SetStatusFn>(dlsym(tray->handle_, "app_indicator_set_status"));
    auto set_menu = reinterpret_cast<SetMenuFn>(dlsym(tray->handle_, "app_indicator_set_menu"));
    auto set_secondary = reinterpret_cast<SetWidgetFn>(
        dlsym(tray->handle_, "app_indicator_set_secondary_activate_target"));
    auto set_title = reinterpret_cast<SetTextFn>(dlsym(tray->handle_, "app_indicator_set_title"));
    if (!new_with_path || !set_status || !set_menu) {
        return fail(tray->library_ + " lacks the indicator functions");
    }

    auto menu = build_menu(options.items, std::move(options.on_item));
    if (!menu) return std::move(menu).take_error();
    tray->menu_.reset(GTK_WIDGET(g_object_ref_sink(*menu)));

    std::string icon_name;
    if (!options.icon_png.empty()) {
        auto path = write_icon_file(options.icon_png, options.id, "tray-" + std::to_string(::getpid()),
                                    &tray->icon_dir_);
        if (!path) return std::move(path).take_error();
        tray->icon_path_ = *path;
        icon_name = "tray-" + std::to_string(::getpid());
    }
    tray->indicator_.reset(static_cast<GObject*>(new_with_path(options.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus,
                                                  tray->icon_dir_.empty() ? nullptr : tray->icon_dir_.c_str())));
    if (!tray->indicator_) return fail("the indicator could not be made");

    tray->on_connection_changed_ = std::move(options.on_connection_changed);
    g_signal_connect(tray->indicator_.get(), "connection-changed", G_CALLBACK(&Tray::on_connection_changed), tray.get());
    if (set_title && !options.title.empty()) set_title(tray->indicator_.get(), options.title.c_str());
    set_menu(tray->indicator_.get(), GTK_MENU(tray->menu_.get()));
    if (set_secondary && !options.secondary_activate_id.empty()) {
        if (GtkWidget* item = find_item(tray->menu_.get(), options.secondary_activate_id)) {
            set_secondary(tray->indicator_.get(), item);
        }
    }
    set_status(tray->indicator_.get(), kStatusActive);

    if (g_object_class_find_property(G_OBJECT_GET_CLASS(tray->indicator_.get()), "connected")) {
        gboolean connected = FALSE;
        g_object_get(tray->indicator_.get(), "connected", &connected, nullptr);
        tray->connected_ = connected;
    }
    return tray;
}

void Tray::on_connection_changed(void*, int connected, void* self) {
    auto* tray = static_cast<Tray*>(self);
    tray->connected_ = connected != 0;
    if (tray->on_connection_changed_) tray->on_connection_changed_(tray->connected_);
}

TrayState::~TrayState() {
    if (grace_source) g_source_remove(grace_source);
}

Tray::~Tray() {
    // The indicator goes first, then the menu it showed.
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    indicator_.reset();
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_.reset();
    if (!icon_path_.empty()) g_remove(icon_path_.c_str());
    if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
    // The library stays loaded: it registered GObject types that cannot be unloaded.
}

}  // namespace platform::desktop
