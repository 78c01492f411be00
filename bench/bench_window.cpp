// The window while a project's history grows and while an agent works, driven through
// WebKitWebDriver under Xvfb the way a user watches a task. For projects of 50 KB, 5, 20 and
// 50 MB of realistic annotations (conversation, activity, changes and many stored agent events,
// tool events carrying file contents) it reports, on the tasks view and on the overview:
//   - the longest gap between two painted frames of the page (a frame monitor in the page);
//   - how long the GTK main thread of the window was busy, per 20 s (/proc/<pid>/task/<pid>/stat);
//   - the CPU of all window processes at idle (the window, its web and network processes);
//   - click → screen: from a real click to the first frame that shows its result;
//   - the time the tasks view takes to open, and the resident memory of all window processes;
//   - list_annotations through the window's whole path (command, bridge, the page's parse);
// and, for a live run of a scripted line-mode agent (about 20 lines of about 1 KB a second) into
// the 50 KB and the 20 MB project: the longest frame gap while the user watches (the run's first
// half, no clicks), click → screen in its second half with the longest gap there (a click draws a
// whole new task, so that gap is set against the idle view's gap over its own clicks), and the
// bytes the page received from the event stream in the run's first and second half (equal
// halves: linear).
// Every figure is also given as a ratio against the 50 KB project of the same run. On stderr, each
// idle window's CPU by program and by thread of the window's own program (WebKit's threads there
// keep the page's frame clock, which the frame monitor keeps running).
//
//   bench_window [--quick | --small | --big] [--app <window program>]
//     --quick: 50 KB and 20 MB only, shorter windows (--small: 50 KB only; --big: 50 KB and 50 MB, no live run);
//     --app: another build of the window (to compare with an earlier one), by default the one beside this program
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "server/store/types.hpp"
#include "shell/window_support.hpp"
#include "support/fake_agents.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "window_history.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlevon::core::Json;
namespace test = marlevon::test;
namespace server = marlevon::server;
using marlevon::bench::filler;
using marlevon::bench::write_history;

namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::chrono::seconds g_idle = 12s;  // each idle measurement
std::chrono::seconds g_run = 24s;   // the live run
fs::path g_app;                     // the window program

// ---- the window's processes -----------------------------------------------------------------

struct Proc {
  pid_t pid;
  pid_t parent;
};

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent)});
  }
  return out;
}

// The window program started for `home` (several windows may run on this machine).
pid_t window_pid(const fs::path& home) {
  const std::string exe = fs::weakly_canonical(g_app).string();
  const std::string want = "HOME=" + home.string();
  for (const Proc& p : all_processes()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).string() != exe) continue;
    std::ifstream env("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), {});
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      if (all.compare(at, end - at, want) == 0) return p.pid;
      at = end + 1;
    }
  }
  return -1;
}

// The window and its descendants.
std::vector<pid_t> tree(pid_t root) {
  auto procs = all_processes();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const Proc& p : procs)
      if (p.parent == out[i]) out.push_back(p.pid);
  return out;
}

// utime + stime of /proc/<path>/stat, in seconds.
double cpu_seconds(const std::string& stat_path) {
  std::ifstream f(stat_path);
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string s = line.substr(close + 2), field;
  for (char c : s) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The name of the process or thread whose /proc folder is `dir`.
std::string comm_at(const fs::path& dir) {
  std::ifstream f(dir / "comm");
  std::string name;
  std::getline(f, name);
  return name;
}
std::string comm_of(pid_t p) { return comm_at("/proc/" + std::to_string(p)); }

// CPU seconds by program name, and by thread of the window's own program: those, in
// parentheses, are parts of its program's figure.
constexpr const char* kMainThread = "(window main thread)";
std::map<std::string, double> cpu_by_program(pid_t root) {
  std::map<std::string, double> out;
  for (pid_t p : tree(root)) out[comm_of(p)] += cpu_seconds("/proc/" + std::to_string(p) + "/stat");
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(root) + "/task", ec)) {
    const bool main = t.path().filename() == std::to_string(root);
    out[main ? std::string(kMainThread) : "(window thread " + comm_at(t.path()) + ")"] += cpu_seconds(t.path() / "stat");
  }
  return out;
}

