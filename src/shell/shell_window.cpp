#include "shell/shell_window.h"

#include "base/log.h"
#include "platform/gpu.h"
#include "shell/application.h"
#include "shell/asset_scheme.h"
#include "shell/bridge.h"
#include "shell/file_drop.h"
#include "shell/gcallback.h"
#include "shell/resize_edges.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::shell_window";

// How long a close request waits for the page to ask the exit question.
constexpr guint kCloseTakenWithinSeconds = 5;

// Whether `uri` is the page's own document: the start page, with any query or fragment.
bool is_page_document(std::string_view uri, std::string_view start_page) {
  return uri.substr(0, start_page.size()) == start_page &&
         (uri.size() == start_page.size() || uri[start_page.size()] == '?' ||
          uri[start_page.size()] == '#');
}

// Only our own origin may be shown; every other address is refused, in every frame. A
// sub-frame may also show about:blank; the navigation rule cannot tell frames apart, so
// return_home takes the main frame back. The main frame takes no other document of ours than
// the page's own.
gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       const std::string& start_page) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
        (uri != nullptr && is_page_document(uri, start_page))) {
      return FALSE;
    }
    LOG_WARN("Refused another document in the main frame");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      (is_page_url(uri) || std::string_view(uri) == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    LOG_WARN("Refused navigation to another origin");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The main frame never stays away from the page's own document: when it has committed another
// address (of another origin, or any other path of ours), it goes back to the page it came
// from (kept in the back-forward cache where the web view could keep it), or loads the start
// page.
void return_home(WebKitWebView* view, const std::string& start_page) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && is_page_document(uri, start_page)) {
    return;
  }
  LOG_WARN("The main frame left the page; back to it");
  WebKitBackForwardListItem* back =
      webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view));
  const char* back_uri = back != nullptr ? webkit_back_forward_list_item_get_uri(back) : nullptr;
  if (back_uri != nullptr && is_page_document(back_uri, start_page)) {
    webkit_web_view_go_to_back_forward_list_item(view, back);
  } else {
    webkit_web_view_load_uri(view, start_page.c_str());
  }
}

// The work areas of the display's monitors, the primary one first.
std::vector<ScreenArea> screen_areas() {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return areas;
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    auto at = monitor == primary ? areas.begin() : areas.end();
    areas.insert(at, ScreenArea{area.x, area.y, area.width, area.height});
  }
  return areas;
}

}  // namespace

