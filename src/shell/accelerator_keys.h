#pragma once
// The browser's own keys (reload, zoom, find, print, history) are swallowed before WebKit and
// the page see them; keys for editing text keep working.

#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zc::shell {

// Whether a key press (GDK key value and modifier state) is one of the browser's own keys.
bool is_browser_accelerator(guint keyval, GdkModifierType state);

// The GTK form of a page's accelerator text: "CmdOrCtrl+Shift+X" -> "<Control><Shift>x".
// Modifiers: CmdOrCtrl, CommandOrControl, Ctrl, Control, Cmd, Command, Super, Meta, Shift,
// Alt, Option; the last part is the key.
std::string gtk_accelerator_name(std::string_view accelerator);

// Installs the filter on the web view and switches its developer extras off.
void disable_browser_accelerator_keys(WebKitWebView* view);

}  // namespace zc::shell
