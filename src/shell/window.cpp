// The GTK window with its one web view: asset scheme, page bridge, navigation rules, and the
// plug-ins that need the window or the desktop.
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/child_groups.hpp"
#include "core/files.hpp"
#include "lib/args.hpp"
#include "lib/desktop_commands.hpp"
#include "lib/dispatch.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/identity.hpp"
#include "shell/updater.hpp"
#include "shell/window_icon.hpp"
#include "core/json_read.hpp"

namespace marlevon::shell {

namespace fs = std::filesystem;

namespace {

// Defines invoke() for the page before its own scripts run. Answers come back as JSON text
// {"ok": value} or {"error": text}; an error rejects with the plain text.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.marlevon;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  // A function among a call's arguments becomes a channel: the shell sends it messages (progress)
  // while the call runs, through __MARLEVON_CHANNEL__(id, message).
  const channels = new Map();
  let nextChannel = 1;
  const invoke = (name, args) => {
    let payload;
    const opened = [];
    let plain = args === undefined ? {} : args;
    if (plain && typeof plain === 'object' && !Array.isArray(plain)) {
      plain = Object.fromEntries(Object.entries(plain).map(([key, value]) => {
        if (typeof value !== 'function') return [key, value];
        const id = nextChannel++;
        channels.set(id, value);
        opened.push(id);
        return [key, { __channel: id }];
      }));
    }
    // Messages sent just before the answer may still be on their way.
    const close = () => setTimeout(() => opened.forEach((id) => channels.delete(id)), 0);
    try {
      payload = JSON.stringify({ name: String(name), args: plain });
    } catch (e) {
      close();
      return Promise.reject(String(e));
    }
    return post(payload).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    }, (e) => { throw (e && e.message) ? e.message : String(e); }).finally(close);
  };
  const deliver = (id, message) => {
    const receive = channels.get(id);
    if (receive) receive(message);
  };
  Object.defineProperty(window, '__MARLEVON_CHANNEL__', { value: deliver });
  Object.defineProperty(window, '__MARLEVON__', { value: Object.freeze({ invoke }) });
  Object.defineProperty(window, 'invoke', { value: invoke });
})();)JS";

struct ShellState {
  Options options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GdkEvent* last_press = nullptr;  // for start_dragging
  gboolean initial_prefer_dark = FALSE;
};

ShellState& state() {
  static ShellState s;
  return s;
}

std::string xdg_dir(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v) return (fs::path(v) / "marlevon").string();
  const char* home = std::getenv("HOME");
  fs::path base = home && *home ? fs::path(home) : fs::path(g_get_home_dir());
  return (base / fallback_under_home / "marlevon").string();
}

// ---- the asset scheme ----------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = serve(embedded_assets(), uri ? uri : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the bridge -----------------------------------------------------------------------------

// One pending answer. Exactly one reply reaches the page: the first answer, or, when the handler
// dropped its reply without answering, an error. Everything that touches WebKit runs on the
// main thread (g_main_context_invoke from wherever the answer came).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    bool unanswered = !answered.exchange(true);
    post(reply, js, unanswered ? reply_text(std::unexpected(std::string("the command ended without an answer"))) : "",
         unanswered);
  }

  // Sends `text` (when `send`) and drops the references held for it, on the main thread.
  static void post(WebKitScriptMessageReply* r, JSCContext* c, std::string text, bool send) {
    struct Job {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      std::string text;
      bool send;
    };
    auto* job = new Job{r, c, std::move(text), send};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          if (j->send) {
            JSCValue* value = jsc_value_new_string(j->js, j->text.c_str());
            webkit_script_message_reply_return_value(j->reply, value);
            g_object_unref(value);
          }
          return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer p) {
          auto* j = static_cast<Job*>(p);
          webkit_script_message_reply_unref(j->reply);
          g_object_unref(j->js);
          delete j;
        });
  }

  void answer(const lib::Answer& a) {
    if (answered.exchange(true)) return;
    post(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)), reply_text(a), true);
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  ShellState& s = state();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  lib::Reply answer = [pending](lib::Answer a) { pending->answer(a); };

  const char* page = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  if (!page || !is_own_page(page)) {
    answer(std::unexpected(std::string("the bridge answers only the app's own pages")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("invalid command call")));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto parsed = core::parse_json_last_wins(text ? text : "");
  g_free(text);
  Json call = parsed ? std::move(*parsed) : Json();
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
    answer(std::unexpected(std::string("invalid command call")));
    return TRUE;
  }
  Json args = call.contains("args") ? call["args"] : Json::object();
  handle_call(plugins(), call["name"].get<std::string>(), args, std::move(answer));
  return TRUE;
}

