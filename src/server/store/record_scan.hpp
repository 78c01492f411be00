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

#include "server/store/types.hpp"

namespace marlevon::server {

struct RecordSpan {
  std::size_t begin = 0;  // the record's opening brace
  std::size_t end = 0;    // just past its closing brace
  std::string_view id;    // the `id` string as written, between its quotes
  // The `events` value, from its opening bracket to just past its closing one; both 0 when the
  // record has none.
  std::size_t events_begin = 0;
  std::size_t events_end = 0;
};

// Every record of an annotations file in the writer's form, in order; nullopt when any byte of
// `text` differs from that form. A file the scan accepts is one the strict reader accepts.
std::optional<std::vector<RecordSpan>> scan_annotation_records(std::string_view text);

// The records of a file in the writer's form, decoded straight from the text; nullopt where
// scan_annotation_records would answer nothing.
std::optional<std::vector<Annotation>> read_written_annotations(std::string_view text);

// One record of such a file, its text from a RecordSpan.
std::optional<Annotation> read_written_annotation(std::string_view record);

// The same without reading its stored events: they are skipped where `span` says they stand, and
// the record comes with `events` empty (present when the record has them).
std::optional<Annotation> read_written_annotation_without_events(std::string_view file, const RecordSpan& span);

// `value` in the writer's string form, between its quotes (compare with RecordSpan::id).
std::string written_string(std::string_view value);

}  // namespace marlevon::server
