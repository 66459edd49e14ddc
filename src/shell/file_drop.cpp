#include "shell/file_drop.h"
#include "shell/gcallback.h"
#include "shell/page_files.h"

namespace zc::shell {
namespace {

struct DropState {
  FileDropSink sink;
  GdkDragContext* drag = nullptr;  // the file drag under way, not referenced
  bool dropping = false;
  bool requested = false;  // the paths of this drag have been asked for
  guint leave_source = 0;
};

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) {
      return true;
    }
  }
  return false;
}

// A drag that leaves the window: GTK also sends leave right before a drop, so it is told
// only when no drop follows at once.
gboolean report_leave(gpointer data) {
  auto* state = static_cast<DropState*>(data);
  state->leave_source = 0;
  state->drag = nullptr;
  state->requested = false;
  state->sink("zc://drag-leave", json::object());
  return G_SOURCE_REMOVE;
}

}  // namespace

std::vector<std::string> local_paths_of(gchar** uris) {
  std::vector<std::string> paths;
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path != nullptr) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

void install_file_drop(GtkWidget* view, FileDropSink sink) {
  auto* state = new DropState{std::move(sink)};
  g_object_set_data_full(G_OBJECT(view), "zc-file-drop", state,
                         [](gpointer s) { delete static_cast<DropState*>(s); });

  g_signal_connect(
      view, "drag-motion",
      as_callback(+[](GtkWidget* w, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) -> gboolean {
        auto* state = static_cast<DropState*>(data);
        if (gtk_drag_get_source_widget(context) != nullptr || !carries_files(context)) {
          return FALSE;  // a drag within the page
        }
        if (state->leave_source != 0) {
          g_source_remove(state->leave_source);
          state->leave_source = 0;
        }
        if (state->drag != context) {
          state->drag = context;
          state->requested = false;
        }
        if (!state->requested) {
          state->requested = true;
          state->dropping = false;
          gtk_drag_get_data(w, context, uri_list(), time);
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
      }),
      state);
  g_signal_connect(view, "drag-leave",
                   as_callback(+[](GtkWidget* w, GdkDragContext* context, guint, gpointer data) {
                     auto* state = static_cast<DropState*>(data);
                     if (state->drag != context) {
                       return;
                     }
                     g_signal_stop_emission_by_name(w, "drag-leave");
                     if (state->leave_source == 0) {
                       state->leave_source = g_idle_add(report_leave, state);
                     }
                   }),
                   state);
  g_signal_connect(view, "drag-drop",
                   as_callback(+[](GtkWidget* w, GdkDragContext* context, gint, gint, guint time,
                                   gpointer data) -> gboolean {
                     auto* state = static_cast<DropState*>(data);
                     if (state->drag != context) {
                       return FALSE;
                     }
                     if (state->leave_source != 0) {
                       g_source_remove(state->leave_source);
                       state->leave_source = 0;
                     }
                     state->dropping = true;
                     gtk_drag_get_data(w, context, uri_list(), time);
                     return TRUE;
                   }),
                   state);
  g_signal_connect(view, "drag-data-received",
                   as_callback(+[](GtkWidget* w, GdkDragContext* context, gint, gint,
                                   GtkSelectionData* data, guint, guint time, gpointer user) {
                     auto* state = static_cast<DropState*>(user);
                     if (state->drag != context) {
                       return;
                     }
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     gchar** uris = gtk_selection_data_get_uris(data);
                     json payload = page_files_json(page_files(local_paths_of(uris)));
                     g_strfreev(uris);
                     if (state->dropping) {
                       state->drag = nullptr;
                       state->dropping = false;
                       state->requested = false;
                       gtk_drag_finish(context, TRUE, FALSE, time);
                       state->sink("zc://drag-drop", std::move(payload));
                     } else {
                       state->sink("zc://drag-over", std::move(payload));
                     }
                   }),
                   state);
}

}  // namespace zc::shell
