#pragma once
// One window of the shell: an undecorated GTK window holding the web view of our page.

#include <cstdint>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dispatcher.h"
#include "shell/app_context.h"
#include "shell/close_requests.h"
#include "shell/exit_question.h"
#include "shell/page_recovery.h"
#include "shell/window_state.h"

namespace zc::shell {

class Shell;

struct WebViewSetup {
  WebKitWebContext* context = nullptr;
  std::string asset_base;  // the media server's base address for the page
  bool automation = false;
};

class ShellWindow {
 public:
  ShellWindow(Shell& shell, const WindowConfig& config, const WebViewSetup& setup,
              const std::optional<WindowState>& saved);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  const std::string& label() const { return config_.label; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }

  bool is_visible() const;
  // Neither shows the window once the program ends.
  void show();
  void unminimize();
  void focus();
  void minimize();
  void toggle_maximize();
  bool is_maximized() const;
  bool is_fullscreen() const;
  // Moves the window with the pointer while the primary button is held; nothing otherwise.
  void start_dragging();
  void set_background_color(const GdkRGBA& color);

  // Size, position, maximised and full-screen state as they are now.
  WindowState state() const;

  // The exit question, asked for the page; see ExitQuestion. Asked for a close request, by its
  // number, that has had its question, or once the program ends, no question is shown and
  // `respond` hears No.
  void ask_exit(std::optional<ExitQuestionText> text, std::optional<std::uint64_t> request,
                Responder respond);

  // Counts the documents the view has held: a page's call that began under another count was
  // made by a page that is gone.
  std::uint64_t page_run() const { return page_run_; }

 private:
  // The system asks to close the window: the page decides, or the shell asks itself when the
  // page has not asked the exit question within a few seconds.
  void close_requested();
  void track_configure();
  void apply_saved(const WindowState& saved);
  // The web process behind the page has ended: the page is loaded again, or given up.
  void page_ended(WebKitWebProcessTerminationReason reason);
  // In place of the page, a short message and a close button; closing then ends the program.
  void give_up_page();

  Shell& shell_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowState::Size normal_size_{};
  std::optional<WindowState::Position> normal_position_;
  int reported_width_ = -1;
  int reported_height_ = -1;
  PageEnds page_ends_;
  bool page_given_up_ = false;  // the view is then held here, out of the window
  std::uint64_t page_run_ = 0;
  std::optional<ExitQuestion> exit_question_;
  CloseRequests close_requests_;
  guint close_watch_ = 0;
};

}  // namespace zc::shell