// ---- navigation ---------------------------------------------------------------------------

bool is_web_link(std::string_view uri) {
  for (std::string_view p : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.starts_with(p)) return true;
  }
  return false;
}

void open_externally(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::fprintf(stderr, "[server] could not open %s: %s\n", uri, error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target)) {
    // The app is one page: only its own loading and reloading go through. A link or a form that
    // points anywhere in our origin (a path an agent wrote, "undefined", even the page itself)
    // would throw away the open task and whatever the user was typing.
    const std::string_view page = target.substr(0, target.find('#'));
    const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
    const bool followed = how == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || how == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                          how == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    if (page == state().options.start_page && !followed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Another origin never loads in the window; a link the user followed opens in the browser.
  webkit_policy_decision_ignore(decision);
  if (is_web_link(target) && webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer) {
  ShellState& s = state();
  if (s.last_press) gdk_event_free(s.last_press);
  s.last_press = gdk_event_copy(event);
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer) {
  if (state().window) gtk_widget_destroy(state().window);
}

// Releasing the context lets the network process close its session, which writes local storage
// that was changed just before the window closed; then give it a moment to finish.
void shutdown_web_context() {
  ShellState& s = state();
  if (!s.context) return;
  g_object_unref(s.context);
  s.context = nullptr;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(200, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// For the launch benchmark: when MARLEVON_PAINT_FD names a descriptor, one line is written to
// it at the first frame drawn after the page finished loading.
void report_first_paint(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* fd_text = std::getenv("MARLEVON_PAINT_FD");
  if (!fd_text) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&report_first_paint), nullptr);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
  if (!clock) return;
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer fd) {
                     g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, fd);
                     ssize_t ignored = write(GPOINTER_TO_INT(fd), "painted\n", 8);
                     (void)ignored;
                   }),
                   GINT_TO_POINTER(std::atoi(fd_text)));
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

// ---- automation ---------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return state().view; }

struct FeatureSetting {
  const char* name;
  bool on;
};

// Turns WebKit's features on or off by their names; one this WebKit does not know is left alone.
void set_features(WebKitSettings* settings, std::initializer_list<FeatureSetting> wanted) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const auto& [name, on] : wanted)
      if (std::strcmp(webkit_feature_get_identifier(feature), name) == 0)
        webkit_settings_set_feature_enabled(settings, feature, on ? TRUE : FALSE);
  }
  webkit_feature_list_unref(features);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 0, 8, 5);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// ---- window plug-ins ------------------------------------------------------------------------

lib::Answer arg_failure(std::string text) { return std::unexpected(std::move(text)); }

void restart_process() {
  // Project servers' sockets must not survive into the new image.
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != self) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    closedir(d);
  }
  // The new image knows nothing of the agents this one started.
  core::end_child_groups();
  const auto& args = state().options.argv;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The path taken at start-up: after an update, /proc/self/exe is the replaced, deleted file.
  const fs::path& installed = updater::installed_executable();
  execv(installed.empty() ? "/proc/self/exe" : installed.c_str(), argv.data());
  std::fprintf(stderr, "[server] restart failed: %s\n", std::strerror(errno));
}

