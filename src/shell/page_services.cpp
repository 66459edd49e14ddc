#include "shell/page_services.h"

#include <array>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "base/folder_call.h"
#include "base/program_end.h"
#include "base/utf8_text.h"
#include "base/window_thread.h"
#include "platform/app_dirs.h"
#include "shell/accelerator_keys.h"
#include "shell/application.h"
#include "shell/event_bus.h"
#include "shell/gcallback.h"
#include "shell/main_thread.h"
#include "shell/page_files.h"
#include "shell/page_fs.h"
#include "shell/shell_window.h"

namespace zc::shell {
namespace {

namespace fs = std::filesystem;

// What the page may hand to the event bus, the dialogs and the menus: far more than the page
// sends, and no more than a dialog or a menu can show.
constexpr std::size_t kMaxEventBytes = 8 << 20;    // an event's name and payload as JSON text
constexpr std::size_t kMaxDialogTextChars = 1000;  // a dialog's title or message; more is cut
constexpr std::size_t kMaxMenuItems = 100;
constexpr std::size_t kMaxMenuTextChars = 128;

struct Ctx {
  Shell& shell;
  ShellWindow& window;
  const std::string& cmd;
};

struct Service {
  std::string_view name;  // after "shell:"
  std::function<void(Ctx&, CommandCall&)> run;
};

// An optional argument with a reader of its own.
template <class T>
struct OptionalArg {
  std::string_view key;
  Result<T> (*parse)(const json&);
  using type = std::optional<T>;
  Result<type> read(const CallArgs& c) const { return args_detail::optional<T>(c, key, parse); }
};

template <class T>
struct RequiredArg {
  std::string_view key;
  Result<T> (*parse)(const json&);
  using type = T;
  Result<type> read(const CallArgs& c) const { return args_detail::required<T>(c, key, parse); }
};

Result<int> read_i32(const json& value) {
  constexpr auto kMax = std::numeric_limits<int>::max();
  constexpr auto kMin = std::numeric_limits<int>::min();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)) {
    return static_cast<int>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned() &&
      value.get<std::int64_t>() >= kMin && value.get<std::int64_t>() <= kMax) {
    return static_cast<int>(value.get<std::int64_t>());
  }
  return invalid_type(value, "i32");
}

// The window theme: "dark", "light", or the desktop's own choice when absent.
void set_theme(const std::optional<std::string>& theme) {
  GtkSettings* settings = gtk_settings_get_default();
  static const gboolean desktop_choice = [settings] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
  }();
  gboolean dark = theme ? (*theme == "dark") : desktop_choice;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

Result<GdkRGBA> read_color(const json& value) {
  if (!value.is_array() || value.size() != 4) {
    return invalid_type(value, "an array [r, g, b, a] of numbers 0 to 255");
  }
  std::array<double, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number() || value[i].get<double>() < 0 || value[i].get<double>() > 255) {
      return invalid_type(value[i], "a number 0 to 255");
    }
    parts[i] = value[i].get<double>() / 255.0;
  }
  return GdkRGBA{parts[0], parts[1], parts[2], parts[3]};
}

struct MenuItem {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // shown beside the label only
};

// Reads the field `key` of `entry` into `slot`. A missing field is an error when `required`;
// otherwise a missing or null one leaves `slot` as it is.
template <class T, class Slot>
Status read_field(const json& entry, const char* key, Result<T> (*read)(const json&), Slot& slot,
                  bool required) {
  auto found = entry.find(key);
  if (found == entry.end() || (!required && found->is_null())) {
    return required ? Status(missing_field(key)) : ok_status();
  }
  auto value = read(*found);
  if (!value) {
    return std::move(value).take_error();
  }
  slot = std::move(value).value();
  return ok_status();
}

Result<MenuItem> read_menu_item(const json& entry) {
  if (!entry.is_object()) {
    return invalid_type(entry, "struct MenuItem");
  }
  MenuItem item;
  if (auto read = read_field(entry, "separator", read_bool, item.separator, false); !read) {
    return std::move(read).take_error();
  }
  if (item.separator) {
    return item;
  }
  // Every field is read; the first error in field order wins.
  for (Status read : {read_field(entry, "id", read_text, item.id, true),
                      read_field(entry, "text", read_text, item.text, true),
                      read_field(entry, "enabled", read_bool, item.enabled, false),
                      read_field(entry, "accelerator", read_text, item.accelerator, false)}) {
    if (!read) {
      return std::move(read).take_error();
    }
  }
  return item;
}

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

