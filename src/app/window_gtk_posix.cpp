#include <type_traits>

#include "app/desktop.hpp"
#include "support/log.hpp"

#if BRISVANE_DESKTOP
// The GObject casts (GTK_WINDOW and the like) are plain casts: they call no library function.
#define G_DISABLE_CAST_CHECKS 1
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>

#include "app/page.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/spawn_posix.hpp"

#endif

namespace brisvane::app {

#if BRISVANE_DESKTOP

bool desktopBuild() { return true; }

namespace {

// GTK, GDK, GLib and the indicator library are loaded when a desktop opens (Desktop::Open,
// runWindow), never by a headless worker, which thus maps none of their forty-odd
// libraries. Each function used here is a pointer of the same name, found in them by
// loadGui(); the headers give the types, and a function left out of this list is a link
// error, since the program does not link them.
#define BRISVANE_GUI_FUNCTIONS(X) \
  X(app_indicator_new) \
  X(app_indicator_set_icon_full) \
  X(app_indicator_set_icon_theme_path) \
  X(app_indicator_set_menu) \
  X(app_indicator_set_secondary_activate_target) \
  X(app_indicator_set_status) \
  X(app_indicator_set_title) \
  X(g_bus_get_sync) \
  X(g_child_watch_add) \
  X(g_dbus_connection_call_sync) \
  X(g_getenv) \
  X(g_idle_add) \
  X(g_io_add_watch) \
  X(g_io_channel_unix_get_fd) \
  X(g_io_channel_unix_new) \
  X(g_io_channel_unref) \
  X(g_object_new) \
  X(g_object_ref) \
  X(g_object_unref) \
  X(g_set_application_name) \
  X(g_set_prgname) \
  X(g_setenv) \
  X(g_signal_connect_data) \
  X(g_spawn_close_pid) \
  X(g_unsetenv) \
  X(g_usleep) \
  X(g_variant_get) \
  X(g_variant_new) \
  X(g_variant_type_checked_) \
  X(g_variant_unref) \
  X(gdk_pixbuf_loader_close) \
  X(gdk_pixbuf_loader_get_pixbuf) \
  X(gdk_pixbuf_loader_new) \
  X(gdk_pixbuf_loader_write) \
  X(gtk_container_add) \
  X(gtk_init_check) \
  X(gtk_main) \
  X(gtk_main_quit) \
  X(gtk_menu_item_new_with_label) \
  X(gtk_menu_item_set_label) \
  X(gtk_menu_new) \
  X(gtk_menu_popup_at_pointer) \
  X(gtk_menu_shell_append) \
  X(gtk_separator_menu_item_new) \
  X(gtk_status_icon_new) \
  X(gtk_status_icon_new_from_pixbuf) \
  X(gtk_status_icon_set_from_pixbuf) \
  X(gtk_status_icon_set_name) \
  X(gtk_status_icon_set_title) \
  X(gtk_status_icon_set_tooltip_text) \
  X(gtk_status_icon_set_visible) \
  X(gtk_widget_show_all) \
  X(gtk_window_deiconify) \
  X(gtk_window_new) \
  X(gtk_window_present) \
  X(gtk_window_set_default_size) \
  X(gtk_window_set_geometry_hints) \
  X(gtk_window_set_icon) \
  X(gtk_window_set_title)

#define BRISVANE_GUI_POINTER(f) decltype(&::f) f = nullptr;
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
BRISVANE_GUI_FUNCTIONS(BRISVANE_GUI_POINTER)
G_GNUC_END_IGNORE_DEPRECATIONS
#undef BRISVANE_GUI_POINTER

// Loads the libraries once and fills the pointers; false (after saying why) when one is
// missing.
bool loadGui() {
  static const bool loaded = [] {
    void* libs[] = {::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL),
                    ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL)};
    for (void* lib : libs)
      if (!lib) {
        support::logf("bureau : %s", ::dlerror());
        return false;
      }
    bool ok = true;
    auto find = [&](auto& fn, const char* name) {
      void* p = nullptr;
      for (void* lib : libs)
        if (!p) p = ::dlsym(lib, name);
      if (!p) {
        support::logf("bureau : %s introuvable", name);
        ok = false;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
#define BRISVANE_GUI_FIND(f) find(f, #f);
    BRISVANE_GUI_FUNCTIONS(BRISVANE_GUI_FIND)
#undef BRISVANE_GUI_FIND
    return ok;
  }();
  return loaded;
}

constexpr const char* kTitle = "Brisvane · client GPU";

GdkPixbuf* pixbuf(const char* name) {
  std::string_view bytes = embeddedIcon(name);
  if (bytes.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  }
  g_object_unref(loader);
  return out;
}

// ---------------------------------------------------------------------------------------
// The window process. The web engine weighs well over a hundred megabytes once loaded and
// cannot be unloaded: the window lives in a process of its own (this same program, started
// with --window), which ends when the window is closed. It reads from standard input the
// page's address, then the data folder, then one "show" line each time it must come
// forward; the end of its input ends it.

struct WebKit {
  GType (*data_manager_get_type)();
  WebKitWebContext* (*context_new_with_website_data_manager)(WebKitWebsiteDataManager*);
  void (*context_set_cache_model)(WebKitWebContext*, WebKitCacheModel);
  GtkWidget* (*view_new_with_context)(WebKitWebContext*);
  void (*view_set_background_color)(WebKitWebView*, const GdkRGBA*);
  void (*view_load_uri)(WebKitWebView*, const gchar*);
};

const WebKit* webkit() {
  void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    support::logf("fenêtre : %s", ::dlerror());
    return nullptr;
  }
  static WebKit w;
  bool ok = true;
  auto sym = [&](auto& fn, const char* name) {
    void* p = ::dlsym(lib, name);
    if (!p) ok = false;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  sym(w.data_manager_get_type, "webkit_website_data_manager_get_type");
  sym(w.context_new_with_website_data_manager, "webkit_web_context_new_with_website_data_manager");
  sym(w.context_set_cache_model, "webkit_web_context_set_cache_model");
  sym(w.view_new_with_context, "webkit_web_view_new_with_context");
  sym(w.view_set_background_color, "webkit_web_view_set_background_color");
  sym(w.view_load_uri, "webkit_web_view_load_uri");
  if (!ok) {
    support::logLine("fenêtre : WebKitGTK 4.1 incomplet");
    return nullptr;
  }
  return &w;
}

struct Window {
  const WebKit* wk = nullptr;
  GtkWidget* window = nullptr;
  std::string input;
  std::vector<std::string> lines;