// One message to a progress channel of the page (see the bridge script), from any thread.
void post_to_channel(std::int64_t id, Json message) {
  std::string script = "window.__MARLEVON_CHANNEL__(" + std::to_string(id) + ", " + core::dump_compact(message) + ")";
  auto* job = new std::string(std::move(script));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        WebKitWebView* view = state().view;
        if (view) {
          const auto* text = static_cast<std::string*>(p);
          webkit_web_view_evaluate_javascript(view, text->c_str(), static_cast<gssize>(text->size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::string*>(p); });
}

void add_window_plugins(PluginTable& table) {
  table["clipboard-manager|write_text"] = [](const Json& a, lib::Reply reply) {
    auto text = lib::args::string(a, "plugin:clipboard-manager|write_text", "text");
    if (!text) return reply(arg_failure(text.error()));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text->c_str(), static_cast<gint>(text->size()));
    gtk_clipboard_store(clipboard);
    reply(Json(nullptr));
  };

  table["shell|open"] = [](const Json& a, lib::Reply reply) {
    auto path = lib::args::string(a, "plugin:shell|open", "path");
    if (!path) return reply(arg_failure(path.error()));
    auto target = opener_target(*path);
    if (!target) return reply(arg_failure("Not allowed to open " + *path));
    std::string uri = *target;
    if (uri.starts_with('/')) {
      char* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
      if (!file_uri) return reply(arg_failure("Not allowed to open " + *path));
      uri = file_uri;
      g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "could not open " + *path;
      if (error) g_error_free(error);
      return reply(arg_failure(message));
    }
    reply(Json(nullptr));
  };

  table["dialog|open"] = [](const Json& a, lib::Reply reply) {
    Json options = a.is_object() && a.contains("options") && a["options"].is_object() ? a["options"] : Json::object();
    bool directory = options.value("directory", false);
    bool multiple = options.value("multiple", false);
    std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>()
                                                                                    : (directory ? "Choose a folder" : "Choose a file");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(state().window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options["defaultPath"].get<std::string>().c_str());
    }
    auto* held = new lib::Reply(std::move(reply));
    g_object_set_data_full(G_OBJECT(dialog), "multiple", GINT_TO_POINTER(multiple ? 1 : 0), nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto* r = static_cast<lib::Reply*>(p);
          Json result = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "multiple")) != 0;
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            Json list = Json::array();
            for (GSList* f = files; f; f = f->next) {
              list.push_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
            if (many) result = list;
            else if (!list.empty()) result = list[0];
          }
          (*r)(result);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held, [](gpointer p, GClosure*) { delete static_cast<lib::Reply*>(p); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  };

  table["window|set_theme"] = [](const Json& a, lib::Reply reply) {
    auto theme = lib::args::optional_string(a, "plugin:window|set_theme", "value");
    if (!theme) return reply(arg_failure(theme.error()));
    gboolean dark = state().initial_prefer_dark;
    if (*theme) {
      if (**theme == "dark") dark = TRUE;
      else if (**theme == "light") dark = FALSE;
      else return reply(arg_failure("unknown theme " + **theme));
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    reply(Json(nullptr));
  };

  table["window|start_dragging"] = [](const Json&, lib::Reply reply) {
    ShellState& s = state();
    if (s.window && s.last_press && s.last_press->type == GDK_BUTTON_PRESS) {
      const GdkEventButton& b = s.last_press->button;
      gtk_window_begin_move_drag(GTK_WINDOW(s.window), static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                                 static_cast<gint>(b.y_root), b.time);
    }
    reply(Json(nullptr));
  };

  table["window|internal_toggle_maximize"] = [](const Json&, lib::Reply reply) {
    GtkWindow* w = GTK_WINDOW(state().window);
    if (w) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
    reply(Json(nullptr));
  };

  table["process|restart"] = [](const Json&, lib::Reply reply) {
    // Once the answer has left, a failed exec can no longer be reported: check what can be first.
    const fs::path& installed = updater::installed_executable();
    if (!installed.empty() && ::access(installed.c_str(), X_OK) != 0) {
      return reply(arg_failure("Could not restart " + installed.string() + ": " + std::strerror(errno)));
    }
    reply(Json(nullptr));
    // Let the answer leave before the image is replaced.
    g_timeout_add(50, [](gpointer) -> gboolean {
      restart_process();
      return G_SOURCE_REMOVE;
    }, nullptr);
  };
}

// ---- one window at a time -------------------------------------------------------------------

// A second launch must not run the start-up hook again nor start servers of its own. With a
// session bus, the application id makes the first window its owner: a second launch raises that
// window and ends with 0. Without one, a second launch on the same data folder meets the lock that
// the first window holds there, says so and ends with 1. The lock is held in both cases, for the
// window's lifetime (its descriptor is close-on-exec, so a restart hands it over).
struct Instance {
  GtkApplication* app = nullptr;
  core::FileLock data_folder;
};

Instance& instance() {
  static Instance i;
  return i;
}

void on_activate_again(GApplication*, gpointer) {
  if (state().window) gtk_window_present(GTK_WINDOW(state().window));
}

