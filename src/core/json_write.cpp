#include "core/json_write.hpp"

#include "core/utf8.hpp"

namespace marlevon::core {

namespace {

// A string the library would write unchanged between quotes: valid UTF-8 without the
// characters it escapes.
bool plain(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
    if (c >= 0x80) ascii = false;
  }
  return ascii || is_valid_utf8(s);
}

}  // namespace

JsonWriter::JsonWriter(std::string& out, int step, unsigned indent) : out_(out), step_(step), indent_(indent) {}

JsonWriter::~JsonWriter() = default;

nlohmann::detail::serializer<Json>& JsonWriter::library() {
  if (!library_) {
    library_ = std::make_unique<nlohmann::detail::serializer<Json>>(
        nlohmann::detail::output_adapter<char, std::string>(out_), ' ', Json::error_handler_t::replace);
  }
  return *library_;
}

void JsonWriter::separate() {
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (step_ >= 0) {
    out_ += '\n';
    out_.append(indent_, ' ');
  }
}

void JsonWriter::begin_object() {
  out_ += '{';
  empty_.push_back(true);
  if (step_ >= 0) indent_ += static_cast<unsigned>(step_);
}

void JsonWriter::begin_array() {
  out_ += '[';
  empty_.push_back(true);
  if (step_ >= 0) indent_ += static_cast<unsigned>(step_);
}

void JsonWriter::close(char bracket) {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (step_ >= 0) {
    indent_ -= static_cast<unsigned>(step_);
    if (!was_empty) {
      out_ += '\n';
      out_.append(indent_, ' ');
    }
  }
  out_ += bracket;
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view k) {
  separate();
  string(k);
  out_ += step_ >= 0 ? ": " : ":";
}

void JsonWriter::item() { separate(); }

void JsonWriter::string(std::string_view s) {
  if (plain(s)) {
    out_ += '"';
    out_.append(s);
    out_ += '"';
    return;
  }
  library().dump(Json(std::string(s)), false, false, 0, 0);
}

void JsonWriter::boolean(bool b) { out_ += b ? "true" : "false"; }
void JsonWriter::null() { out_ += "null"; }
void JsonWriter::number(double v) { library().dump(Json(v), false, false, 0, 0); }
void JsonWriter::number(std::uint64_t v) { out_ += std::to_string(v); }

void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, member] : v.items()) {
        key(k);
        value(member);
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& element : v) {
        item();
        value(element);
      }
      end_array();
      return;
    case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: boolean(v.get<bool>()); return;
    case Json::value_t::null: null(); return;
    case Json::value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return;
    default: library().dump(v, false, false, 0, 0); return;  // floats and the rest, as the library writes them
  }
}

}  // namespace marlevon::core