  void build(const std::string& url, const std::filesystem::path& dataDir) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1040, 800);
    GdkGeometry g{};
    g.min_width = 720;
    g.min_height = 560;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = pixbuf(kTrayOn)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    // The page's storage (folds, theme) lives in the data folder, under the bridge's
    // origin, which stays the same from run to run.
    auto base = dataDir / "webview";
    auto* data = static_cast<WebKitWebsiteDataManager*>(g_object_new(wk->data_manager_get_type(),
        "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr));
    WebKitWebContext* context = wk->context_new_with_website_data_manager(data);
    g_object_unref(data);
    wk->context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* view = wk->view_new_with_context(context);
    g_object_unref(context);  // the view holds it
    auto* web = reinterpret_cast<WebKitWebView*>(view);
    GdkRGBA bg{246 / 255.0, 247 / 255.0, 248 / 255.0, 1.0};
    wk->view_set_background_color(web, &bg);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Closing the window ends this process: the worker goes on in the tray.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    wk->view_load_uri(web, url.c_str());
    gtk_widget_show_all(window);
    present();
  }

  void present() {
    if (!window) return;
    gtk_window_present(GTK_WINDOW(window));
    gtk_window_deiconify(GTK_WINDOW(window));
  }

  // Standard input: the address, the data folder, then "show" lines.
  static gboolean onInput(GIOChannel* ch, GIOCondition cond, gpointer self) {
    auto* w = static_cast<Window*>(self);
    char buf[4096];
    ssize_t n = 0;
    if (cond & G_IO_IN) n = ::read(g_io_channel_unix_get_fd(ch), buf, sizeof buf);
    if (n <= 0 && !(n < 0 && errno == EINTR)) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    if (n > 0) w->input.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = w->input.find('\n')) != std::string::npos;) {
      std::string line = w->input.substr(0, nl);
      w->input.erase(0, nl + 1);
      if (!w->window && w->lines.size() < 2) {
        w->lines.push_back(line);
        if (w->lines.size() == 2) w->build(w->lines[0], w->lines[1]);
      } else if (line == "show") {
        w->present();
      }
    }
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

int runWindow(int& argc, char**& argv) {
  if (!loadGui()) return 1;
  g_set_prgname("brisvane-worker");
  g_set_application_name(kTitle);
  if (!gtk_init_check(&argc, &argv)) {
    support::logLine("fenêtre : pas d'affichage");
    return 1;
  }
  Window w;
  w.wk = webkit();
  if (!w.wk) return 1;
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), Window::onInput, &w);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The worker's side: the tray icon, and the window process started on demand.

struct Desktop::Impl {
  App* app = nullptr;
  Tray* tray = nullptr;
  DesktopOptions opts;
  bool running = false;
  AppIndicator* indicator = nullptr;   // where the desktop hosts status notifier items
  GtkStatusIcon* status = nullptr;     // elsewhere: the system tray of X11
  GdkPixbuf* icons[2] = {nullptr, nullptr};  // on, off
  GtkWidget* menu = nullptr;
  GtkWidget* items[kTrayItems] = {};  // in TrayItem order
  std::filesystem::path iconDir;
  pid_t window = -1;  // the window process
  int windowIn = -1;  // its standard input