Result<std::vector<FileFilter>> read_filters(const json& value) {
  if (!value.is_array()) {
    return invalid_type(value, "a sequence");
  }
  std::vector<FileFilter> filters;
  for (const json& entry : value) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("extensions") || !entry["extensions"].is_array()) {
      return invalid_type(entry, "struct DialogFilter");
    }
    FileFilter filter{entry["name"].get<std::string>(), {}};
    for (const json& ext : entry["extensions"]) {
      if (!ext.is_string()) {
        return invalid_type(ext, "a string");
      }
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// A page path as given, no longer than the system takes; checked against the file-system scope
// before the service runs.
struct PagePath {
  std::string given;
};

struct PathArg {
  std::string_view key;
  using type = PagePath;
  Result<type> read(const CallArgs& c) const {
    auto given = PathTextArg{key}.read(c);
    if (!given) {
      return std::move(given).take_error();
    }
    return PagePath{std::move(given).value()};
  }
};

// A page path checked against the file-system scope.
Result<fs::path> scoped_path(const Ctx& ctx, const std::string& given) {
  std::string app_data = platform::app_data_dir().string();
  fs::path path = resolve_page_path(given, app_data);
  const Scope* scope = scope_for(ctx.shell.context().capabilities, grant_for(ctx.cmd));
  if (scope != nullptr && !path_in_scope(*scope, path.string(), app_data)) {
    return error_text(fmt::format("{} not allowed on path {}", ctx.cmd, path.string()));
  }
  return path;
}

// An argument as the body takes it: a page path once it is in scope, anything else as read.
// After the first failure, recorded in `failure`, nothing more is checked.
template <class T>
T in_scope(const Ctx&, T value, std::optional<ErrorText>&) {
  return value;
}

fs::path in_scope(const Ctx& ctx, PagePath path, std::optional<ErrorText>& failure) {
  if (failure) {
    return {};
  }
  auto checked = scoped_path(ctx, path.given);
  if (!checked) {
    failure = std::move(checked).take_error();
    return {};
  }
  return std::move(checked).value();
}

// A service that answers later, from a callback of the event loop.
template <class Body, class... Readers>
Service later_service(std::string_view name, Body body, Readers... readers) {
  return Service{
      name, [=](Ctx& ctx, CommandCall& call) {
        auto args = dispatch_detail::read_all(CallArgs{call.name, call.args}, readers...);
        if (!args) {
          dispatch_detail::answer(call.respond, std::move(args).take_error());
          return;
        }
        std::optional<ErrorText> failure;
        // Braced initialisation checks the paths in argument order.
        auto checked = std::apply(
            [&](auto&&... a) {
              return std::tuple<decltype(in_scope(ctx, std::move(a), failure))...>{
                  in_scope(ctx, std::move(a), failure)...};
            },
            std::move(args).value());
        if (failure) {
          dispatch_detail::answer(call.respond, std::move(*failure));
          return;
        }
        std::apply([&](auto&&... a) { body(ctx, call.respond, std::move(a)...); },
                   std::move(checked));
      }};
}

// A service that answers at once with the body's result.
template <class Body, class... Readers>
Service sync_service(std::string_view name, Body body, Readers... readers) {
  return later_service(
      name,
      [body](Ctx& ctx, const Responder& respond, auto... a) {
        dispatch_detail::answer(respond, body(ctx, std::move(a)...));
      },
      readers...);
}

// A service on a folder that the page names, which may wait in the kernel without end. Its
// arguments are read and checked here, on the main loop; `folder(args...)` names the folder, and
// body(steps, args...) runs as a call on it, on a thread of its own (dispatcher.h). The call
// holds a job scope until it answers, so that the ending program waits for it; once the program
// is ending, none starts.
template <class Folder, class Body, class... Readers>
Service file_service(std::string_view name, Folder folder, Body body, Readers... readers) {
  return later_service(
      name,
      [folder, body](Ctx& ctx, const Responder& respond, auto... a) {
        auto job = JobScope::enter();
        if (!job) {
          dispatch_detail::answer(respond,
                                  Result<json>(error_text(ctx.cmd + ": the program is ending")));
          return;
        }
        dispatch_detail::answer_folder_call(
            respond, folder(a...), [body, a...](FolderSteps& steps) { return body(steps, a...); },
            std::move(job), kFolderStepBound);
      },
      readers...);
}

// The folder of a service's first path: the path itself, or the folder of the entry it names.
constexpr auto named_folder = [](const fs::path& path, const auto&...) { return path; };
constexpr auto entry_folder = [](const fs::path& path, const auto&...) {
  return folder_of_entry(path);
};

const json kNull = nullptr;

Result<json> as_answer(Status status) {
  if (!status) {
    return std::move(status).take_error();
  }
  return kNull;
}

// A case-insensitive glob for one extension: "mp4" -> "*.[mM][pP]4".
std::string extension_glob(const std::string& extension) {
  std::string glob = "*.";
  for (char c : extension) {
    auto lower = static_cast<char>(g_ascii_tolower(c));
    auto upper = static_cast<char>(g_ascii_toupper(c));
    if (lower != upper) {
      glob += fmt::format("[{}{}]", lower, upper);
    } else if (c == '*' || c == '?' || c == '[') {
      glob += fmt::format("[{}]", c);
    } else {
      glob += c;
    }
  }
  return glob;
}

// What was chosen in a dialog whose page has gone since it asked (its web process ended, or
// another document took its place) reaches no one: the user is told so.
void tell_choice_not_used(GtkWindow* parent) {
  GtkWidget* notice = gtk_message_dialog_new(
      parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
      "The window's page was restarted while the dialog was open, so what you chose there was "
      "not used. Please choose it again.");
  gtk_window_set_title(GTK_WINDOW(notice), "Choice not used");
  g_signal_connect(notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(notice);
}

struct PendingChoice {
  Responder respond;
  bool multiple = false;
  ShellWindow& window;
  std::uint64_t page_run = 0;  // of the page that asked
};

// What a dialog's starting path turned out to be.
enum class StartPath { none, folder, file };

// How long a dialog waits for the folder of its starting path: the user waits with it, and after
// this it opens without the starting path.
constexpr std::chrono::milliseconds kDialogStartBound{3000};

struct OpenDialogArgs {
  bool folders = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::string start;
};

void show_open_dialog(ShellWindow& window, std::uint64_t page_run, Responder respond,
                      const OpenDialogArgs& args, StartPath start) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      args.title ? args.title->c_str() : (args.folders ? "Select Folder" : "Open File"),
      window.gtk(),
      args.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), args.multiple);
  // A folder opens as the starting folder, a file is preselected; anything else is ignored.
  if (start == StartPath::folder) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), args.start.c_str());
  } else if (start == StartPath::file) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), args.start.c_str());
  }
  for (const FileFilter& f : args.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  auto* pending = new PendingChoice{std::move(respond), args.multiple, window, page_run};
  g_signal_connect(
      dialog, "response", as_callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
        std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
        json answer = nullptr;
        bool ok = true;
        if (response == GTK_RESPONSE_ACCEPT && pending->window.page_run() != pending->page_run) {
          tell_choice_not_used(pending->window.gtk());
        } else if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          std::vector<std::string> paths;
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
          }
          g_slist_free_full(files, g_free);
          if (pending->multiple) {
            answer = page_files_json(page_files(paths));
          } else if (!paths.empty()) {
            ok = is_valid_utf8(paths[0]);
            answer = ok ? json(paths[0])
                        : json(fmt::format("{} cannot be used: its path is not UTF-8",
                                           display_name(paths[0])));
          }
        }
        pending->respond(ok, std::move(answer));
        g_object_unref(d);
      }),
      pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The starting path is looked at on a thread of its own; the dialog opens on the main loop once
