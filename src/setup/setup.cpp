#include "setup/setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/utf8.hpp"
#include "core/json_read.hpp"

namespace marlevon::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlugin = "@marlevon/vite";
constexpr std::string_view kPluginCall = "marlevon(), ";
constexpr std::string_view kImportLine = "import marlevon from '@marlevon/vite';\n";

core::Result<std::string> read_text(const fs::path& file, const std::string& shown) {
  auto read = core::read_file(file);
  if (read.state == core::ReadState::Missing) return core::fail(shown + ": No such file or directory");
  if (read.state == core::ReadState::Failed) return core::fail(read.error);
  if (!core::is_valid_utf8(read.text)) return core::fail(shown + ": stream did not contain valid UTF-8");
  return std::move(read.text);
}

bool uses(const Json& pkg, const std::string& name) {
  if (!pkg.is_object()) return false;
  for (const char* key : {"dependencies", "devDependencies"}) {
    auto it = pkg.find(key);
    if (it != pkg.end() && it->is_object() && it->contains(name)) return true;
  }
  return false;
}

std::size_t skip_space(const std::string& text, std::size_t pos) {
  std::string_view rest(text);
  rest.remove_prefix(pos);
  return text.size() - core::trim_start(rest).size();
}

// Position right after the "[" of the first `plugins` `:` `[`, or none.
std::optional<std::size_t> find_plugin_list(const std::string& text) {
  for (std::size_t at = text.find("plugins"); at != std::string::npos; at = text.find("plugins", at + 1)) {
    std::size_t p = skip_space(text, at + 7);
    if (p >= text.size() || text[p] != ':') continue;
    p = skip_space(text, p + 1);
    if (p >= text.size() || text[p] != '[') continue;
    return p + 1;
  }
  return std::nullopt;
}

// Just enough of JavaScript's lexical grammar to tell code from comments, strings and template
// literals (with their `${…}` holes), and to follow bracket depth. Regular expression literals are
// not recognised: a quote inside one makes the scan fail, and the caller then falls back to plain
// line rules.
class JsScan {
 public:
  JsScan(const std::string& text, std::size_t from) : text_(text), i_(from) {}

  bool done() const { return i_ >= text_.size(); }
  std::size_t pos() const { return i_; }
  bool failed() const { return failed_; }
  // Code outside every bracket and template literal.
  bool top_level() const { return mode_ == Mode::Code && depth_ == 0 && holes_.empty(); }
  // The whole text scanned ended cleanly outside any comment, string or bracket.
  bool balanced() const { return !failed_ && (top_level() || (mode_ == Mode::LineComment && depth_ == 0 && holes_.empty())); }
  // A line feed at `pos()` that ends a line of top-level code (maybe after a line comment).
  bool at_top_line_end() const {
    return text_[i_] == '\n' && depth_ == 0 && holes_.empty() && (mode_ == Mode::Code || mode_ == Mode::LineComment);
  }
  // A quoted string has ended at the top level since the scan began.
  bool string_closed() const { return string_closed_; }

  void step() {
    const char c = text_[i_];
    const char next = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
    std::size_t width = 1;
    switch (mode_) {
      case Mode::Code:
        if (c == '/' && next == '/') {
          mode_ = Mode::LineComment;
          width = 2;
        } else if (c == '/' && next == '*') {
          mode_ = Mode::BlockComment;
          width = 2;
        } else if (c == '\'' || c == '"') {
          mode_ = Mode::Quote;
          quote_ = c;
        } else if (c == '`') {
          mode_ = Mode::Template;
        } else if (c == '(' || c == '[' || c == '{') {
          ++depth_;
        } else if (c == '}' && !holes_.empty() && holes_.back() == depth_) {
          holes_.pop_back();
          mode_ = Mode::Template;
        } else if (c == ')' || c == ']' || c == '}') {
          if (depth_ == 0) failed_ = true;
          else --depth_;
        }
        break;
      case Mode::LineComment:
        if (c == '\n') mode_ = Mode::Code;
        break;
      case Mode::BlockComment:
        if (c == '*' && next == '/') {
          mode_ = Mode::Code;
          width = 2;
        }
        break;
      case Mode::Quote:
        if (c == '\\') {
          width = 2;
        } else if (c == quote_) {
          mode_ = Mode::Code;
          if (depth_ == 0 && holes_.empty()) string_closed_ = true;
        } else if (c == '\n') {
          failed_ = true;  // a quoted string cannot span lines
        }
        break;
      case Mode::Template:
        if (c == '\\') {
          width = 2;
        } else if (c == '`') {
          mode_ = Mode::Code;
        } else if (c == '$' && next == '{') {
          holes_.push_back(depth_);
          mode_ = Mode::Code;
          width = 2;
        }
        break;
    }
    i_ = std::min(text_.size(), i_ + width);
  }