  // --- window ---
  void present() {
    if (!running) return;
    if (window > 0 && say("show\n")) return;
    startWindow();
  }

  bool say(const std::string& text) {
    if (windowIn < 0) return false;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(windowIn, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  void startWindow() {
    auto self = support::executablePath();
    if (!self) return;
    auto child = support::spawnFed(*self, {"brisvane-worker", "--window"});
    if (!child) {
      support::logf("fenêtre : %s", child.error().msg.c_str());
      return;
    }
    const pid_t pid = child->pid;
    window = pid;
    windowIn = child->input;
    // The page's address (with the bridge's secret) goes through the pipe, never on a
    // command line.
    say(opts.url + "\n" + opts.dataDir.string() + "\n");
    g_child_watch_add(pid, +[](GPid pid, gint, gpointer self) {
      auto* d = static_cast<Impl*>(self);
      g_spawn_close_pid(pid);
      if (d->window == pid) d->closeWindow();
    }, this);
  }

  // The window process has ended (its window was closed) or must end.
  void closeWindow() {
    if (windowIn >= 0) ::close(windowIn);
    windowIn = -1;
    window = -1;
  }

  void stopWindow() {
    if (window <= 0) return;
    pid_t pid = window;
    closeWindow();  // the end of its input ends it
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
      g_usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // --- tray ---
  void startTray() {
    // The indicator takes its icons by name from a folder.
    iconDir = opts.dataDir / "icons";
    (void)support::ensureDir(iconDir);
    for (const char* name : {kTrayOn, kTrayOff}) {
      std::filesystem::path file = std::filesystem::path(name).filename();
      (void)support::writeFileAtomic(iconDir / file, embeddedIcon(name));
    }
    TrayContent first = initialTray();
    menu = gtk_menu_new();
    for (std::size_t i = 0; i < kTrayItems; ++i) {
      items[i] = gtk_menu_item_new_with_label(first.menu[i].c_str());
      g_signal_connect(items[i], "activate", G_CALLBACK(onItem), this);
      if (i == kTrayItems - 1) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), items[i]);
    }
    gtk_widget_show_all(menu);
    if (notifierHost()) {
      indicator = app_indicator_new("brisvane-worker", iconName(first.icon).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
      app_indicator_set_title(indicator, first.tooltip.c_str());
      app_indicator_set_menu(indicator, GTK_MENU(menu));
      // Indicators leave the left click to the desktop (it opens the menu); the middle
      // click opens the window.
      app_indicator_set_secondary_activate_target(indicator, items[0]);
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      // Without a status notifier host the indicator library's own fallback is unsound
      // (it reads freed memory): the X11 tray icon is made here, with a real tooltip and
      // the left click that shows the window.
      icons[0] = pixbuf(kTrayOn);
      icons[1] = pixbuf(kTrayOff);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      status = icons[1] ? gtk_status_icon_new_from_pixbuf(icons[1]) : gtk_status_icon_new();
      gtk_status_icon_set_name(status, "brisvane-worker");
      gtk_status_icon_set_title(status, kTitle);
      gtk_status_icon_set_tooltip_text(status, first.tooltip.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_signal_connect(status, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                         static_cast<Impl*>(self)->present();
                       }),
                       this);
      g_signal_connect(status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                         gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(self)->menu), nullptr);
                       }),
                       this);
    }
    // From now on each change reaches the tray on this thread.
    tray->attach([this](const TrayContent& c) {
      auto* job = new std::pair<Impl*, TrayContent>(this, c);
      g_idle_add(
          +[](gpointer p) -> gboolean {
            std::unique_ptr<std::pair<Impl*, TrayContent>> j(static_cast<std::pair<Impl*, TrayContent>*>(p));
            j->first->apply(j->second);
            return G_SOURCE_REMOVE;
          },
          job);
    });
  }

  static std::string iconName(const std::string& icon) {
    return std::filesystem::path(icon).stem().string();  // "icons/tray-on.png" -> "tray-on"
  }

  void apply(const TrayContent& c) {
    if (indicator) {
      app_indicator_set_icon_full(indicator, iconName(c.icon).c_str(), c.tooltip.c_str());
      // Indicators have no tooltip of their own: the title stands for it where shown.
      app_indicator_set_title(indicator, c.tooltip.c_str());
    } else if (status) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (GdkPixbuf* icon = icons[c.icon == kTrayOn ? 0 : 1]) gtk_status_icon_set_from_pixbuf(status, icon);
      gtk_status_icon_set_tooltip_text(status, c.tooltip.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else {
      return;
    }
    for (std::size_t i = 0; i < kTrayItems; ++i) gtk_menu_item_set_label(GTK_MENU_ITEM(items[i]), c.menu[i].c_str());
  }

  // True when the session bus has a status notifier watcher (the desktops that show
  // indicators). The bus is not started for this.
  static bool notifierHost() {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
      const char* runtime = g_getenv("XDG_RUNTIME_DIR");
      if (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus")) return false;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    return has;
  }

  static void onItem(GtkMenuItem* item, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    if (GTK_WIDGET(item) == d->items[0]) {
      d->present();
      return;
    }
    for (std::size_t i = 1; i < kTrayItems; ++i)
      if (GTK_WIDGET(item) == d->items[i]) d->app->OnTray(static_cast<TrayItem>(i));
  }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::Open(int& argc, char**& argv) {
  if (!loadGui()) return nullptr;
  g_set_prgname("brisvane-worker");
  g_set_application_name(kTitle);
  // The tray draws two small pictures: GDK's OpenGL (and the driver it loads, tens of
  // megabytes) is not needed here. The setting is not passed on to other programs.
  const bool userGL = g_getenv("GDK_GL") != nullptr;
  if (!userGL) g_setenv("GDK_GL", "disable", TRUE);
  bool ok = gtk_init_check(&argc, &argv);
  if (!userGL) g_unsetenv("GDK_GL");
  if (!ok) return nullptr;
  return std::unique_ptr<Desktop>(new Desktop());
}

void Desktop::run(App& app, Tray& tray, const DesktopOptions& opts) {
  Impl& d = *impl_;
  d.app = &app;
  d.tray = &tray;
  d.opts = opts;
  d.running = true;
  d.startTray();
  if (!opts.silent) d.present();
  gtk_main();
  tray.attach(nullptr);
  d.running = false;
  d.stopWindow();
  if (d.indicator) {
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(d.indicator);
    d.indicator = nullptr;
  }
  if (d.status) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(d.status, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(d.status);
    d.status = nullptr;
  }
  for (auto*& icon : d.icons) {
    if (icon) g_object_unref(icon);
    icon = nullptr;
  }
}

void Desktop::show() {
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->present();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

void Desktop::quit() {
  g_idle_add(
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

#else  // a headless-only build

bool desktopBuild() { return false; }

int runWindow(int&, char**&) {
  support::logLine("fenêtre : ce programme est construit sans fenêtre");
  return 1;
}

struct Desktop::Impl {};
Desktop::Desktop() = default;
Desktop::~Desktop() = default;
std::unique_ptr<Desktop> Desktop::Open(int&, char**&) { return nullptr; }
void Desktop::run(App&, Tray&, const DesktopOptions&) {}
void Desktop::show() {}
void Desktop::quit() {}

#endif

}  // namespace brisvane::app
