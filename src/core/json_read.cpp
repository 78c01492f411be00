#include "core/json_read.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "core/utf8.hpp"

namespace marlevon::core {
namespace {

// Builds a JsonNode tree from nlohmann's SAX events. Pointers on the stack stay valid: a parent's
// vector only grows after the open child has been closed.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  using Each = std::function<Result<void>(JsonNode&&)>;

  // With `each`, the root must be an array whose elements are handed over one by one.
  explicit TreeBuilder(std::size_t max_depth, const Each* each = nullptr) : max_depth_(max_depth), each_(each) {}

  bool null() { return leaf(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return leaf(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    JsonNode n;
    if (v >= 0) {
      n.kind = JsonNode::Kind::Uint;
      n.uint_value = static_cast<std::uint64_t>(v);
    } else {
      n.kind = JsonNode::Kind::Int;
      n.int_value = v;
    }
    return leaf(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Uint;
    n.uint_value = v;
    return leaf(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.float_value = v;
    return leaf(std::move(n));
  }
  bool string(string_t& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    // Copy rather than move: the lexer keeps its buffer's capacity for the next string.
    n.text = v;
    return leaf(std::move(n));
  }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) {
    pending_key_.assign(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return element_done();
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return element_done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  JsonNode root;
  std::string error_;

 private:
  JsonNode* put(JsonNode&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      have_root_ = true;
      return &root;
    }
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonNode::Kind::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(JsonMember{std::move(pending_key_), std::move(n)});
    pending_key_.clear();
    return &parent->members.back().value;
  }
  bool leaf(JsonNode&& n) {
    if (each_ && stack_.empty()) return not_an_array(describe(n));
    return put(std::move(n)) != nullptr && element_done();
  }
  // When streaming and a top-level element has just been completed, hands it over.
  bool element_done() {
    if (!each_ || stack_.size() != 1) return true;
    auto r = (*each_)(std::move(root.items.back()));
    root.items.pop_back();
    if (!r) {
      error_ = r.error().message;
      return false;
    }
    return true;
  }
  bool not_an_array(const std::string& found) {
    error_ = "expected an array, found " + found;
    return false;
  }
  bool open(JsonNode::Kind kind) {
    if (each_ && stack_.empty() && kind != JsonNode::Kind::Array) return not_an_array("an object");
    if (stack_.size() >= max_depth_) {
      error_ = "JSON nested deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    JsonNode n;
    n.kind = kind;
    JsonNode* p = put(std::move(n));
    stack_.push_back(p);
    return true;
  }

  std::size_t max_depth_;
  const Each* each_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  bool have_root_ = false;
};

Json leaf_to_json(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return Json(nullptr);
    case JsonNode::Kind::Bool: return Json(n.boolean);
    case JsonNode::Kind::Int: return Json(n.int_value);
    case JsonNode::Kind::Uint: return Json(n.uint_value);
    case JsonNode::Kind::Float: return Json(n.float_value);
    case JsonNode::Kind::String: return Json(n.text);
    case JsonNode::Kind::Array: return Json::array();
    case JsonNode::Kind::Object: return Json::object();
  }
  return Json(nullptr);
}

// Recursion depth is bounded by the parse depth cap.
Json convert(const JsonNode& n, bool& duplicate, bool refuse_duplicates) {
  if (n.kind == JsonNode::Kind::Array) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(n.items.size());
    for (const auto& item : n.items) {
      arr.push_back(convert(item, duplicate, refuse_duplicates));
      if (duplicate) return out;
    }
    return out;
  }
  if (n.kind == JsonNode::Kind::Object) {
    Json out = Json::object();
    auto& obj = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    obj.reserve(n.members.size());
    // ordered_map looks keys up linearly; index them here so huge objects stay linear.
    std::unordered_map<std::string_view, std::size_t> index;
    if (n.members.size() > 8) index.reserve(n.members.size());
    for (const auto& m : n.members) {
      Json v = convert(m.value, duplicate, refuse_duplicates);
      if (duplicate) return out;
      std::size_t found = obj.size();
      if (n.members.size() > 8) {
        auto it = index.find(m.key);
        if (it != index.end()) found = it->second;
      } else {
        for (std::size_t i = 0; i < obj.size(); ++i) {
          if (obj[i].first == m.key) {
            found = i;
            break;
          }
        }
      }
      if (found < obj.size()) {
        if (refuse_duplicates) {
          duplicate = true;
          return out;
        }
        obj[found].second = std::move(v);
      } else {
        obj.emplace_back(m.key, std::move(v));
        if (n.members.size() > 8) index.emplace(m.key, obj.size() - 1);
      }
    }
    return out;
  }
  return leaf_to_json(n);
}

}  // namespace

double JsonNode::as_double() const {
  switch (kind) {
    case Kind::Int: return static_cast<double>(int_value);
    case Kind::Uint: return static_cast<double>(uint_value);
    case Kind::Float: return float_value;
    default: return 0;
  }
}

namespace {
Result<void> run_parser(std::string_view text, TreeBuilder& builder) {
  if (!is_valid_utf8(text)) return fail("text is not valid UTF-8");
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
  return {};
}
}  // namespace

Result<JsonNode> parse_tree(std::string_view text, ParseOptions options) {
  TreeBuilder builder(options.max_depth);
  auto parsed = run_parser(text, builder);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(builder.root);
}

Result<void> parse_array_elements(std::string_view text, const std::function<Result<void>(JsonNode&&)>& each,
                                  ParseOptions options) {
  TreeBuilder builder(options.max_depth, &each);
  return run_parser(text, builder);
}

Json to_json(const JsonNode& node) {
  bool duplicate = false;
  return convert(node, duplicate, false);
}

Result<Json> parse_json_last_wins(std::string_view text, ParseOptions options) {
  auto tree = parse_tree(text, options);
  if (!tree) return std::unexpected(tree.error());
  return to_json(*tree);
}

Result<Json> parse_json_unique_keys(std::string_view text, ParseOptions options) {
  auto tree = parse_tree(text, options);
  if (!tree) return std::unexpected(tree.error());
  bool duplicate = false;
  Json out = convert(*tree, duplicate, true);
  if (duplicate) return fail("duplicate key in object");
  return out;
}

std::string describe(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return "a boolean";
    case JsonNode::Kind::Int:
    case JsonNode::Kind::Uint: return "an integer";
    case JsonNode::Kind::Float: return "a number";
    case JsonNode::Kind::String: return "a string";
    case JsonNode::Kind::Array: return "an array";
    case JsonNode::Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace marlevon::core

namespace marlevon::core {
namespace {

std::string float_text(double v) {
  // Whole numbers keep a decimal point ("3000.0"), as the readers of the interface print them.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  return Json(v).dump();
}

// A string in double quotes with the escapes of a debug print.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string unexpected_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected_value(value) + ", expected " + std::string(expected);
}

}  // namespace marlevon::core
