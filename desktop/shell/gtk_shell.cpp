// The GTK 3 + WebKitGTK window around the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "core/dialogs.h"
#include "shell/shell.h"

namespace pell {

namespace {

// Runs `fn` on the GTK main thread (at once when already there).
void onMain(std::function<void()> fn) {
  // The function is moved to the heap because g_main_context_invoke passes only a plain pointer;
  // the callback below owns that copy and deletes it after its single run.
  auto* heap = new std::function<void()>(std::move(fn));
  // A null context means the default main context: when the calling thread owns it, the callback
  // runs before this returns; otherwise it is queued and runs on a later iteration of the loop.
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        // G_SOURCE_REMOVE makes the source fire once, so the function deleted just above is never
        // reached again.
        return G_SOURCE_REMOVE;
      },
      heap);
}

// Runs `fn` on the main thread and waits for its answer.
template <typename T>
T onMainWait(std::function<T()> fn) {
  // The promise is shared between this frame and the queued lambda, so it stays alive for
  // whichever of the two finishes last.
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  onMain([fn = std::move(fn), done] { done->set_value(fn()); });
  // Blocks until the main thread has run fn; on the main thread itself onMain ran it inline, so
  // this returns at once. Callers capture their arguments by reference because this frame outlives
  // the call.
  return fut.get();
}

std::string originOf(const char* uri) {
  if (!uri) return "";
  std::string u = uri;
  size_t schemeEnd = u.find("://");
  if (schemeEnd == std::string::npos) return "";
  // The search starts after "://" so the scheme's own slashes are not taken as the path; when no
  // "/", "?" or "#" follows, npos makes substr keep the whole string.
  size_t pathStart = u.find_first_of("/?#", schemeEnd + 3);
  return u.substr(0, pathStart);
}

// Native GTK dialogs for the DialogService interface: each method builds and runs its modal dialog
// on the main thread while the calling thread waits for the answer.
class GtkDialogs : public DialogService {
 public:
  // Holds the address of the window's pointer, not the pointer, so each dialog takes the parent as
  // it is when shown, and null once the window is gone.
  explicit GtkDialogs(GtkWindow** parent) : parent_(parent) {}

  std::optional<std::string> chooseFolder(const std::string& title, const std::string& defaultDir) override {
    return onMainWait<std::optional<std::string>>([&] {
      GtkWidget* d =
          gtk_file_chooser_dialog_new(title.c_str(), *parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), FALSE);
      gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(d), FALSE);
      // An empty defaultDir leaves the chooser in GTK's own starting folder.
      if (!defaultDir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), defaultDir.c_str());
      return runChooser(d);
    });
  }

  std::optional<std::string> chooseFile(const std::string& title, const std::string& defaultDir,
                                        const std::vector<FileFilter>& filters) override {
    return onMainWait<std::optional<std::string>>([&] {
      GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), *parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                 GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(d), FALSE);
      if (!defaultDir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), defaultDir.c_str());
      for (const FileFilter& f : filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.displayName.c_str());
        // Every glob that caseInsensitiveGlobs returns for the pattern is added to the same
        // filter, so a file matching any of them is listed.
        for (const std::string& g : caseInsensitiveGlobs(f.pattern)) gtk_file_filter_add_pattern(ff, g.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), ff);
      }
      return runChooser(d);
    });
  }

  std::string question(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       const std::string& defaultButton) override {
    return onMainWait<std::string>([&] {
      GtkWidget* d = gtk_message_dialog_new(*parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            title.c_str());
      if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
      // With no buttons given, a single "OK" is shown so the dialog can always be answered.
      std::vector<std::string> labels = buttons.empty() ? std::vector<std::string>{"OK"} : buttons;
      for (size_t i = 0; i < labels.size(); ++i) {
        // Each response id is the button's index, so the answer maps back to its label: for
        // {"Save","Discard"}, clicking Discard gives 1 and returns "Discard".
        gtk_dialog_add_button(GTK_DIALOG(d), labels[i].c_str(), static_cast<gint>(i));
        // When several labels equal defaultButton the last one becomes the default; when none
        // does, no default is set.
        if (labels[i] == defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(d), static_cast<gint>(i));
      }
      const gint r = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      // Closing the dialog without a button gives a negative response such as
      // GTK_RESPONSE_DELETE_EVENT, which returns an empty string.
      return r >= 0 && static_cast<size_t>(r) < labels.size() ? labels[r] : std::string();
    });
  }

 private:
  // Runs the chooser modally and destroys it in every case; the path is returned only on accept
  // with a filename, and nullopt on cancel or close.
  static std::optional<std::string> runChooser(GtkWidget* d) {
    std::optional<std::string> out;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        out = f;
        // The filename is a newly allocated GLib string: it is copied into out and then freed.
        g_free(f);
      }
    }
    gtk_widget_destroy(d);
    return out;
  }
  // Points at GtkShellWindow::window_, which the destroy handler sets to null.
  GtkWindow** parent_;
};

