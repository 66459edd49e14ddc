#pragma once
// The browser's own keys (reload, zoom, find, print, history) are swallowed before WebKit and
// the page see them; keys for editing text keep working.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zc::shell {

// Whether a key press (GDK key value and modifier state) is one of the browser's own keys.
bool is_browser_accelerator(guint keyval, GdkModifierType state);

// Installs the filter on the web view and switches its developer extras off.
void disable_browser_accelerator_keys(WebKitWebView* view);

}  // namespace zc::shell
