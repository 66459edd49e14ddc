#pragma once
// Files dragged from outside onto the window: the shell takes such drags itself (the page's
// own drag events carry no local paths) and tells the page through events with the files'
// absolute paths, split as page_files does: "zc://drag-over", "zc://drag-drop",
// "zc://drag-leave". Drags within the page stay with WebKit.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/json_read.h"

namespace zc::shell {

using FileDropSink = std::function<void(const char* event, json payload)>;

// The local paths of a text/uri-list selection's file URIs (other URIs are left out).
std::vector<std::string> local_paths_of(gchar** uris);

void install_file_drop(GtkWidget* view, FileDropSink sink);

}  // namespace zc::shell
