// The window's cost against a plain GTK window with one web view showing the same page, its
// scripts, styles and fonts served from the interface build (launch to first paint, resident
// memory of all processes at idle), and
// list_annotations on large annotation files through the window's whole path (command, bridge and
// the page's parse), by default and as the window itself polls.
//
//   bench_shell                 both parts (the window part skips without Xvfb or a display)
//   bench_shell --plain <dist>  the plain window itself (started by the benchmark)
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/window_support.hpp"
#include "support/test_support.hpp"
#include "window_history.hpp"

// Measures two things and prints a summary after the benchmark library's own report. For the
// launch part it spawns either the app or this same program with --plain, passes the child a pipe
// through the environment, waits for that pipe to signal the first paint, then adds up the memory
// of the process tree. For the listing part it writes a history file, opens the app's window
// through a driver and times the call inside the page. Results reach main through global maps
// keyed by window kind or file size, and an entry that was not measured leaves its summary line
// out.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlevon::core::Json;

namespace {

// ---- the plain window -----------------------------------------------------------------------

// The page's own files from the interface build, under a scheme of the plain window's own, as
// the app serves its embedded copy: from a file:// URL the build's absolute /assets/ paths would
// name the file system root, and its module script would be refused.
constexpr const char* kPlainScheme = "page";
int g_served = 0;  // files handed to the page, reported with the first paint

// The lookup is by exact, lower-case extension. The type matters for scripts: a browser engine
// refuses a module script that is not served with a JavaScript type.
const char* content_type(const fs::path& file) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},   {".json", "application/json"}};
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Runs for each request under the plain window's scheme. root is the folder string given at
// registration, which comes from argv and so lives as long as the process.
void serve_page_file(WebKitURISchemeRequest* request, gpointer root) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The leading slash must go: appending an absolute path to an fs::path replaces what was there,
  // so "/assets/a.js" would drop the root.
  fs::path file = fs::path(static_cast<const char*>(root)) / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  // A path containing ".." gets the same not-found answer as a file that cannot be opened.
  if (path.find("..") != std::string::npos || !in) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes object points into this string without copying it, so the string lives on the heap
  // and is deleted by the free function once the last reference is gone.
  auto* body = new std::string(std::istreambuf_iterator<char>(in), {});
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), content_type(file));
  // The stream holds its own reference to the bytes, and the request its own to the stream, so
  // dropping both here leaves the body alive until it has been read.
  g_object_unref(stream);
  g_bytes_unref(bytes);
  ++g_served;
}

int run_plain(const char* dist) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme and its handler have to be registered before the page address is loaded below.
  webkit_web_context_register_uri_scheme(context, kPlainScheme, serve_page_file, const_cast<char*>(dist), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPlainScheme);
  // Module scripts are fetched in CORS mode, which a custom scheme can take part in only when it
  // is registered for it.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPlainScheme);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The report is chained: when the load finishes, a handler is put on the view's frame clock, and
  // the next completed frame writes to the launcher's pipe. Without the variable, as when the
  // window is started by hand, nothing is reported.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     const char* fd = std::getenv("MARLEVON_PAINT_FD");
                     GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(v));
                     if (!fd || !clock) return;
                     g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer p) {
                                        // Removes this handler by its data, the descriptor number
                                        // stored as a pointer, so later frames do not report
                                        // again.
                                        g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                                             nullptr, p);
                                        std::fprintf(stderr, "plain window: %d files of the page served at first paint\n",
                                                     g_served);
                                        ssize_t ignored = write(GPOINTER_TO_INT(p), "painted\n", 8);
                                        (void)ignored;
                                      }),
                                      GINT_TO_POINTER(std::atoi(fd)));
                     // A finished page may have nothing left to draw, so a redraw is requested to
                     // make sure a frame follows.
                     gtk_widget_queue_draw(GTK_WIDGET(v));
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kPlainScheme) + "://localhost/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- launching and measuring ------------------------------------------------------------------

std::string self_path() {
  char buf[4096];
  // readlink does not end the text with a null, so the string is built from the returned length. A
  // failure gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Xvfb on a free display when there is none.
struct Display {
  // Stays -1 unless this object started a server itself, so the destructor leaves a display taken
  // from the environment running.
  pid_t pid = -1;
  std::string name;
  Display() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      name = d;
      return;
    }
    int fds[2];
    // On any failure the name stays empty, which the benchmarks test before they use the display.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Xvfb picks a free display and writes its number to the descriptor named by -displayfd, here
    // 3.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, a server that dies early ends the pipe: read
    // returns 0 and the loop stops instead of waiting out the timeout.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Reads up to the newline, since the server keeps its end open and no end of file would come.
    // Each byte may take up to 10 s. "99\n" becomes ":99".
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) name = ":" + number.substr(0, number.find('\n'));
  }
  ~Display() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Resident memory of a process and all its descendants, in KiB.