 private:
  enum class Mode { Code, LineComment, BlockComment, Quote, Template };
  const std::string& text_;
  std::size_t i_;
  Mode mode_ = Mode::Code;
  char quote_ = '\0';
  int depth_ = 0;
  std::vector<int> holes_;  // bracket depth at which each open `${` began
  bool failed_ = false;
  bool string_closed_ = false;
};

bool is_import_line(const std::string& text, std::size_t line) { return text.compare(line, 7, "import ") == 0; }

// The last line that begins with "import " as code at the top level (not inside a comment, string,
// template literal or brackets), or an empty inner value when no line does; none at all when the
// text cannot be scanned to its end.
std::optional<std::optional<std::size_t>> last_top_level_import(const std::string& text) {
  std::optional<std::size_t> last;
  JsScan scan(text, 0);
  bool line_start = true;
  while (!scan.done() && !scan.failed()) {
    if (line_start && scan.top_level() && is_import_line(text, scan.pos())) last = scan.pos();
    line_start = text[scan.pos()] == '\n';
    scan.step();
  }
  if (!scan.balanced()) return std::nullopt;
  return last;
}

// Where the import statement that starts at `start` ends: after the line feed of the first line of
// top-level code on which its module name has been read. None when the scan cannot tell.
std::optional<std::size_t> end_of_import(const std::string& text, std::size_t start) {
  JsScan scan(text, start);
  while (!scan.done() && !scan.failed()) {
    if (scan.string_closed() && scan.at_top_line_end()) return scan.pos() + 1;
    scan.step();
  }
  if (scan.balanced() && scan.string_closed()) return text.size();
  return std::nullopt;
}

// The start of the last line that begins with "import ", whatever surrounds it.
std::optional<std::size_t> last_import_line(const std::string& text) {
  std::optional<std::size_t> last;
  for (std::size_t line = 0; line < text.size();) {
    if (is_import_line(text, line)) last = line;
    std::size_t nl = text.find('\n', line);
    if (nl == std::string::npos) break;
    line = nl + 1;
  }
  return last;
}