// Resident memory in MiB by program name, the window and its descendants.
std::map<std::string, double> rss_by_program(pid_t root) {
  std::map<std::string, double> mib;
  for (pid_t p : tree(root)) {
    std::ifstream status("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) mib[comm_of(p)] += std::stod(line.substr(6)) / 1024;
  }
  return mib;
}

// Resident memory by program name, on stderr: where the memory is at a point of the run. Answers
// the total in MiB.
double note_rss(pid_t root, const char* when) {
  double total = 0;
  std::fprintf(stderr, "  resident, %s:", when);
  for (const auto& [program, m] : rss_by_program(root)) {
    std::fprintf(stderr, " %s %.0f MiB", program.c_str(), m);
    total += m;
  }
  std::fprintf(stderr, "\n");
  return total;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the page -------------------------------------------------------------------------------

// A frame monitor, a watcher that notes the wall-clock time of the first frame in which a
// condition holds, and a count of the event stream's bytes (the stream is wrapped before any
// view opens it).
constexpr const char* kMonitor = R"JS(
  if (!window.__bench) {
    const b = window.__bench = { last: performance.now(), maxGap: 0, seen: 0, bytes: 0, frames: 0 };
    // The longest gap's end, and the page's large parses (the bridge's answers, the stream's frames)
    // just before it: what the page was doing when a frame was late.
    b.gapAt = 0; b.parses = [];
    b.long = [];  // the ends of the gaps over 35 ms
    const tick = (t) => {
      const g = t - b.last;
      if (g > b.maxGap) { b.maxGap = g; b.gapAt = t; }
      if (g > 35 && b.long.length < 100) b.long.push([Math.round(t), Math.round(g)]);
      b.last = t; b.frames++; requestAnimationFrame(tick);
    };
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      if (typeof text !== 'string' || text.length < 20000) return parse(text, reviver);
      const t0 = performance.now();
      const out = parse(text, reviver);
      b.parses.push([t0, text.length, performance.now() - t0]);
      if (b.parses.length > 200) b.parses.shift();
      return out;
    };
    b.why = () => [b.maxGap, b.gapAt, b.long, b.parses.filter((p) => p[0] > b.gapAt - b.maxGap - 1000 && p[0] < b.gapAt)
                                        .map((p) => [Math.round(p[0] - b.gapAt), p[1], Math.round(p[2])])];
    requestAnimationFrame(tick);
    b.watch = (body) => {
      const cond = new Function('return (' + body + ')');
      b.seen = 0;
      const f = () => { let ok = false; try { ok = !!cond(); } catch {} if (ok) b.seen = Date.now(); else requestAnimationFrame(f); };
      requestAnimationFrame(f);
    };
    const Plain = window.EventSource;
    const names = ['connected', 'annotation:created', 'annotation:updated', 'annotation:run', 'annotation:permission',
                   'annotation:permission-resolved'];
    window.EventSource = class extends Plain {
      constructor(url, options) {
        super(url, options);
        for (const n of names) super.addEventListener(n, (e) => { b.bytes += e.data.length; });
      }
    };
  }
  return true;)JS";

class Window {
 public:
  Window(const fs::path& home, const std::string& display)
      : home_(home), driver_(home, display, {"PATH=" + std::string(::getenv("PATH"))}) {}

  bool open() {
    sid_ = driver_.open_window(g_app);
    if (sid_.empty()) return false;
    script("localStorage.setItem('marlevon_onboarded', '1'); return null");
    if (!driver_.reload(sid_)) return false;
    script(kMonitor);
    pid_ = window_pid(home_);
    return pid_ > 0;
  }
  ~Window() {
    if (!sid_.empty()) driver_.close_window(sid_);
  }

  Json script(const std::string& body) { return driver_.script(sid_, body); }
  bool wait_for(const std::string& cond, std::chrono::milliseconds limit = 60s) { return driver_.wait_for(sid_, cond, limit); }
  Json invoke(const std::string& name, const Json& args) { return driver_.invoke(sid_, name, args); }
  bool reload() { return driver_.reload(sid_) && script(kMonitor) == Json(true); }
  Json await(const std::string& promise) { return driver_.await(sid_, promise); }
  pid_t pid() const { return pid_; }

