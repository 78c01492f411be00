#pragma once
// Turns the widget's captured description of an element and its page into prompt lines.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace marlevon::server {

struct Annotation;

// Appends the element-context lines of `site_context` (a non-object counts as empty).
// `screenshot` is the full path of the annotation's screenshot file when one exists.
void context_lines_from(std::vector<std::string>& lines, const core::Json& site_context,
                        const std::optional<std::string>& screenshot);

// The same for a stored annotation: its `siteContext`, and its screenshot looked up in the
// project's screenshots folder (which is created when missing; a failed lookup adds no line).
void context_lines(std::vector<std::string>& lines, const Annotation& annotation);

// The value rules the lines are built with, exposed for tests.
namespace context_rules {
// Text of a value: strings as they are, anything else (null included) as compact JSON.
std::string text(const core::Json* value);
// Present and not null, false, 0 or "".
bool truthy(const core::Json* value);
// The texts of an array's elements joined with `sep`; anything else gives "".
std::string join_strs(const core::Json* value, std::string_view sep);
// The first `n` code points of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);
}  // namespace context_rules

}  // namespace marlevon::server