// Puts the import line after the last import statement, or at the start when there is none. When
// the text cannot be scanned with certainty, after the last line that begins with "import ".
void insert_import(std::string& text) {
  auto scanned = last_top_level_import(text);
  std::optional<std::size_t> last_line = scanned ? *scanned : last_import_line(text);
  if (!last_line) {
    text.insert(0, kImportLine);
    return;
  }
  std::optional<std::size_t> end = scanned ? end_of_import(text, *last_line) : std::nullopt;
  std::size_t at;
  if (end) {
    at = *end;
  } else {
    std::size_t nl = text.find('\n', *last_line);
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::string line(kImportLine);
  if (at == text.size() && !text.empty() && text.back() != '\n') line.insert(0, "\n");
  text.insert(at, line);
}

bool exists_any(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Json to_json(const SetupResult& r) {
  Json out = Json::object();
  out["framework"] = r.framework;
  out["modified"] = r.modified;
  out["manual"] = r.manual;
  out["install"] = r.install ? Json(*r.install) : Json(nullptr);
  return out;
}

std::optional<fs::path> find_file(const fs::path& dir, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    fs::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

core::Result<void> write_whole(const fs::path& file, std::string_view contents, unsigned new_mode) {
  // Through a link to the file it names: the link stays a link.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(file, ec);
  if (ec) real = file;
  core::ReplaceOptions options;
  options.new_mode = new_mode;
  if (auto r = core::replace_file(real, core::fresh_temp_beside(real), std::span<const std::string_view>(&contents, 1),
                                  options);
      !r)
    return core::fail(file.string() + ": " + r.error().message);
  return {};
}

core::Result<void> write_with_backup(const fs::path& file, std::string_view contents) {
  fs::path backup = file;
  backup += ".marlevon.bak";
  std::error_code ec;
  fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail(backup.string() + ": " + ec.message());
  return write_whole(file, contents);
}

std::string script_tag(std::uint16_t port, std::string_view token) {
  return "<script src=\"http://localhost:" + std::to_string(port) + "/widget.js\" data-token=\"" +
         std::string(token) + "\"></script>";
}

core::Result<SetupResult> setup_project_with_token(const std::string& dir_text, std::uint16_t port,
                                                   const std::string& token) {
  const fs::path dir(dir_text);
  const std::string tag = script_tag(port, token);
  SetupResult result;

  Json pkg = Json::object();
  if (auto read = core::read_file(dir / "package.json"); read.state == core::ReadState::Ok) {
    auto parsed = core::parse_json_last_wins(read.text, core::ParseOptions{core::kMaxFileDepth});
    if (parsed) pkg = std::move(*parsed);
  }

  auto vite_config = find_file(dir, {"vite.config.ts", "vite.config.mts", "vite.config.js", "vite.config.mjs"});
  if (uses(pkg, "next")) result.framework = "next";
  else if (uses(pkg, "nuxt")) result.framework = "nuxt";
  else if (!uses(pkg, "vite") && !vite_config) result.framework = "unknown";
  else if (uses(pkg, "react")) result.framework = "vite-react";
  else if (uses(pkg, "vue")) result.framework = "vite-vue";
  else result.framework = "vite";
  const bool with_plugin = result.framework == "vite-react" || result.framework == "vite-vue";

  if (with_plugin && vite_config) {
    std::string rel = vite_config->filename().string();
    auto text = read_text(*vite_config, rel);
    if (!text) return std::unexpected(text.error());
    if (text->find(kPlugin) == std::string::npos) {
      if (auto list = find_plugin_list(*text)) {
        text->insert(*list, kPluginCall);
        insert_import(*text);
        if (auto w = write_with_backup(*vite_config, *text); !w) return std::unexpected(w.error());
        result.modified.push_back(rel);
      } else {
        result.manual.push_back("Add marlevon() from @marlevon/vite to the plugins array in " + rel);
      }
    }
  }

  if (result.framework == "next") {
    result.manual.push_back("Add " + tag + " to app/layout.tsx (or pages/_document.tsx) before </body>");
  } else if (result.framework == "nuxt") {
    result.manual.push_back("Add { src: 'http://localhost:" + std::to_string(port) + "/widget.js', 'data-token': '" +
                            token + "' } to app.head.script in nuxt.config");
  } else {
    std::optional<fs::path> page;
    std::string rel;
    if ((page = find_file(dir, {"index.html"}))) rel = "index.html";
    else if ((page = find_file(dir, {"public/index.html"}))) rel = "public/index.html";
    if (!page) {
      result.manual.push_back("Add " + tag + " to your HTML before </body>");
    } else {
      auto text = read_text(*page, rel);
      if (!text) return std::unexpected(text.error());
      std::size_t body = text->rfind("</body>");
      if (body != std::string::npos && text->find("/widget.js") == std::string::npos) {
        std::string updated = text->substr(0, body) + "  " + tag + "\n  " + text->substr(body);
        if (auto w = write_with_backup(*page, updated); !w) return std::unexpected(w.error());
        result.modified.push_back(rel);
      }
    }
  }

  if (with_plugin) {
    std::string cmd = "npm install -D";
    if (exists_any(dir / "pnpm-lock.yaml")) cmd = "pnpm add -D";
    else if (exists_any(dir / "yarn.lock")) cmd = "yarn add -D";
    else if (exists_any(dir / "bun.lockb") || exists_any(dir / "bun.lock")) cmd = "bun add -d";
    result.install = cmd + " " + std::string(kPlugin);
  }
  return result;
}

}  // namespace marlevon::setup