  // A real click on the element `finder` answers, timed to the first frame where `shown` holds;
  // ms, or none when the element is missing or nothing showed within `limit`.
  std::optional<double> click(const std::string& finder, const std::string& shown, std::chrono::seconds limit = 120s) {
    Json el = script("return " + finder);
    if (!el.is_object() || !el.contains(kElementKey)) return std::nullopt;
    script("window.__bench.watch(" + Json(shown).dump() + "); return null");
    double start = now_ms();
    driver_.request("POST", "/session/" + sid_ + "/element/" + el[kElementKey].get<std::string>() + "/click");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      Json seen = script("return window.__bench.seen");
      if (seen.is_number() && seen.get<double>() > 0) return std::max(0.0, seen.get<double>() - start);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Starts a new longest gap once two more frames have been drawn: a click's screen is noted in
  // the frame that shows it, and drawing that frame still takes its time after the note.
  void reset_gap() {
    script("window.__bench.mark = window.__bench.frames; return null");
    wait_for("window.__bench.frames >= window.__bench.mark + 2", 10s);
    script("window.__bench.maxGap = 0; window.__bench.long = []; window.__bench.last = performance.now(); return null");
  }
  // The longest gap and the large parses in the second before it, on stderr.
  void note_gap(const char* where) {
    std::fprintf(stderr, "  longest gap, %s: [ms, at, [end, ms] of gaps over 35 ms, parses before it (ms before its end, chars, ms)] %s\n", where,
                 script("return window.__bench.why()").dump().c_str());
  }
  double max_gap() {
    Json g = script("return window.__bench.maxGap");
    return g.is_number() ? g.get<double>() : -1;
  }
  double stream_bytes() {
    Json g = script("return window.__bench.bytes");
    return g.is_number() ? g.get<double>() : -1;
  }

 private:
  fs::path home_;
  test::Driver driver_;
  std::string sid_;
  pid_t pid_ = -1;
};

struct Idle {
  double max_gap_ms = 0;
  double main_busy_s_per_20 = 0;
  double cpu_percent = 0;
};

// The window left alone for g_idle.
Idle measure_idle(Window& w, const char* what) {
  w.reset_gap();
  auto before = cpu_by_program(w.pid());
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(g_idle);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto after = cpu_by_program(w.pid());
  Idle out;
  out.main_busy_s_per_20 = (after[kMainThread] - before[kMainThread]) * 20 / secs;
  double all = 0;
  std::fprintf(stderr, "  idle, %s, CPU %%:", what);
  for (const auto& [program, s] : after) {
    const double used = s - before[program];
    if (program[0] != '(') all += used;
    if (used > 0) std::fprintf(stderr, " %s %.1f", program.c_str(), used * 100 / secs);
  }
  std::fprintf(stderr, "\n");
  out.cpu_percent = all * 100 / secs;
  out.max_gap_ms = w.max_gap();
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string entry(int index) {
  return "document.querySelectorAll('.task-list .entry')[" + std::to_string(index) + "]";
}
std::string title_is(const std::string& feedback) {
  return "(document.querySelector('.task-detail .title') || {}).textContent === " + Json(feedback).dump();
}

struct Figures {
  std::size_t bytes = 0;
  Idle overview, tasks;
  double overview_click_ms = -1, tasks_click_ms = -1, tasks_click_worst_ms = -1;
  double tasks_click_gap_ms = -1;  // the longest frame gap over the idle tasks view's clicks
  double open_ms = -1;
  double rss_mib = 0;
  double list_ms = -1;         // list_annotations as it answers by default, whole path
  double window_list_ms = -1;  // as the window asks: without events, then "unchanged"
  // The live run (when run).
  bool live = false;
  double live_gap_ms = -1, live_click_ms = -1, live_click_worst_ms = -1;
  double live_click_gap_ms = -1;  // the longest frame gap in the half with clicks
  double live_rate_first = -1, live_rate_second = -1;  // stream bytes per second, each half
  double live_bytes = -1;
};

// The fake agent's script: about 20 lines a second of about 1 KB each, then a clean end.
Json live_scenario(std::chrono::seconds length) {
  Json steps = Json::array({Json{{"stdin", "read"}}});
  const int lines = static_cast<int>(length.count() * 20);
  for (int i = 0; i < lines; ++i) {
    Json line{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Line " + std::to_string(i) + ": " + filler(1000, i)}}})}}}};
    steps.push_back(Json{{"out", line.dump()}});
    steps.push_back(Json{{"sleep", 0.05}});
  }
  steps.push_back(Json{{"exit", 0}});
  return steps;
}

Figures measure(const std::string& display, std::size_t target, bool live) {
  Figures f;
  test::TempDir home, site_dir;
  const fs::path data = home.path() / "Marlevon";
  const fs::path site = site_dir.path() / "site";
  fs::create_directories(site);
  Json project{{"id", "p1"},        {"path", site.string()}, {"name", "site"}, {"url", nullptr},
               {"token", "tok-p1"}, {"runningPort", nullptr}, {"port", 4100},
               {"createdAt", "2026-01-01T00:00:00.000Z"}, {"updatedAt", "2026-01-01T00:00:00.000Z"}};
  test::write_file(data / "projects.json", Json::array({project}).dump(2));
  std::vector<std::string> newest;
  f.bytes = write_history(data / "projects" / "p1" / "annotations.json", target, newest);

  test::FakeAgents agents("fake_agent.py", {"claude"});
  if (live) agents.scenario(live_scenario(g_run));
  Window w(home.path(), display);
  if (!w.open()) {
    std::fprintf(stderr, "the window did not open\n");
    return f;
  }
  const std::string row = "document.querySelector('[data-project=\"p1\"] .name')";
  if (!w.wait_for(row)) return f;
  std::this_thread::sleep_for(4s);  // the overview's first loads

  // The overview.
  note_rss(w.pid(), "overview open");
  f.overview = measure_idle(w, "overview");
  w.note_gap("overview");
  std::vector<double> clicks;
  for (int i = 0; i < 3; ++i) {
    if (auto ms = w.click("document.querySelector('[data-project=\"p1\"] button[aria-label=\"More actions\"]')",
                          "document.querySelector('[data-project=\"p1\"] .menu')"))
      clicks.push_back(*ms);
    w.script("document.body.click(); return null");  // closes the menu
    w.wait_for("!document.querySelector('.menu')", 10s);
  }
  f.overview_click_ms = median(clicks);

  // The tasks view: opening it, then idle, then clicks between tasks.
  if (auto ms = w.click(row, title_is(newest.front()), 120s)) f.open_ms = *ms;
  std::this_thread::sleep_for(1s);
  note_rss(w.pid(), "tasks view open");
  f.tasks = measure_idle(w, "tasks view");
  w.note_gap("tasks view");
  clicks.clear();
  w.reset_gap();
  for (int i = 0; i < 4 && newest.size() > 1; ++i) {
    int index = 1 + i % 2;
    if (static_cast<std::size_t>(index) >= newest.size()) index = 0;
    if (auto ms = w.click(entry(index), title_is(newest[static_cast<std::size_t>(index)]))) clicks.push_back(*ms);
  }
  f.tasks_click_ms = median(clicks);
  f.tasks_click_worst_ms = clicks.empty() ? -1 : *std::max_element(clicks.begin(), clicks.end());
  f.tasks_click_gap_ms = w.max_gap();
  f.rss_mib = note_rss(w.pid(), "after the clicks");
  // After the memory figure: the window never asks for the default answer, which holds every
  // stored event, and its copies (the reader's values, the bridge's text) would count as its own.
  // The whole path of one default listing: command, bridge and the page's parse.
  {
    Json r = w.await("(async () => { const t = performance.now(); const l = await invoke('list_annotations', "
                     "{ projectId: 'p1' }); return [performance.now() - t, l.length]; })()");
    if (r.contains("ok")) f.list_ms = r["ok"][0].get<double>();
    Json own = w.await("(async () => { const args = { projectId: 'p1', events: false, since: null };"
                       " const first = await invoke('list_annotations', args); args.since = first.identity ?? null;"
                       " const t = performance.now(); await invoke('list_annotations', args);"
                       " return performance.now() - t; })()");
    if (own.contains("ok")) f.window_list_ms = own["ok"].get<double>();
  }

  note_rss(w.pid(), "after the default listing");
  if (!live) return f;

  // A live run into this project, watched on the tasks view.
  std::uint16_t port = test::free_loopback_port();
  Json started = w.invoke("start_server", Json{{"dir", site.string()}, {"port", port}, {"anyOrigin", false},
                                               {"networkAccess", false}});
  if (!started.contains("ok")) {
    std::fprintf(stderr, "start_server: %s\n", started.dump().c_str());
    return f;
  }
  const std::string token = started["ok"]["token"];
  // The view follows the running port from the project list; let it open its stream.
  if (!w.reload()) return f;
  if (!w.wait_for("document.querySelector('[data-project=\"p1\"] [data-server=\"running\"]')")) return f;
  if (!w.click(row, title_is(newest.front()), 120s)) return f;
  std::this_thread::sleep_for(1s);
  const std::string feedback = "Live: make the hero title larger on small screens";
  auto posted = test::http_request(port, "POST", "/annotations",
                                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                   Json{{"feedback", feedback}, {"selector", "h1"}, {"url", "http://localhost:5173/"}}.dump());
  if (posted.status != 201) {
    std::fprintf(stderr, "POST /annotations: %u %s\n", posted.status, posted.body.c_str());
    return f;
  }
  f.live = true;
  if (!w.wait_for(entry(0) + " && " + entry(0) + ".textContent.includes('Live:')", 30s)) return f;
  w.click(entry(0), title_is(feedback));
  w.reset_gap();
  auto cpu_before = cpu_by_program(w.pid());
  // (seconds since the start, stream bytes) after every step
  std::vector<std::pair<double, double>> samples;
  auto start = std::chrono::steady_clock::now();
  auto sample = [&] {
    samples.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), w.stream_bytes());
  };
  sample();
  // The first half watched only, the second with clicks back and forth between an older task
  // and the live one.
  while (std::chrono::steady_clock::now() - start < g_run / 2) {
    std::this_thread::sleep_for(500ms);
    sample();
  }
  f.live_gap_ms = w.max_gap();
  w.note_gap("live run, watched");
  w.reset_gap();
  clicks.clear();
  while (std::chrono::steady_clock::now() - start < g_run) {
    std::this_thread::sleep_for(1500ms);
    sample();
    if (auto ms = w.click(entry(1), title_is(newest.front()), 150s)) clicks.push_back(*ms);
    sample();
    if (auto ms = w.click(entry(0), title_is(feedback), 150s)) clicks.push_back(*ms);
    sample();
  }
  f.live_click_gap_ms = w.max_gap();
  for (const auto& [program, secs] : cpu_by_program(w.pid()))
    if (secs - cpu_before[program] >= 0.05)
      std::fprintf(stderr, "  live run, %s: %.1f s of CPU\n", program.c_str(), secs - cpu_before[program]);
  f.live_click_ms = median(clicks);
  f.live_click_worst_ms = clicks.empty() ? -1 : *std::max_element(clicks.begin(), clicks.end());
  // The rate of each half of the run: linear growth gives the same rate in both.
  const double half = samples.back().first / 2;
  auto middle = *std::min_element(samples.begin(), samples.end(), [&](const auto& a, const auto& b) {
    return std::abs(a.first - half) < std::abs(b.first - half);
  });
  if (middle.first > 0 && samples.back().first > middle.first) {
    f.live_rate_first = (middle.second - samples.front().second) / middle.first;
    f.live_rate_second = (samples.back().second - middle.second) / (samples.back().first - middle.first);
  }
  f.live_bytes = samples.back().second - samples.front().second;
  return f;
}

std::string size_name(std::size_t target) {
  if (target < 1024 * 1024) return std::to_string(target / 1024) + " KB";
  return std::to_string(target / (1024 * 1024)) + " MB";
}

void ratio(char* out, std::size_t n, double v, double base) {
  if (v < 0 || base <= 0) std::snprintf(out, n, "%s", v < 0 ? "n/a" : "");
  else std::snprintf(out, n, " (%.1fx)", v / base);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, small = false, big = false;
  g_app = test::binary_dir() / "marlevon";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--small") == 0) small = true;
    if (std::strcmp(argv[i], "--big") == 0) big = true;
    if (std::strcmp(argv[i], "--app") == 0 && i + 1 < argc) g_app = argv[++i];
  }
  if (quick) {
    g_idle = 8s;
    g_run = 16s;
  }
  if (auto missing = test::window_tools_missing(); !missing.empty()) {
    std::printf("bench_window skipped: %s\n", missing.c_str());
    return 0;
  }
  test::Display display;
  if (display.name().empty()) {
    std::printf("bench_window skipped: Xvfb did not start\n");
    return 0;
  }
  if (std::getenv("BENCH_WINDOW_PROBE")) {
    test::TempDir home;
    Window w(home.path(), display.name());
    w.open();
    std::string js = test::read_file(std::getenv("BENCH_WINDOW_PROBE"));
    std::printf("%s\n", w.await(js).dump().c_str());
    auto before = cpu_by_program(w.pid());
    std::this_thread::sleep_for(5s);
    for (const auto& [program, secs] : cpu_by_program(w.pid()))
      std::printf("  5 s after, %s: %.2f s of CPU\n", program.c_str(), secs - before[program]);
    return 0;
  }
  struct Case {
    std::size_t bytes;
    bool live;
  };
  std::vector<Case> cases = {{50 * 1024, true}, {5u << 20, false}, {20u << 20, true}, {50u << 20, false}};
  if (quick) cases = {{50 * 1024, true}, {20u << 20, true}};
  if (small) cases = {{50 * 1024, true}};
  if (big) cases = {{50 * 1024, false}, {50u << 20, false}};
  std::vector<std::pair<std::string, Figures>> all;
  for (const Case& c : cases) {
    std::fprintf(stderr, "measuring %s...\n", size_name(c.bytes).c_str());
    all.emplace_back(size_name(c.bytes), measure(display.name(), c.bytes, c.live));
  }
  const Figures& base = all.front().second;
  char r1[32], r2[32], r3[32], r4[32];
  std::printf("\nwindow, idle %llds per figure (ratios against %s)\n", static_cast<long long>(g_idle.count()),
              all.front().first.c_str());
  std::printf("| history | view | longest frame gap | GTK main thread busy per 20 s | idle CPU, all window processes | click → screen |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& [name, f] : all) {
    for (int view = 0; view < 2; ++view) {
      const Idle& i = view ? f.overview : f.tasks;
      const Idle& b = view ? base.overview : base.tasks;
      double click = view ? f.overview_click_ms : f.tasks_click_ms;
      double bclick = view ? base.overview_click_ms : base.tasks_click_ms;
      ratio(r1, sizeof r1, i.max_gap_ms, b.max_gap_ms);
      ratio(r2, sizeof r2, i.cpu_percent, b.cpu_percent);
      ratio(r3, sizeof r3, click, bclick);
      std::string worst;
      if (!view && f.tasks_click_worst_ms > 0) worst = " (worst " + std::to_string(static_cast<int>(f.tasks_click_worst_ms)) + " ms)";
      std::printf("| %s | %s | %.0f ms%s | %.2f s | %.1f %%%s | %.0f ms%s%s |\n", name.c_str(), view ? "overview" : "tasks",
                  i.max_gap_ms, r1, i.main_busy_s_per_20, i.cpu_percent, r2, click, r3, worst.c_str());
    }
  }
  std::printf("\n| history | file | tasks view opens | resident memory, UI + web | list_annotations, whole path | the window's poll |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& [name, f] : all) {
    ratio(r1, sizeof r1, f.rss_mib, base.rss_mib);
    ratio(r2, sizeof r2, f.list_ms, base.list_ms);
    std::printf("| %s | %.1f MiB | %.0f ms | %.0f MiB%s | %.0f ms%s | %.1f ms |\n", name.c_str(), f.bytes / 1048576.0,
                f.open_ms, f.rss_mib, r1, f.list_ms, r2, f.window_list_ms);
  }
  std::printf("\nlive run, %llds of about 20 lines/s of 1 KB, on the tasks view (ratios against the idle tasks view of the same project)\n",
              static_cast<long long>(g_run.count()));
  std::printf("| history | longest frame gap, watched | click → screen (median, worst) | longest frame gap with clicks | stream bytes in all | per s, 1st half | 2nd half | 2nd / 1st |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  char r5[32];
  for (const auto& [name, f] : all) {
    if (!f.live) continue;
    ratio(r1, sizeof r1, f.live_gap_ms, f.tasks.max_gap_ms);
    ratio(r2, sizeof r2, f.live_click_ms, f.tasks_click_ms);
    ratio(r4, sizeof r4, f.live_click_worst_ms, f.tasks_click_ms);
    ratio(r5, sizeof r5, f.live_click_gap_ms, f.tasks_click_gap_ms);
    std::snprintf(r3, sizeof r3, "%.2f", f.live_rate_first > 0 ? f.live_rate_second / f.live_rate_first : -1.0);
    std::printf("| %s | %.0f ms%s | %.0f ms%s, %.0f ms%s | %.0f ms%s | %.1f MB | %.2f MB | %.2f MB | %s |\n", name.c_str(),
                f.live_gap_ms, r1, f.live_click_ms, r2, f.live_click_worst_ms, r4, f.live_click_gap_ms, r5,
                f.live_bytes / 1e6, f.live_rate_first / 1e6, f.live_rate_second / 1e6, r3);
  }
  std::printf("(the gap with clicks is set against the idle tasks view's longest gap over its own clicks)\n");
  return 0;
}
