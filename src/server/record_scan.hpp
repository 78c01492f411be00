#pragma once
// Finds the records of an annotations file that this program wrote itself, without reading them
// into values. The text is checked against the exact form the writer gives: where it holds, each
// record's text is what writing its record again would give, so a save can copy the records it
// does not change byte for byte and read only the ones it does. Anything else (a hand edit,
// another writer's spacing, a fault) makes the scan answer nothing, and the caller reads the file
// the strict way, which also gives the error texts.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace marlevon::server {

struct RecordSpan {
  std::size_t begin = 0;  // the record's opening brace
  std::size_t end = 0;    // just past its closing brace
  std::string_view id;    // the `id` string as written, between its quotes
};

// Every record of an annotations file in the writer's form, in order; nullopt when any byte of
// `text` differs from that form. A file the scan accepts is one the strict reader accepts.
std::optional<std::vector<RecordSpan>> scan_annotation_records(std::string_view text);

// `value` in the writer's string form, between its quotes (compare with RecordSpan::id).
std::string written_string(std::string_view value);

}  // namespace marlevon::server