// None when this launch may open the window; otherwise its exit status.
std::optional<int> claim_single_window() {
  Instance& in = instance();
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    in.app = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(in.app), nullptr, &error)) {
      if (g_application_get_is_remote(G_APPLICATION(in.app))) {
        g_application_activate(G_APPLICATION(in.app));
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return 0;
      }
      g_signal_connect(in.app, "activate", G_CALLBACK(on_activate_again), nullptr);
    } else {
      std::fprintf(stderr, "[server] could not register the application: %s\n", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
    g_object_unref(bus);
  }
  const fs::path dir = lib::data_dir();
  auto made = core::create_private_dirs(dir);
  auto lock = made ? core::FileLock::try_acquire(dir / "window.lock")
                   : core::Result<std::optional<core::FileLock>>(std::unexpected(made.error()));
  // A window that is just closing may still hold it for a moment.
  for (int tries = 0; lock && !*lock && tries < 20; ++tries) {
    g_usleep(50 * 1000);
    lock = core::FileLock::try_acquire(dir / "window.lock");
  }
  if (!lock) {
    // Without the lock file the window still opens; the store's own lock keeps the files whole.
    std::fprintf(stderr, "[server] could not take the window lock: %s\n", lock.error().message.c_str());
    return std::nullopt;
  }
  if (!*lock) {
    std::fprintf(stderr, "%s is already running with the data folder %s; only one window can use it at a time.\n",
                 std::string(kProductName).c_str(), dir.c_str());
    return 1;
  }
  in.data_folder = std::move(**lock);
  return std::nullopt;
}

core::Result<int> run_window(const std::function<void()>& startup_hook) {
  ShellState& s = state();
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return core::fail("cannot open the display");
  if (auto status = claim_single_window()) return *status;

  const std::string data = xdg_dir("XDG_DATA_HOME", ".local/share");
  const std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(s.context, std::string(kScheme).c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "marlevon", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::marlevon", G_CALLBACK(on_script_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                        content, "is-controlled-by-automation", s.options.automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("MARLEVON_CONSOLE") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  set_features(settings, {
      // Each frame is composited only where the page changed. Otherwise every frame of a small
      // spinner is a pass over the whole window, and where GL is software (no GPU driver, a
      // virtual machine, a remote desktop) that was more than a core for as long as a task runs.
      {"UseDamagingInformationForCompositing", true},
      // Scrolling boxes are drawn with the page instead of as layers of their own. A scrolling
      // layer is drawn again whole whenever its content grows, as a task's detail does with every
      // update of a run: with software GL that was 35-50 ms a time, against a few ms for the
      // page's own drawing of the part that changed.
      {"AsyncOverflowScrolling", false},
  });

  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(s.view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  if (std::getenv("MARLEVON_PAINT_FD")) g_signal_connect(s.view, "load-changed", G_CALLBACK(report_first_paint), nullptr);

  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &s.initial_prefer_dark, nullptr);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), std::string(kProductName).c_str());
  gtk_window_set_role(GTK_WINDOW(s.window), std::string(kWindowLabel).c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(s.window), TRUE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(s.window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     state().window = nullptr;
                     state().view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  // Before the page can send its first command.
  startup_hook();

  webkit_web_view_load_uri(s.view, s.options.start_page.c_str());
  gtk_widget_show_all(s.window);
  gtk_window_present(GTK_WINDOW(s.window));
  gtk_main();
  shutdown_web_context();
  return 0;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    o.argv.emplace_back(argv[i]);
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  }
  if (o.argv.empty()) o.argv.emplace_back("marlevon");
  return o;
}

lib::Shell desktop_shell(Options options) {
  state().options = std::move(options);
  updater::remember_executable();
  lib::Shell shell;
  shell.register_plugins = [] {
    add_core_plugins(plugins());
    add_window_plugins(plugins());
    updater::add_plugins(plugins(), post_to_channel, updater::installed_executable());
  };
  shell.make_context = []() -> core::Result<void> {
    // The page must be there and decode; a broken build fails here, not with a blank window.
    if (!lookup(embedded_assets(), "/index.html")) return core::fail("the embedded page /index.html is missing");
    return {};
  };
  shell.run_app = [](const std::function<void()>& hook) { return run_window(hook); };
  return shell;
}

}  // namespace marlevon::shell