ShellWindow::ShellWindow(Shell& shell, const WindowConfig& config, const WebViewSetup& setup,
                         const std::optional<WindowState>& saved)
    : shell_(shell), config_(config) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  exit_question_.emplace(window_, [&shell] { shell.exit(0); });
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_keep_above(window_, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, config_.focus);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config_.min_width;
    geometry.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  normal_size_ = {config_.width, config_.height};
  if (config_.maximized) {
    gtk_window_maximize(window_);
  }
  if (config_.fullscreen) {
    gtk_window_fullscreen(window_);
  }
  if (saved) {
    apply_saved(*saved);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(content, shell_, *this, setup.asset_base);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Without a GPU, compositing runs on a software OpenGL and costs far more CPU and memory for
  // every frame than drawing the page directly.
  if (!platform::has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", setup.automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy",
                   as_callback(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     return decide_policy(decision, type,
                                          page_url(static_cast<ShellWindow*>(data)->config_.url));
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   as_callback(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       auto* self = static_cast<ShellWindow*>(data);
                       ++self->page_run_;
                       return_home(view, page_url(self->config_.url));
                     }
                   }),
                   this);
  g_signal_connect(view_, "create",
                   as_callback(+[](WebKitWebView*, WebKitNavigationAction*,
                                   gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // The browser's own menu (reload, back, ...) is not offered; the page shows its own.
  g_signal_connect(view_, "context-menu",
                   as_callback(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(
      view_, "web-process-terminated",
      as_callback(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<ShellWindow*>(data)->page_ended(reason);
      }),
      this);
  if (config_.drag_drop) {
    install_file_drop(GTK_WIDGET(view_), [&shell](const char* event, json payload) {
      shell.events().emit(event, std::move(payload));
    });
  }
  if (config_.resizable && !config_.decorations) {
    install_resize_edges(window_, GTK_WIDGET(view_));
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event",
                   as_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     if (self->page_given_up_) {
                       self->shell_.exit(0);
                     } else {
                       self->close_requested();
                     }
                     return TRUE;
                   }),
                   this);
  track_configure();
  webkit_web_view_load_uri(view_, page_url(config_.url).c_str());
  if (config_.visible) {
    show();
  }
}

ShellWindow::~ShellWindow() {
  if (close_watch_ != 0) {
    g_source_remove(close_watch_);
  }
  exit_question_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  if (page_given_up_) {
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
}

void ShellWindow::close_requested() {
  std::uint64_t request = request_close(close_requests_);
  shell_.events().emit("zc://close-requested", json{{"request", request}});
  if (close_watch_ != 0) {
    return;
  }
  close_watch_ = g_timeout_add_seconds(
      kCloseTakenWithinSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ShellWindow*>(data);
        self->close_watch_ = 0;
        if (close_pending(self->close_requests_)) {
          LOG_WARN("The page did not take the close request; asking here");
          self->ask_exit(std::nullopt, self->close_requests_.made, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void ShellWindow::ask_exit(std::optional<ExitQuestionText> text,
                           std::optional<std::uint64_t> request, Responder respond) {
  if (shell_.ending()) {
    // No question comes up once the program ends.
    if (respond) {
      respond(true, false);
    }
    return;
  }
  if (!takes_exit_question(close_requests_, request, exit_question_->is_open())) {
    LOG_INFO("The close request was answered already");
    if (respond) {
      respond(true, false);
    }
    return;
  }
  exit_question_->ask(std::move(text), std::move(respond));
}

void ShellWindow::page_ended(WebKitWebProcessTerminationReason reason) {
  ++page_run_;
  bool again = load_again_after_end(page_ends_, std::chrono::steady_clock::now());
  LOG_ERROR("The web process ended unexpectedly: {}; {}", termination_text(reason),
            again ? "loading the page again" : "it keeps ending, so the page is given up");
  if (again) {
    webkit_web_view_load_uri(view_, page_url(config_.url).c_str());
  } else {
    give_up_page();
  }
}

void ShellWindow::give_up_page() {
  page_given_up_ = true;
  // Kept alive out of the window: the bridge and the event bus still name the view.
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* text = gtk_label_new(
      "The page stopped working and could not be restarted.\n"
      "Running work goes on; close the window to end the program.");
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  GtkWidget* close = gtk_button_new_with_label("Close");
  gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
  g_signal_connect(
      close, "clicked",
      as_callback(+[](GtkButton*, gpointer data) { static_cast<Shell*>(data)->exit(0); }), &shell_);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  // The page drew the title bar; the system's takes its place.
  gtk_window_set_decorated(window_, TRUE);
  gtk_widget_show_all(box);
  show();
}

void ShellWindow::apply_saved(const WindowState& saved) {
  if (saved.size) {
    normal_size_ = *saved.size;
    gtk_window_set_default_size(window_, saved.size->width, saved.size->height);
  }
  if (saved.position) {
    normal_position_ = placed_on_screen(*saved.position, normal_size_, screen_areas());
    gtk_window_move(window_, normal_position_->x, normal_position_->y);
  }
  if (saved.maximized) {
    if (*saved.maximized) {
      gtk_window_maximize(window_);
    } else {
      gtk_window_unmaximize(window_);
    }
  }
  if (saved.fullscreen) {
    if (*saved.fullscreen) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
  }
}

void ShellWindow::track_configure() {
  g_signal_connect(window_, "configure-event",
                   as_callback(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     int width = 0;
                     int height = 0;
                     gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                     GdkWindow* gdk = gtk_widget_get_window(w);
                     auto flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
                     bool special =
                         (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                   GDK_WINDOW_STATE_TILED)) != 0;
                     if (!special) {
                       self->normal_size_ = {width, height};
                       int x = 0;
                       int y = 0;
                       gtk_window_get_position(GTK_WINDOW(w), &x, &y);
                       self->normal_position_ = WindowState::Position{x, y};
                     }
                     if (width != self->reported_width_ || height != self->reported_height_) {
                       self->reported_width_ = width;
                       self->reported_height_ = height;
                       json size = json::object();
                       size["width"] = width;
                       size["height"] = height;
                       self->shell_.events().emit("zc://window-resized", std::move(size));
                     }
                     return FALSE;
                   }),
                   this);
}

bool ShellWindow::is_visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

void ShellWindow::show() {
  if (shell_.ending()) {
    return;
  }
  gtk_widget_show(GTK_WIDGET(window_));
  if (config_.focus) {
    gtk_window_present(window_);
  }
}

void ShellWindow::unminimize() {
  gtk_window_deiconify(window_);
}

void ShellWindow::focus() {
  if (shell_.ending()) {
    return;
  }
  gtk_window_present(window_);
}

void ShellWindow::minimize() {
  gtk_window_iconify(window_);
}

bool ShellWindow::is_maximized() const {
  return gtk_window_is_maximized(window_);
}

bool ShellWindow::is_fullscreen() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// A window restored full screen has no other way out of it: the maximise button leaves it.
void ShellWindow::toggle_maximize() {
  if (is_fullscreen()) {
    gtk_window_unfullscreen(window_);
  } else if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void ShellWindow::start_dragging() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (gdk == nullptr) {
    return;
  }
  // The page asks after the press, asynchronously: the button's state now, from the display
  // server, not from the events seen so far. A move begun without the button held would follow
  // the free pointer until the next click.
  GdkModifierType buttons{};
  gdk_device_get_state(pointer, gdk, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) {
    return;
  }
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void ShellWindow::set_background_color(const GdkRGBA& color) {
  webkit_web_view_set_background_color(view_, &color);
}

WindowState ShellWindow::state() const {
  WindowState state;
  state.size = normal_size_;
  state.position = normal_position_;
  state.maximized = gtk_window_is_maximized(window_);
  state.fullscreen = is_fullscreen();
  return state;
}

}  // namespace zc::shell