// it has answered, or without it after the bound.
void open_dialog(Ctx& ctx, Responder respond, std::optional<bool> directory,
                 std::optional<bool> multiple, std::optional<std::string> title,
                 std::optional<std::vector<FileFilter>> filters,
                 std::optional<std::string> default_path) {
  OpenDialogArgs args{directory.value_or(false), multiple.value_or(false), std::move(title),
                      std::move(filters).value_or(std::vector<FileFilter>{}),
                      std::move(default_path).value_or(std::string())};
  ShellWindow& window = ctx.window;
  std::uint64_t page_run = window.page_run();
  if (args.start.empty()) {
    show_open_dialog(window, page_run, std::move(respond), args, StartPath::none);
    return;
  }
  fs::path start = args.start;
  start_folder_call<StartPath>(
      start.parent_path(),
      [start](FolderSteps&) -> Result<StartPath> {
        expect_off_window_thread("The open dialog's look at its starting path");
        std::error_code ec;
        if (fs::is_directory(start, ec)) {
          return StartPath::folder;
        }
        return fs::exists(start, ec) ? StartPath::file : StartPath::none;
      },
      [&window, page_run, respond = std::move(respond),
       args = std::move(args)](FolderAnswer<StartPath> take) {
        post_to_main([&window, page_run, respond, args, take] {
          Result<StartPath> start = take();
          show_open_dialog(window, page_run, respond, args, start ? *start : StartPath::none);
        });
      },
      kDialogStartBound);
}

