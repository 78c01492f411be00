#pragma once
// The prompt a coding agent receives for a run: a list of lines joined with "\n", no final newline.
#include <string>
#include <string_view>
#include <vector>

namespace marlevon::server {

struct Project;
struct Annotation;

// The 22 lines every prompt begins with.
std::vector<std::string> header(const Project& project, const Annotation& annotation);

// The prompt of a new annotation; `review` picks the propose-only task over the apply task.
std::string build_prompt(const Project& project, const Annotation& annotation, bool review);

// The prompt of a follow-up message; `annotation` is the record before the message is appended.
std::string build_reply_prompt(const Project& project, const Annotation& annotation, std::string_view follow_up);

// Joins lines with single line feeds and no final one.
std::string join_lines(const std::vector<std::string>& lines);

// The sentence the header asks for when the element cannot be found (watched for in agent text).
inline constexpr std::string_view kNotFoundSentence = "I can't find this element in the";

}  // namespace marlevon::server
