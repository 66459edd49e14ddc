#include "shell/accelerator_keys.h"
#include "shell/gcallback.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zc::shell {

bool is_browser_accelerator(guint keyval, GdkModifierType state) {
  const unsigned mods = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
  const bool ctrl = (mods & GDK_CONTROL_MASK) != 0;
  const bool alt = (mods & GDK_MOD1_MASK) != 0;
  switch (keyval) {
    // reload, find next, caret browsing, developer tools, full screen
    case GDK_KEY_F3:
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F11:
    case GDK_KEY_F12:
    // history
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
      return true;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      return alt && !ctrl;
    default:
      break;
  }
  if (!ctrl) {
    return false;
  }
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_r:     // reload
    case GDK_KEY_f:     // find
    case GDK_KEY_g:     // find next / previous
    case GDK_KEY_p:     // print
    case GDK_KEY_u:     // view source
    case GDK_KEY_i:     // inspector (with shift)
    case GDK_KEY_plus:  // zoom
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    case GDK_KEY_bracketleft:  // history
    case GDK_KEY_bracketright:
      return true;
    default:
      return false;
  }
}

std::string gtk_accelerator_name(std::string_view accelerator) {
  static constexpr auto kModifiers = std::to_array<std::pair<std::string_view, std::string_view>>({
      {"cmdorctrl", "<Control>"},
      {"commandorcontrol", "<Control>"},
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"cmd", "<Control>"},
      {"command", "<Control>"},
      {"super", "<Super>"},
      {"meta", "<Meta>"},
      {"shift", "<Shift>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
  });
  std::string modifiers;
  std::string key;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // "Ctrl++" names the plus key itself.
    if (plus == start && plus + 1 == accelerator.size()) {
      plus = std::string_view::npos;
    }
    std::string_view part =
        accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (plus == std::string_view::npos) {
      key = std::string(part);
      break;
    }
    std::string lower(part);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [name, gtk] : kModifiers) {
      if (name == lower) {
        modifiers += gtk;
      }
    }
    start = plus + 1;
  }
  if (key.size() == 1) {
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    if (key == "+") {
      key = "plus";
    } else if (key == "-") {
      key = "minus";
    }
  }
  return modifiers + key;
}

void disable_browser_accelerator_keys(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "key-press-event",
                   as_callback(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
                     return is_browser_accelerator(event->keyval,
                                                   static_cast<GdkModifierType>(event->state));
                   }),
                   nullptr);
  // Zooming with the wheel and Ctrl.
  g_signal_connect(view, "scroll-event",
                   as_callback(+[](GtkWidget*, GdkEventScroll* event, gpointer) -> gboolean {
                     return (event->state & GDK_CONTROL_MASK) != 0;
                   }),
                   nullptr);
}

}  // namespace zc::shell