// The GTK implementation of Window. create() builds the window, web view and menu bar on the main
// thread. The other requests are posted to the main thread through onMain and check window_ first,
// because the window may have been destroyed by then.
class GtkShellWindow : public Window {
 public:
  void create(const ShellOptions& o, const std::string& pageURL, const std::string& origin,
              WindowEvents events) override {
    events_ = std::move(events);
    origin_ = origin;
    debug_ = o.debug;

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    GdkGeometry hints{};
    hints.min_width = o.minWidth;
    hints.min_height = o.minHeight;
    // Only the minimum size is taken from the hints; GDK_HINT_MIN_SIZE makes GTK ignore the other
    // fields.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    // Opaque background: a nearly transparent one paints black without a compositor.
    GtkCssProvider* css = gtk_css_provider_new();
    // A length of -1 means the CSS is read up to its terminating null; parse errors are not
    // collected.
    gtk_css_provider_load_from_data(css, "window { background-color: #F5F5F5; }", -1, nullptr);
    // The provider applies to every window on the default screen, which keeps its own reference,
    // so the unref below drops only this function's.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The same #F5F5F5 (245/255 per channel) as the window CSS, so no other colour shows before
    // the page paints.
    GdkRGBA bg{245 / 255.0, 245 / 255.0, 245 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, debug_);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Scripts cannot open windows unprompted; requests that do arrive go through the new-window
    // policy and onCreate below.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!debug_) {
      // No inspector entry in the context menu outside debug mode.
      g_signal_connect(
          view_, "context-menu",
          G_CALLBACK(
              +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                // Only the first inspector item is removed; returning FALSE lets the trimmed menu
                // be shown.
                GList* items = webkit_context_menu_get_items(menu);
                for (GList* l = items; l; l = l->next) {
                  auto* item = static_cast<WebKitContextMenuItem*>(l->data);
                  if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
                    webkit_context_menu_remove(menu, item);
                    break;
                  }
                }
                return FALSE;
              }),
          nullptr);
    }

    // `this` is handed to the static handlers as user data, so the window object must outlive its
    // web view.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::onCreate), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkShellWindow::onPermission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::onWebProcessGone), this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                       log::error(std::string("[Shell] page load failed: ") + (error ? error->message : "") + " (" +
                                  originOf(uri) + ")");
                       // FALSE lets other handlers, including WebKit's default error page, still
                       // run.
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                       if (ev == WEBKIT_LOAD_FINISHED) log::debug("[Shell] page loaded");
                     }),
                     nullptr);
    // The title-bar close goes through onDelete and so through the page's before-close check.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       // Clearing window_ turns the window requests still queued into no-ops.
                       static_cast<GtkShellWindow*>(self)->window_ = nullptr;
                       // The loop is quit only while gtk_main runs, so a destroy outside run()
                       // does not call gtk_main_quit without a loop.
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), buildMenuBar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Passing &window_ lets the dialogs see the pointer cleared by the destroy handler.
    setDialogService(std::make_shared<GtkDialogs>(&window_));
    webkit_web_view_load_uri(view_, pageURL.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  // Blocks the main thread until gtk_main_quit is called by stop() or by the destroy handler.
  void run() override { gtk_main(); }
  void stop() override {
    onMain([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  void setSize(int w, int h) override {
    onMain([this, w, h] {
      if (window_) gtk_window_resize(window_, w, h);
    });
  }
  void centre() override {
    onMain([this] {
      if (!window_) return;
      GdkDisplay* display = gdk_display_get_default();
      // Uses the primary monitor, falling back to the first; with no display or monitor the window
      // stays where it is.
      GdkMonitor* mon = display ? gdk_display_get_primary_monitor(display) : nullptr;
      if (!mon && display) mon = gdk_display_get_monitor(display, 0);
      if (!mon) return;
      GdkRectangle area{};
      gdk_monitor_get_workarea(mon, &area);
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      // For a work area at x=0 of width 1920 and a window 1440 wide, x = 0 + 240; a window wider
      // than the area is clamped to an offset of 0, aligning its left edge.
      gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
    });
  }
  void minimise() override {
    onMain([this] {
      if (window_) gtk_window_iconify(window_);
    });
  }
  void unminimise() override {
    onMain([this] {
      if (window_) gtk_window_deiconify(window_);
    });
  }
  void toggleMaximise() override {
    onMain([this] {
      if (!window_) return;
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
    });
  }
  void show() override {
    onMain([this] {
      if (window_) gtk_window_present(window_);
    });
  }
  void hide() override {
    // Called after the loop ended as well: hide at once when on the main thread.
    if (g_main_context_is_owner(g_main_context_default()) || gtk_main_level() == 0) {
      if (window_) gtk_widget_hide(GTK_WIDGET(window_));
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      return;
    }
    onMain([this] {
      if (window_) gtk_window_iconify(window_);
    });
  }
  bool activateMenuItem(const std::string& menu, const std::string& item) override {
    // Waits for the answer on the main thread; the first item whose menu title and label both
    // match exactly is activated, running the same action as a click.
    return onMainWait<bool>([&] {
      for (const auto& e : menuItems_) {
        if (e->menu == menu && e->label == item) {
          gtk_menu_item_activate(GTK_MENU_ITEM(e->widget));
          return true;
        }
      }
      return false;
    });
  }
  void openURL(const std::string& url) override {
    // The URL is captured by value because the lambda may run after the caller's string is gone.
    onMain([url] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        log::error(std::string("[Shell] cannot open ") + url + ": " + (err ? err->message : "unknown error"));
        if (err) g_error_free(err);
      }
    });
  }

 private:
  // One entry per menu item; its address is the user data of the item's activate handler and is
  // what activateMenuItem searches.
  struct MenuEntry {
    std::string menu;
    std::string label;
    GtkWidget* widget = nullptr;
    std::function<void()> action;  // empty: shown, does nothing
  };

  // The menu bar: the application menu, Edit and Window. Quit and Close Window
  // only ask the page (through the before-close check); Ctrl+Q, Ctrl+W, Ctrl+M
  // and Ctrl+H are bound here. The editing items show their usual keys but do
  // not bind them: those keys stay with the page's editors, which keep their
  // own undo history.
  GtkWidget* buildMenuBar() {
    // Adding the group to the window makes the bound shortcuts fire wherever focus is in the
    // window, the web view included.
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel);
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* current = nullptr;
    std::string currentTitle;
    // menu() sets current and currentTitle, which item() and separator() then use, so each item
    // must follow its menu's call.
    auto menu = [&](const char* title) {
      GtkWidget* top = gtk_menu_item_new_with_label(title);
      current = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(current), accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), current);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
      currentTitle = title;
    };
    // `bound`: the accelerator triggers the item; otherwise it is only shown.
    auto item = [&](const char* label, guint key, GdkModifierType mods, bool bound, std::function<void()> action) {
      GtkWidget* w = gtk_menu_item_new_with_label(label);
      if (key != 0) {
        if (bound) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        else gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key, mods);
      }
      // The entry records the current menu's title, the pair that activateMenuItem matches.
      auto entry = std::make_unique<MenuEntry>(MenuEntry{currentTitle, label, w, std::move(action)});
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                         auto* e = static_cast<MenuEntry*>(p);
                         if (e->action) e->action();
                       }),
                       entry.get());
      // unique_ptr keeps each entry at a fixed address while the vector grows, as the signal
      // handler holds a raw pointer to it.
      menuItems_.push_back(std::move(entry));
      gtk_menu_shell_append(GTK_MENU_SHELL(current), w);
    };
    auto separator = [&] { gtk_menu_shell_append(GTK_MENU_SHELL(current), gtk_separator_menu_item_new()); };
    // Each editing command is sent to the web view when chosen, and acts on whatever the page has
    // focused.
    auto editing = [this](const char* command) {
      return [this, command] {
        if (view_) webkit_web_view_execute_editing_command(view_, command);
      };
    };
    auto iconify = [this] {
      if (window_) gtk_window_iconify(window_);
    };
    const auto ctrl = GDK_CONTROL_MASK;
    const auto none = static_cast<GdkModifierType>(0);

    menu("Pellumi AI");
    item("About Pellumi AI", 0, none, false, [this] {
      if (events_.aboutRequested) events_.aboutRequested();
    });
    separator();
    item("Hide Pellumi AI", GDK_KEY_h, ctrl, true, iconify);
    // A null action makes the item shown but inert, per MenuEntry::action.
    item("Hide Others", 0, none, false, nullptr);
    item("Show All", 0, none, false, nullptr);
    separator();
    // Quit and Close Window share closeRequested, so both depend on the page allowing the close.
    item("Quit Pellumi AI", GDK_KEY_q, ctrl, true, [this] { closeRequested(); });

    menu("Edit");
    item("Undo", GDK_KEY_z, ctrl, false, editing(WEBKIT_EDITING_COMMAND_UNDO));
    item("Redo", GDK_KEY_z, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK), false,
         editing(WEBKIT_EDITING_COMMAND_REDO));
    separator();
    item("Cut", GDK_KEY_x, ctrl, false, editing(WEBKIT_EDITING_COMMAND_CUT));
    item("Copy", GDK_KEY_c, ctrl, false, editing(WEBKIT_EDITING_COMMAND_COPY));
    item("Paste", GDK_KEY_v, ctrl, false, editing(WEBKIT_EDITING_COMMAND_PASTE));
    item("Paste and Match Style", GDK_KEY_v, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK), false,
         editing(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT));
    item("Delete", 0, none, false, editing("Delete"));
    item("Select All", GDK_KEY_a, ctrl, false, editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));

    menu("Window");
    item("Minimize", GDK_KEY_m, ctrl, true, iconify);
    item("Zoom", 0, none, false, [this] { toggleMaximise(); });
    separator();
    item("Close Window", GDK_KEY_w, ctrl, true, [this] { closeRequested(); });
    return bar;
  }

  void closeRequested() {
    // Without a beforeClose callback, or when it returns false, nothing happens; otherwise
    // destroying the widget triggers the destroy handler, which quits the loop.
    if (events_.beforeClose && events_.beforeClose()) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    // TRUE from delete-event keeps the window open; FALSE lets GTK destroy it. Without beforeClose
    // the close is refused.
    return w->events_.beforeClose && w->events_.beforeClose() ? FALSE : TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    // Response decisions are left to WebKit's default; only navigations are inspected.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A link aimed at a new window never opens a WebKit window: http, https and mailto go to the
    // user's browser and anything else is dropped.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      const std::string u = uri ? uri : "";
      if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0 || u.rfind("mailto:", 0) == 0) w->openURL(u);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Off-origin navigation (a dropped file, a stray link) would replace the page.
    if (originOf(uri) != w->origin_) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // Returning null refuses a new web view; http, https and mailto targets are opened in the
  // browser instead.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string u = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0 || u.rfind("mailto:", 0) == 0) w->openURL(u);
    return nullptr;
  }

  static gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    // Judged by the URI the view shows now, so a request from any other origin is denied.
    const bool ours = originOf(webkit_web_view_get_uri(view)) == w->origin_;
    // Only a request for an audio device and not a video device is allowed; camera, combined and
    // other permission requests are denied.
    if (ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
        webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
        !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)))
      webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    // TRUE marks the request as handled so WebKit's default handling does not run.
    return TRUE;
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    log::error("[Shell] web process terminated (reason " + std::to_string(static_cast<int>(reason)) + "); reloading");
    // The shell is told before the reload starts.
    if (w->events_.pageGone) w->events_.pageGone();
    webkit_web_view_reload(view);
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowEvents events_;
  std::vector<std::unique_ptr<MenuEntry>> menuItems_;
  std::string origin_;
  bool debug_ = false;
};

}  // namespace

std::unique_ptr<Window> makeGtkWindow() {
  // Numbers in filters, JSON and logs must not follow the user's locale.
  gtk_disable_setlocale();
  // gtk_init_check returns false rather than exiting when no display can be opened, so the failure
  // becomes an exception the caller can handle.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  return std::make_unique<GtkShellWindow>();
}

}  // namespace pell