long tree_rss_kib(pid_t root) {
  // Parents and sizes are collected for all processes first, because the directory order does not
  // promise a parent before its children.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended since the listing cannot be opened and counts as 0 KiB with no
    // parent, as does the size of a kernel thread, which has no VmRSS line.
    std::ifstream status(e.path() / "status");
    std::string line;
    pid_t pid = std::stoi(name), ppid = 0;
    long kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) kib = std::stol(line.substr(6));
    }
    parent[pid] = ppid;
    rss[pid] = kib;
  }
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    // Climbs from each process towards the root. With root 50, 60 its child and 70 a child of 60,
    // the walk 70, 60, 50 adds 70's memory once. Pages shared between processes count in each of
    // them.
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

struct Launch {
  double seconds = 0;  // spawn → first frame after the page loaded
  long rss_kib = 0;    // all processes, 2 s after that
};

std::optional<Launch> launch(const std::vector<std::string>& argv, const std::string& display, const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The replaced variables are dropped first, as a lookup would find the earlier of two entries.
    // The XDG_ ones would otherwise point past the temporary home to the user's own folders.
    if (v.starts_with("DISPLAY=") || v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env.emplace_back(v);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("HOME=" + home.string());
  // Keeps GTK from loading the accessibility bridge.
  env.push_back("NO_AT_BRIDGE=1");
  // The pipe is made without close-on-exec, so the child inherits the write end under this same
  // number.
  env.push_back("MARLEVON_PAINT_FD=" + std::to_string(fds[1]));
  // These arrays point into the strings of argv and env, so they are filled once env is complete:
  // growing it could move the strings.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With the default group of 0 the child leads a new process group whose id is its own pid. The
  // kills below use it to reach the helper processes too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, a[0], nullptr, &attr, a.data(), e.data());
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  pollfd p{fds[0], POLLIN, 0};
  std::optional<Launch> out;
  if (poll(&p, 1, 30000) > 0) {
    Launch l;
    l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The launch time is already taken, so this pause only lets the page and its helpers settle
    // before memory is read.
    std::this_thread::sleep_for(2s);
    l.rss_kib = tree_rss_kib(pid);
    out = l;
  }
  close(fds[0]);
  // The group is asked to end and its leader reaped; the second signal then removes helpers that
  // are still running.
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  kill(-pid, SIGKILL);
  return out;
}

// The two minima are kept separately, so the time and the memory of an entry may come from
// different runs. Zero marks a value not yet set.
std::map<std::string, Launch> g_launch;  // "app" / "plain", best of the runs

void BM_Launch(benchmark::State& state, std::string which) {
  // Static, so the app and the plain window are measured on the same display.
  static Display display;
  const fs::path app = marlevon::test::binary_dir() / "marlevon";
  const fs::path page = fs::path(MARLEVON_UI_DIST) / "index.html";
  if (display.name.empty() || !fs::exists(app) || !fs::exists(page)) {
    state.SkipWithError("no display, window program or interface build");
    return;
  }
  marlevon::test::TempDir home;
  // The plain window is this program started again, so it too is timed as a fresh process from
  // spawn to paint.
  std::vector<std::string> argv =
      which == "app" ? std::vector<std::string>{app.string()}
                     : std::vector<std::string>{self_path(), "--plain", page.parent_path().string()};
  for (auto _ : state) {
    auto l = launch(argv, display.name, home.path());
    if (!l) {
      state.SkipWithError("the window did not paint within 30 s");
      return;
    }
    // Manual timing leaves the settling pause, the memory scan and the shutdown out of the result.
    state.SetIterationTime(l->seconds);
    auto& best = g_launch[which];
    if (best.seconds == 0 || l->seconds < best.seconds) best.seconds = l->seconds;
    if (best.rss_kib == 0 || l->rss_kib < best.rss_kib) best.rss_kib = l->rss_kib;
    state.counters["rss_MiB"] = static_cast<double>(l->rss_kib) / 1024.0;
  }
}

// ---- list_annotations on large files, through the window ------------------------------------

// The whole path the interface's listing takes: the command, the bridge and the page's parse of
// the answer, timed in the page, on histories of realistic records (most of their bytes in stored
// agent events). Also the window's own poll: without events, answered "unchanged".
std::map<std::int64_t, double> g_list_ns;         // file MiB → ns per call
std::map<std::int64_t, double> g_window_poll_ns;  // the same for the window's own poll

void BM_ListAnnotations(benchmark::State& state) {
  static Display display;
  if (display.name.empty() || marlevon::test::window_tools_missing() != "") {
    state.SkipWithError("no display or window tools");
    return;
  }
  // Declared before the driver, so the folder is removed only after the driver that works in it is
  // gone.
  marlevon::test::TempDir home;
  const fs::path data = home.path() / "Marlevon";
  Json project{{"id", "p1"}, {"path", "/tmp/site"}, {"name", "site"}, {"url", nullptr}, {"token", "t"},
               {"runningPort", nullptr}, {"port", 4100}, {"createdAt", "2026-01-01T00:00:00.000Z"},
               {"updatedAt", "2026-01-01T00:00:00.000Z"}};
  // The project's id, the folder name below and the projectId in the calls all have to be p1. The
  // files are in place before the window opens.
  marlevon::test::write_file(data / "projects.json", Json::array({project}).dump(2));
  std::vector<std::string> newest;
  // The argument is in MiB: 10 << 20 asks for 10,485,760 bytes. The size returned is what the
  // throughput is computed from.
  const std::size_t size = marlevon::bench::write_history(data / "projects" / "p1" / "annotations.json",
                                                          static_cast<std::size_t>(state.range(0)) << 20, newest);
  marlevon::test::Driver driver(home.path(), display.name);
  std::string sid = driver.open_window();
  if (sid.empty()) {
    state.SkipWithError("the window did not open");
    return;
  }
  // The page takes the elapsed time before it stringifies the answer, since array elements are
  // evaluated in order, and the driver's own round trip is not included. Milliseconds become
  // nanoseconds, 12.5 giving 12,500,000, and -1 stands for a failed call.
  auto timed = [&](const std::string& args) {
    Json r = driver.await(sid, "(async () => { const t = performance.now(); const a = await invoke('list_annotations', " +
                                   args + "); return [performance.now() - t, JSON.stringify(a).length]; })()");
    return r.contains("ok") ? r["ok"][0].get<double>() * 1e6 : -1.0;
  };
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    double ns = timed("{ projectId: 'p1' }");
    if (ns < 0) {
      state.SkipWithError("the listing failed");
      // Leaves the loop rather than the function, so the window is still closed at the end.
      break;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    ++runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  if (runs) g_list_ns[state.range(0)] = total / runs;
  // The first call, with no since value, yields the file's identity. Handing that back in the
  // timed call asks only whether anything has changed, as the window's poll does.
  Json first = driver.invoke(sid, "list_annotations", Json{{"projectId", "p1"}, {"events", false}, {"since", nullptr}});
  if (first.contains("ok") && first["ok"].is_object() && first["ok"].contains("identity")) {
    Json args{{"projectId", "p1"}, {"events", false}, {"since", first["ok"]["identity"]}};
    g_window_poll_ns[state.range(0)] = timed(args.dump());
  }
  driver.close_window(sid);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Launch, app, std::string("app"))->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Launch, plain_webview, std::string("plain"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAnnotations)->Arg(1)->Arg(10)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Checked before the library sees the arguments, so a child started as the plain window never
  // runs the benchmarks itself.
  if (argc == 3 && std::strcmp(argv[1], "--plain") == 0) return run_plain(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The keys are tested first because a map's [] would create a zero entry. Both kinds must have
  // been measured, which a filter on the command line can prevent.
  if (g_launch.count("app") && g_launch.count("plain") && g_launch["plain"].seconds > 0) {
    const Launch& a = g_launch["app"];
    const Launch& p = g_launch["plain"];
    std::printf("launch to first paint: app %.0f ms, plain web view %.0f ms, ratio %.2f\n", a.seconds * 1e3,
                p.seconds * 1e3, a.seconds / p.seconds);
    if (p.rss_kib > 0) {
      std::printf("idle resident memory (all processes): app %.1f MiB, plain web view %.1f MiB, ratio %.2f\n",
                  a.rss_kib / 1024.0, p.rss_kib / 1024.0, static_cast<double>(a.rss_kib) / p.rss_kib);
    }
  } else {
    std::printf("launch comparison skipped (no display or window program)\n");
  }
  // The keys 1 and 10 are the MiB arguments of the registration above and have to change with
  // them.
  if (g_list_ns.count(1) && g_list_ns.count(10) && g_list_ns[1] > 0) {
    std::printf("list_annotations through the window (command, bridge, page): 1 MiB %.1f ms, 10 MiB %.1f ms, 10x the file costs %.1fx\n",
                g_list_ns[1] / 1e6, g_list_ns[10] / 1e6, g_list_ns[10] / g_list_ns[1]);
  }
  if (g_window_poll_ns.count(1) && g_window_poll_ns.count(10)) {
    std::printf("the window's own poll (without events, unchanged file): 1 MiB %.1f ms, 10 MiB %.1f ms\n",
                g_window_poll_ns[1] / 1e6, g_window_poll_ns[10] / 1e6);
  }
  return 0;
}
