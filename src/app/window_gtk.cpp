#include "app/desktop.hpp"

#include "support/log.hpp"

#if BRISVANE_DESKTOP
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "app/page.hpp"
#include "support/files.hpp"
#endif

namespace brisvane::app {

#if BRISVANE_DESKTOP

bool desktopBuild() { return true; }
const char* buildKind() { return "linux-amd64-gui"; }

namespace {
constexpr const char* kTitle = "Brisvane · client GPU";
}

// app and tray are borrowed from the caller of run(). window and context are made together in
// build() and dropped together in release().
struct Desktop::Impl {
  App* app = nullptr;
  Tray* tray = nullptr;
  DesktopOptions opts;
  // True only inside run(): present() makes no window outside it.
  bool running = false;
  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* items[3] = {nullptr, nullptr, nullptr};  // open, pause or resume, quit
  std::filesystem::path iconDir;

  // --- window ---
  void present() {
    if (!running) return;
    // release() resets window to nullptr, so the first showing and each one after a close build it
    // anew.
    if (!window) build();
    gtk_window_present(GTK_WINDOW(window));
    gtk_window_deiconify(GTK_WINDOW(window));
  }

  void build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1040, 800);
    GdkGeometry g{};
    g.min_width = 720;
    g.min_height = 560;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = pixbuf(kTrayOn)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      // The window holds its own reference to the icon; this drops the one pixbuf() gave.
      g_object_unref(icon);
    }
    // The page's storage (folds, theme) lives in the data folder, under the bridge's origin.
    auto base = opts.dataDir / "webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps the manager alive from here on.
    g_object_unref(data);
    // The model with the least caching, enough for a view that shows a single page.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // Channels run from 0 to 1, hence the division: 246 / 255 is about 0.965. The colour fills the
    // view until the page paints its own.
    GdkRGBA bg{246 / 255.0, 247 / 255.0, 248 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    gtk_container_add(GTK_CONTAINER(window), view);
    // The plus sign turns the lambda into the plain function pointer GTK expects, and the Impl
    // travels as the last argument. TRUE stops GTK's own handling, which would destroy the window
    // a second time.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->release();
                       return TRUE;
                     }),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), opts.url.c_str());
    gtk_widget_show_all(window);
  }

  // Closing hides the window: the window, its web view and the engine's processes go;
  // showing it again loads the page anew (the page keeps no state of its own).
  void release() {
    // The window goes first, as its web view uses the context. The tests allow a second call: the
    // user closes the window, then run() ends.
    if (window) {
      gtk_widget_destroy(window);
      window = nullptr;
    }
    if (context) {
      g_object_unref(context);
      context = nullptr;
    }
  }

  // The caller owns the result and must unref it; nullptr when the icon is unknown or does not
  // decode.
  GdkPixbuf* pixbuf(const char* name) {
    std::string_view bytes = embeddedIcon(name);
    if (bytes.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      out = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the picture it returns; without a reference of our own it would go with
      // the loader below.
      if (out) g_object_ref(out);
    }
    g_object_unref(loader);
    return out;
  }

  // --- tray ---
  void startTray() {
    // The indicator takes its icons by name from a folder.
    iconDir = opts.dataDir / "icons";
    (void)support::ensureDir(iconDir);
    for (const char* name : {kTrayOn, kTrayOff}) {
      // The folder is flat: "icons/tray-on.png" is written as "tray-on.png", which iconName()
      // later names as "tray-on".
      std::filesystem::path file = std::filesystem::path(name).filename();
      (void)support::writeFileAtomic(iconDir / file, embeddedIcon(name));
    }
    TrayContent first = initialTray();
    indicator = app_indicator_new("brisvane-worker", iconName(first.icon).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
    app_indicator_set_title(indicator, first.tooltip.c_str());
    menu = gtk_menu_new();
    // The same order as TrayContent::menu, with the separator put in just before the third item.
    for (int i = 0; i < 3; ++i) {
      items[i] = gtk_menu_item_new_with_label(first.menu[i].c_str());
      g_signal_connect(items[i], "activate", G_CALLBACK(onItem), this);
      if (i == 2) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), items[i]);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Indicators leave the left click to the desktop (it opens the menu); the middle
    // click opens the window.
    app_indicator_set_secondary_activate_target(indicator, items[0]);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // From now on each change reaches the tray on this thread.
    tray->attach([this](const TrayContent& c) {
      // This runs on the publishing thread under the tray's lock, so it only copies the content
      // and queues it. The copy belongs to the idle callback.
      auto* job = new std::pair<Impl*, TrayContent>(this, c);
      g_idle_add(
          +[](gpointer p) -> gboolean {
            // Takes the copy back, so that it is freed even if apply() throws.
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
    // Without an indicator, before startTray() or once run() has dropped it, there is nothing to
    // change.
    if (!indicator) return;
    app_indicator_set_icon_full(indicator, iconName(c.icon).c_str(), c.tooltip.c_str());
    // Indicators have no tooltip of their own: the title stands for it where shown.
    app_indicator_set_title(indicator, c.tooltip.c_str());
    // Only the labels change: the items stay the same objects, which onItem() relies on to tell
    // them apart.
    for (int i = 0; i < 3; ++i) gtk_menu_item_set_label(GTK_MENU_ITEM(items[i]), c.menu[i].c_str());
  }

  static void onItem(GtkMenuItem* item, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    if (GTK_WIDGET(item) == d->items[0]) {
      d->present();
    } else if (GTK_WIDGET(item) == d->items[1]) {
      // The state is read at the click and not from the label, which may lag behind a change still
      // in the queue.
      bool paused = d->app->agent().view().config.paused;
      if (auto r = d->app->SetPaused(!paused); !r) support::logf("tray: %s", r.error().msg.c_str());
    } else {
      d->app->Quit();
    }
  }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;

// argc and argv come by reference because GTK removes the options it takes. Returns nothing when
// no display can be opened.
std::unique_ptr<Desktop> Desktop::Open(int& argc, char**& argv) {
  g_set_prgname("brisvane-worker");
  g_set_application_name(kTitle);
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  return std::unique_ptr<Desktop>(new Desktop());
}

void Desktop::run(App& app, Tray& tray, const DesktopOptions& opts) {
  Impl& d = *impl_;
  d.app = &app;
  d.tray = &tray;
  d.opts = opts;
  d.running = true;
  d.startTray();
  // A silent start leaves the tray alone; the window comes with show() or the menu.
  if (!opts.silent) d.present();
  gtk_main();
  // Comes before the clean-up: attach() waits for the tray's lock, so afterwards no publishing
  // thread is in the callback or can enter it.
  tray.attach(nullptr);
  d.running = false;
  d.release();
  if (d.indicator) {
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(d.indicator);
    d.indicator = nullptr;
  }
}

void Desktop::show() {
  // The callback holds a bare pointer to the Impl, so the Desktop must still exist when it runs.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->present();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

void Desktop::quit() {
  // Queued because gtk_main_quit() needs a running loop: a quit() made before run() waits and ends
  // the loop soon after it starts.
  g_idle_add(
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

#else  // a headless-only build

bool desktopBuild() { return false; }
const char* buildKind() { return "linux-amd64"; }

// Empty, but it must be a complete type for the destructor of impl_.
struct Desktop::Impl {};
Desktop::Desktop() = default;
Desktop::~Desktop() = default;
// Tells the caller there is no desktop to run; the functions below only satisfy the linker.
std::unique_ptr<Desktop> Desktop::Open(int&, char**&) { return nullptr; }
void Desktop::run(App&, Tray&, const DesktopOptions&) {}
void Desktop::show() {}
void Desktop::quit() {}

#endif

}  // namespace brisvane::app