void message_dialog(Ctx& ctx, Responder respond, std::optional<std::string> title,
                    std::string message, std::optional<std::string> kind,
                    std::optional<std::string> buttons) {
  std::string k = kind.value_or("info");
  std::string b = buttons.value_or("ok");
  GtkMessageType type = k == "warning" ? GTK_MESSAGE_WARNING
                        : k == "error" ? GTK_MESSAGE_ERROR
                                       : GTK_MESSAGE_INFO;
  GtkButtonsType set = b == "yes_no"      ? GTK_BUTTONS_YES_NO
                       : b == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                                          : GTK_BUTTONS_OK;
  if ((k != "info" && k != "warning" && k != "error") ||
      (b != "ok" && b != "yes_no" && b != "ok_cancel")) {
    respond(false, json(fmt::format("{}: unknown kind {} or buttons {}", ctx.cmd, k, b)));
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(ctx.window.gtk(), GTK_DIALOG_MODAL, type, set, "%s",
                                             cut_chars(message, kMaxDialogTextChars).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title ? cut_chars(*title, kMaxDialogTextChars).c_str() : "");
  auto* pending = new Responder(std::move(respond));
  g_signal_connect(dialog, "response", as_callback(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
                     (*respond)(true, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

struct MenuChoice {
  Responder respond;
  bool answered = false;
};

void answer_choice(MenuChoice& choice, json value) {
  if (!choice.answered) {
    choice.answered = true;
    choice.respond(true, std::move(value));
  }
}

// Refuses a menu that could not be shown whole.
Status check_menu_size(const std::string& cmd, const std::vector<MenuItem>& items) {
  if (items.size() > kMaxMenuItems) {
    return error_text(fmt::format("{}: more than {} items", cmd, kMaxMenuItems));
  }
  for (const MenuItem& item : items) {
    if (first_chars(item.text, kMaxMenuTextChars).size() < item.text.size()) {
      return error_text(
          fmt::format("{}: an item text longer than {} characters", cmd, kMaxMenuTextChars));
    }
  }
  return ok_status();
}

void popup_menu(Ctx& ctx, Responder respond, std::vector<MenuItem> items) {
  if (auto fits = check_menu_size(ctx.cmd, items); !fits) {
    respond(false, json(fits.error()));
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  auto choice = std::make_shared<MenuChoice>(MenuChoice{std::move(respond)});
  for (const MenuItem& item : items) {
    if (item.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    if (item.accelerator) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(gtk_accelerator_name(*item.accelerator).c_str(), &key, &mods);
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry)); GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
    }
    auto* data = new std::pair<std::shared_ptr<MenuChoice>, std::string>(choice, item.id);
    g_signal_connect_data(
        entry, "activate", as_callback(+[](GtkMenuItem*, gpointer d) {
          auto* chosen = static_cast<std::pair<std::shared_ptr<MenuChoice>, std::string>*>(d);
          answer_choice(*chosen->first, chosen->second);
        }),
        data,
        [](gpointer d, GClosure*) {
          delete static_cast<std::pair<std::shared_ptr<MenuChoice>, std::string>*>(d);
        },
        G_CONNECT_DEFAULT);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // GTK deactivates the menu before it activates the chosen item: the answer "nothing chosen"
  // waits until both have been handled.
  auto* holder = new std::shared_ptr<MenuChoice>(choice);
  g_signal_connect_data(
      menu, "deactivate", as_callback(+[](GtkMenuShell* m, gpointer d) {
        auto* kept = new std::shared_ptr<MenuChoice>(*static_cast<std::shared_ptr<MenuChoice>*>(d));
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer k) -> gboolean {
              answer_choice(**static_cast<std::shared_ptr<MenuChoice>*>(k), nullptr);
              return G_SOURCE_REMOVE;
            },
            kept, [](gpointer k) { delete static_cast<std::shared_ptr<MenuChoice>*>(k); });
        g_idle_add(
            [](gpointer menu) -> gboolean {
              gtk_widget_destroy(GTK_WIDGET(menu));
              return G_SOURCE_REMOVE;
            },
            m);
      }),
      holder, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<MenuChoice>*>(d); },
      G_CONNECT_DEFAULT);
  GtkWidget* view = GTK_WIDGET(ctx.window.view());
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  gtk_widget_show_all(menu);
  // The call comes from a page script, not from a GDK event: the menu opens at the pointer.
  GdkWindow* window = gtk_widget_get_window(view);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), window, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

void read_clipboard(Ctx&, Responder respond) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
        (*respond)(true, json(text != nullptr ? text : ""));
      },
      new Responder(std::move(respond)));
}

