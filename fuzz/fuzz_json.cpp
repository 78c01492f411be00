// The one JSON reader against the library's parser as the reference, on acceptance and on values
// (types and member order included), and the one writer against reading back. The documented
// differences: a text holding a NUL byte is refused (the library stops reading there), and
// nesting deeper than the intake limit is refused (the library has none).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "../tests/support/same_json.hpp"

namespace {

using marlevon::core::Json;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "oracle failed: %s\n", what);
  std::abort();
}

using marlevon::test::same_json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = marlevon::core::parse_json_last_wins(text);
  if (text.find('\0') != std::string_view::npos) {
    if (ours) broken("a text with a NUL byte was read");
    return 0;
  }
  if (!ours && ours.error().message.starts_with("JSON nested deeper")) return 0;
  Json reference = Json::parse(text, nullptr, false);
  if (ours.has_value() == reference.is_discarded()) broken("acceptance differs from the reference");
  if (!ours) {
    if (ours.error().message.empty()) broken("a refusal without words");
    return 0;
  }
  if (!same_json(*ours, reference)) broken("values differ from the reference");
  // Written, read again and written again, compact and pretty, the text is the same (an integer
  // "-0" comes back unsigned, so the values are compared through their text).
  const std::string compact = marlevon::core::dump_compact(*ours);
  for (const std::string& written : {compact, marlevon::core::dump_pretty(*ours)}) {
    auto again = marlevon::core::parse_json_last_wins(written);
    if (!again || marlevon::core::dump_compact(*again) != compact) broken("the written value reads back differently");
  }
  return 0;
}