const std::vector<Service>& services() {
  static const std::vector<Service> table = {
      sync_service(
          "event.emit",
          [](Ctx& ctx, std::string event, const json& payload) -> Result<json> {
            std::string text = event_json_text(payload);
            if (event.size() + text.size() > kMaxEventBytes) {
              return error_text(
                  fmt::format("{}: event larger than {} MiB", ctx.cmd, kMaxEventBytes >> 20));
            }
            ctx.shell.events().emit_text(std::move(event), std::move(text));
            return kNull;
          },
          TextArg{"event"}, JsonArg{"payload"}),
      sync_service("window.show",
                   [](Ctx& ctx) -> Result<json> {
                     ctx.window.show();
                     return kNull;
                   }),
      sync_service("window.minimize",
                   [](Ctx& ctx) -> Result<json> {
                     ctx.window.minimize();
                     return kNull;
                   }),
      sync_service("window.toggle_maximize",
                   [](Ctx& ctx) -> Result<json> {
                     ctx.window.toggle_maximize();
                     return kNull;
                   }),
      sync_service("window.is_maximized",
                   [](Ctx& ctx) -> Result<json> { return json(ctx.window.is_maximized()); }),
      sync_service("window.start_dragging",
                   [](Ctx& ctx) -> Result<json> {
                     ctx.window.start_dragging();
                     return kNull;
                   }),
      sync_service(
          "window.set_background_color",
          [](Ctx& ctx, GdkRGBA color) -> Result<json> {
            ctx.window.set_background_color(color);
            return kNull;
          },
          RequiredArg<GdkRGBA>{"color", read_color}),
      sync_service(
          "window.set_theme",
          [](Ctx& ctx, std::optional<std::string> theme) -> Result<json> {
            if (theme && *theme != "light" && *theme != "dark") {
              return error_text(fmt::format("{}: unknown theme {}", ctx.cmd, *theme));
            }
            set_theme(theme);
            return kNull;
          },
          OptionalTextArg{"theme"}),
      later_service(
          "process.ask_exit",
          [](Ctx& ctx, Responder respond, std::string title, std::string message,
             std::optional<std::uint64_t> request) {
            ctx.window.ask_exit(ExitQuestionText{cut_chars(title, kMaxDialogTextChars),
                                                 cut_chars(message, kMaxDialogTextChars)},
                                request, std::move(respond));
          },
          TextArg{"title"}, TextArg{"message"}, OptionalArg<std::uint64_t>{"request", read_u64}),
      sync_service(
          "process.exit",
          [](Ctx& ctx, int code) -> Result<json> {
            ctx.shell.exit(code);
            return kNull;
          },
          RequiredArg<int>{"code", read_i32}),
      later_service("dialog.open", open_dialog, OptionalArg<bool>{"directory", read_bool},
                    OptionalArg<bool>{"multiple", read_bool}, OptionalTextArg{"title"},
                    OptionalArg<std::vector<FileFilter>>{"filters", read_filters},
                    OptionalPathTextArg{"defaultPath"}),
      later_service("dialog.message", message_dialog, OptionalTextArg{"title"}, TextArg{"message"},
                    OptionalTextArg{"kind"}, OptionalTextArg{"buttons"}),
      later_service("menu.popup", popup_menu, ListArg<MenuItem>{"items", read_menu_item}),
      later_service("clipboard.read_text", read_clipboard),
      sync_service(
          "clipboard.write_text",
          [](Ctx& ctx, std::string text) -> Result<json> {
            // The clipboard's text ends at a NUL: it would keep only what stands before it.
            if (text.find('\0') != std::string::npos) {
              return error_text(fmt::format("{}: the text holds a NUL character", ctx.cmd));
            }
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                                   static_cast<gint>(text.size()));
            return kNull;
          },
          TextArg{"text"}),
      sync_service("path.app_data_dir",
                   [](Ctx&) -> Result<json> { return json(platform::app_data_dir().string()); }),
      file_service(
          "fs.read_dir", named_folder,
          [](FolderSteps& steps, const fs::path& dir) { return read_dir_entries(dir, steps); },
          PathArg{"path"}),
      file_service(
          "fs.copy_file", entry_folder,
          [](FolderSteps& steps, const fs::path& from, const fs::path& to) {
            return as_answer(copy_regular_file(from, to, steps));
          },
          PathArg{"from"}, PathArg{"to"}),
      file_service(
          "fs.remove", entry_folder,
          [](FolderSteps&, const fs::path& path, std::optional<bool> recursive) {
            return as_answer(remove_path(path, recursive.value_or(false)));
          },
          PathArg{"path"}, OptionalArg<bool>{"recursive", read_bool}),
      file_service(
          "fs.mkdir", entry_folder,
          [](FolderSteps&, const fs::path& path, std::optional<bool> recursive) {
            return as_answer(make_dir(path, recursive.value_or(false)));
          },
          PathArg{"path"}, OptionalArg<bool>{"recursive", read_bool}),
      file_service(
          "fs.exists", entry_folder,
          [](FolderSteps&, const fs::path& path) -> Result<json> {
            return json(path_exists(path));
          },
          PathArg{"path"}),
      sync_service(
          "opener.open_url",
          [](Ctx& ctx, std::string url) -> Result<json> {
            const Scope* scope = scope_for(ctx.shell.context().capabilities, grant_for(ctx.cmd));
            if (scope == nullptr || !url_in_scope(*scope, url)) {
              return error_text(fmt::format("{} not allowed for {}", ctx.cmd, url));
            }
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
              std::string text = fmt::format("Failed to open {}: {}", url,
                                             error ? error->message : "unknown error");
              g_clear_error(&error);
              return error_text(std::move(text));
            }
            return kNull;
          },
          NulFreeTextArg{"url"}),
      sync_service("app.version",
                   [](Ctx& ctx) -> Result<json> { return json(ctx.shell.context().version); }),
  };
  return table;
}

}  // namespace

bool is_service_call(std::string_view cmd) {
  return cmd.substr(0, kServicePrefix.size()) == kServicePrefix;
}

std::string grant_for(std::string_view cmd) {
  std::string_view operation = cmd.substr(kServicePrefix.size());
  if (operation == "path.app_data_dir") {
    return "path.resolve_directory";
  }
  if (operation == "process.ask_exit") {
    return "process.exit";  // its Yes ends the process
  }
  return std::string(operation);
}

void call_page_service(Shell& shell, ShellWindow& window, const Caller& caller, CommandCall call) {
  if (!is_granted(shell.context().capabilities, caller, grant_for(call.name))) {
    call.respond(false, json(fmt::format("{} not allowed", call.name)));
    return;
  }
  std::string_view operation = std::string_view(call.name).substr(kServicePrefix.size());
  for (const Service& service : services()) {
    if (service.name == operation) {
      Ctx ctx{shell, window, call.name};
      service.run(ctx, call);
      return;
    }
  }
  call.respond(false, json(fmt::format("Command {} not found", call.name)));
}

}  // namespace zc::shell
