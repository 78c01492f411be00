/*
 * Pins the JSON form of stored projects and annotations from both sides: which texts read into a
 * record, and which bytes a record is written as. Text goes through a node tree into a record,
 * back out through a Json value or a direct writer, and is then read again and compared for
 * equality. The reader tables append a fragment to a head that holds the required keys, so a case
 * differs from a readable record by that fragment. The later tests fill records by walking the
 * field schemas. The tests share no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "server/store/types.hpp"

using namespace marlevon::server;
using marlevon::core::dump_compact;
using marlevon::core::dump_pretty;
using marlevon::core::Json;

namespace {

// Both steps fail through the same result type, so a caller sees one kind of failure whether the
// text is not JSON or the record breaks a rule. The text goes through parse_tree and not
// Json::parse because a Json object holds one value per key: with "id":"p1" followed by "id":"p2"
// the repeat would be gone before the reader could refuse it.
marlevon::core::Result<Project> read_project(const std::string& text) {
  auto t = marlevon::core::parse_tree(text);
  if (!t) return std::unexpected(t.error());
  return project_from_node(*t);
}

marlevon::core::Result<Annotation> read_annotation(const std::string& text) {
  auto t = marlevon::core::parse_tree(text);
  if (!t) return std::unexpected(t.error());
  return annotation_from_node(*t);
}

// The top-level keys of a written object, in order.
std::string key_order(const Json& j) {
  std::string out;
  // The last key gets its comma too, so an expected string has to end in one.
  for (const auto& [k, v] : j.items()) out += k + ",";
  return out;
}

// The enclosing braces are left out so that a test can add keys before closing the object. A
// fragment brings its own leading comma, and an empty fragment still leaves valid JSON.
const std::string kProjectHead = R"("id":"p1","path":"/w/site","createdAt":"2025-01-01T00:00:00.000Z","updatedAt":"2025-01-01T00:00:00.000Z")";
const std::string kAnnotationHead =
    R"("id":"a1","projectId":"p1","feedback":"Make it blue","selector":"#btn","url":"http://localhost:5173/","status":"queued","createdAt":"2025-01-01T00:00:00.000Z","updatedAt":"2025-01-01T00:00:00.000Z")";

// A record with only its required fields set.
Annotation minimal_annotation() {
  // Status and priority keep their defaults, which are written out as "queued" and "medium". The
  // one-letter times are enough because the reader takes the time fields as plain text.
  Annotation a;
  a.id = "a2";
  a.project_id = "p1";
  a.feedback = "f";
  a.selector = "s";
  a.url = "u";
  a.created_at = a.updated_at = "c";
  return a;
}

}  // namespace

TEST(ProjectRecord, ReaderRules) {
  struct Case {
    const char* what;
    std::string extra;  // appended after the required keys
    bool ok;
  } cases[] = {
      {"minimal", "", true},
      {"name empty", R"(,"name":"")", true},
      {"name blank", R"(,"name":"   ")", true},
      {"name null", R"(,"name":null)", false},
      {"name number", R"(,"name":5)", false},
      {"url and token null", R"(,"url":null,"token":null)", true},
      {"port 3000", R"(,"port":3000,"runningPort":0)", true},
      {"port 65535", R"(,"port":65535)", true},
      {"runningPort 70000", R"(,"runningPort":70000)", false},
      {"port -1", R"(,"port":-1)", false},
      {"port 3000.0", R"(,"port":3000.0)", false},
      {"port 3e3", R"(,"port":3e3)", false},
      {"port as text", R"(,"port":"3000")", false},
      {"id twice", R"(,"id":"p2")", false},
      {"unknown key, twice", R"(,"colour":1,"colour":[2])", true},
      {"key of other case", R"(,"Name":null)", true},
  };
  for (const auto& c : cases) {
    auto p = read_project("{" + kProjectHead + c.extra + "}");
    EXPECT_EQ(p.has_value(), c.ok) << c.what << (p ? "" : ": " + p.error().message);
  }
  for (const char* key : {"id", "path", "createdAt", "updatedAt"}) {
    // Starting from the full head each time means exactly one required key is absent, so a failure
    // points at that key.
    Json j = Json::parse("{" + kProjectHead + "}");
    j.erase(key);
    EXPECT_FALSE(read_project(j.dump())) << "without " << key;
  }
  EXPECT_FALSE(read_project("[]"));
}

TEST(ProjectRecord, WritesAllNineKeysInOrderWithNulls) {
  // The unknown key is accepted but is not in the written form below: a project drops what it does
  // not know, while an annotation keeps it. Absent optional values are written as null here, where
  // an annotation leaves the key out.
  auto p = read_project("{" + kProjectHead + R"(,"extra":true})");
  ASSERT_TRUE(p);
  EXPECT_EQ(dump_compact(to_json(*p)),
            R"({"id":"p1","path":"/w/site","name":"","url":null,"token":null,"runningPort":null,"port":null,)"
            R"("createdAt":"2025-01-01T00:00:00.000Z","updatedAt":"2025-01-01T00:00:00.000Z"})");
  p->port = 4747;
  p->url = "http://x";
  // Wrapping the record in an array puts its keys two levels deep, hence four spaces before "port"
  // at two per level. The text ends at the bracket, with no newline after it.
  std::string pretty = dump_pretty(Json::array({to_json(*p)}));
  EXPECT_NE(pretty.find("\n    \"port\": 4747,\n"), std::string::npos) << pretty;
  EXPECT_EQ(pretty.back(), ']');
  // Reading the written form gives the same record.
  auto back = read_project(dump_compact(to_json(*p)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p);
}

// The name is the last real component of the path, so a trailing slash or "/." is passed over. A
// final ".." gives an empty name and is not resolved to the parent. The byte 0xff cannot occur in
// UTF-8 and becomes U+FFFD, the three bytes ef bf bd, which keeps the name writable as JSON; valid
// non-ASCII text stays as it is.
TEST(ProjectRecord, FolderName) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/home/dev/site", "site"}, {"/home/dev/site/", "site"}, {"/home/dev/site/.", "site"},
      {"site", "site"},           {"/", ""},                   {"/home/dev/..", ""},
      {"", ""},                   {".", ""},                   {"/w/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/w/bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.path), c.name) << c.path;
}

// Null means absent for the optional members and lists, but priority has a default and no absent
// state, so null is refused there. An event's data is the reverse case: null is a proper value,
// while leaving the key out is an error. Nested records follow the same rules as the outer one:
// unknown keys pass, and a known key given twice fails, as with role in an activity. A siteContext
// must be an object or null.
TEST(AnnotationRecord, ReaderRules) {
  struct Case {
    const char* what;
    std::string extra;
    bool ok;
  } cases[] = {
      {"minimal", "", true},
      {"priority null", R"(,"priority":null)", false},
      {"priority Medium", R"(,"priority":"Medium")", false},
      {"priority high", R"(,"priority":"high")", true},
      {"status unknown name", R"(,"stage":"x","status":"done")", false},
      {"selector twice", R"(,"selector":"#other")", false},
      {"offsetX as text", R"(,"offsetX":"12")", false},
      {"offsetX integer", R"(,"offsetX":12,"offsetY":-3.5e1)", true},
      {"siteContext string", R"(,"siteContext":"x")", false},
      {"siteContext array", R"(,"siteContext":[])", false},
      {"siteContext empty object", R"(,"siteContext":{})", true},
      {"siteContext null", R"(,"siteContext":null)", true},
      {"stage null", R"(,"stage":null)", true},
      {"additionalSelectors not texts", R"(,"additionalSelectors":[1])", false},
      {"unknown key twice", R"(,"zeta":1,"zeta":2)", true},
      {"message without role", R"(,"messages":[{"ts":"t","text":"x"}])", false},
      {"message role Bot", R"(,"messages":[{"ts":"t","role":"bot","text":"x"}])", false},
      {"message unknown key", R"(,"messages":[{"ts":"t","role":"user","text":"x","n":1}])", true},
      {"activity role null", R"(,"activity":[{"ts":"t","text":"x","role":null}])", true},
      {"activity role twice", R"(,"activity":[{"ts":"t","text":"x","role":null,"role":null}])", false},
      {"event data null", R"(,"events":[{"ts":"t","type":"raw","data":null}])", true},
      {"event without data", R"(,"events":[{"ts":"t","type":"raw"}])", false},
      {"change reverted false", R"(,"changes":[{"type":"edit","filePath":"a","reverted":false}])", true},
      {"change reverted text", R"(,"changes":[{"type":"edit","filePath":"a","reverted":"no"}])", false},
      {"change type move", R"(,"proposedChanges":[{"type":"move","filePath":"a"}])", false},
      {"change file_path", R"(,"proposedChanges":[{"type":"write","file_path":"a"}])", false},
      {"list null", R"(,"changes":null)", true},
      {"list of wrong kind", R"(,"events":{})", false},
      {"estimatedMinutesSaved", R"(,"estimatedMinutesSaved":12)", true},
  };
  for (const auto& c : cases) {
    auto a = read_annotation("{" + kAnnotationHead + c.extra + "}");
    EXPECT_EQ(a.has_value(), c.ok) << c.what << (a ? "" : ": " + a.error().message);
  }
  for (const char* key : {"id", "projectId", "feedback", "selector", "url", "status", "createdAt", "updatedAt"}) {
    Json j = Json::parse("{" + kAnnotationHead + "}");
    j.erase(key);
    EXPECT_FALSE(read_annotation(j.dump())) << "without " << key;
  }
}

TEST(AnnotationRecord, DefaultsAndNullsReadAsAbsent) {
  // Holds a null, an empty list and a missing priority together, because each takes a different
  // path. The null stage reads as unset and disappears on writing, the empty list stays set and is
  // written as [], and the missing priority becomes medium and is written even though the input
  // had no such key.
  auto a = read_annotation("{" + kAnnotationHead + R"(,"stage":null,"changes":[],"offsetX":12})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->priority, Priority::Medium);
  EXPECT_FALSE(a->stage);
  ASSERT_TRUE(a->changes);
  EXPECT_TRUE(a->changes->empty());
  // The input has the integer 12; offsets are held as doubles, so it must arrive as 12.0.
  EXPECT_EQ(a->offset_x, 12.0);
  Json out = to_json(*a);
  EXPECT_EQ(out["priority"], "medium");
  EXPECT_FALSE(out.contains("stage"));
  EXPECT_EQ(out["changes"], Json::array());
}

TEST(AnnotationRecord, UnknownKeysComeBackAfterTheKnownOnesInTheirOrder) {
  // "Status" is not "status": kept as unknown, and then the record lacks "status".
  EXPECT_FALSE(read_annotation(R"({"id":"a","projectId":"p","feedback":"f","selector":"s","url":"u",)"
                               R"("Status":"queued","createdAt":"c","updatedAt":"u"})"));
  auto a = read_annotation(R"({"zeta":1,"id":"a1","projectId":"p1","alpha":null,"feedback":"f","selector":"s",)"
                           R"("url":"u","status":"review","zeta":{"k":[1]},"createdAt":"c","updatedAt":"u"})");
  ASSERT_TRUE(a);
  // A repeated unknown key keeps its first position and takes its last value: zeta is first seen
  // before alpha with 1, then gets {"k":[1]}, and comes out once, ahead of alpha. The null in
  // alpha survives, because nulls are dropped for known optional keys and not for unknown ones.
  EXPECT_EQ(dump_compact(to_json(*a)),
            R"({"id":"a1","projectId":"p1","feedback":"f","selector":"s","url":"u","status":"review",)"
            R"("priority":"medium","createdAt":"c","updatedAt":"u","zeta":{"k":[1]},"alpha":null})");
}

TEST(AnnotationRecord, OneKeySequenceInEveryForm) {
  // Sets every member that has a key in the expected sequence, so a key that moves or goes missing
  // shows up in the comparison.
  Annotation full;
  full.id = "a1";
  full.project_id = "p1";
  full.feedback = "Make it blue";
  full.selector = "#btn";
  full.additional_selectors = std::vector<std::string>{".x"};
  full.url = "http://localhost/";
  full.status = Status::Review;
  full.stage = "Review";
  full.offset_x = 1.5;
  full.offset_y = 2;
  full.priority = Priority::Critical;
  full.reply = "r";
  full.summary = "s";
  full.reason = "why";
  full.provider = "claude";
  full.session_id = "sess";
  full.messages = std::vector<Message>{{"t1", Role::User, "Make it blue"}, {"t2", Role::Assistant, "Done"}};
  // The members are filled by position, and {} leaves an optional one unset: here old and new
  // string are unset, "new" is the content and "old" the snapshot taken before the write.
  // Reordering the members of Change would silently shift these values wherever the types still
  // fit.
  full.changes = std::vector<Change>{{ChangeType::Write, "a.txt", {}, {}, "new", "old", true}};
  full.activity = std::vector<Activity>{{"t1", "Queued", {}}, {"t2", "Done", Role::Assistant}};
  // The nullptr becomes a JSON null, which must be written as "data":null and not left out, since
  // the reader demands the key.
  full.events = std::vector<StoredEvent>{{"t3", "raw", nullptr}, {"t4", "text", Json{{"type", "text"}}}};
  // A reverted flag set to false still counts as set, so it is written; an unset one leaves no
  // key.
  full.proposed_changes = std::vector<Change>{{ChangeType::Edit, "b.txt", "a", "b", {}, {}, false}};
  // The keys are out of alphabetical order on purpose: a Json type that sorted its keys would turn
  // z,a into a,z and fail the comparison below.
  full.site_context = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  full.estimated_minutes_saved = 15;
  full.created_at = "2025-01-01T00:00:00.000Z";
  full.updated_at = "2025-01-01T00:00:01.000Z";
  full.extra["later"] = "kept";

  Json j = to_json(full);
  EXPECT_EQ(key_order(j),
            "id,projectId,feedback,selector,additionalSelectors,url,status,stage,offsetX,offsetY,priority,reply,"
            "summary,reason,provider,sessionId,messages,changes,activity,events,proposedChanges,siteContext,"
            "estimatedMinutesSaved,createdAt,updatedAt,later,");
  EXPECT_EQ(dump_compact(j["activity"]), R"([{"ts":"t1","text":"Queued"},{"ts":"t2","text":"Done","role":"assistant"}])");
  EXPECT_EQ(dump_compact(j["changes"]),
            R"([{"type":"write","filePath":"a.txt","content":"new","preWriteSnapshot":"old","reverted":true}])");
  EXPECT_EQ(dump_compact(j["proposedChanges"]),
            R"([{"type":"edit","filePath":"b.txt","oldString":"a","newString":"b","reverted":false}])");
  EXPECT_EQ(dump_compact(j["events"]), R"([{"ts":"t3","type":"raw","data":null},{"ts":"t4","type":"text","data":{"type":"text"}}])");
  EXPECT_EQ(dump_compact(j["siteContext"]), R"({"z":1,"a":{"y":2,"b":3}})");

  // Pretty and compact forms are the same value; both read back to the same record.
  auto from_pretty = read_annotation(dump_pretty(j));
  auto from_compact = read_annotation(dump_compact(j));
  ASSERT_TRUE(from_pretty);
  ASSERT_TRUE(from_compact);
  EXPECT_EQ(*from_pretty, full);
  EXPECT_EQ(*from_compact, full);
  EXPECT_EQ(dump_compact(*marlevon::core::parse_json_last_wins(dump_pretty(j))), dump_compact(j));

  Annotation minimal = minimal_annotation();
  EXPECT_EQ(dump_compact(to_json(minimal)),
            R"({"id":"a2","projectId":"p1","feedback":"f","selector":"s","url":"u","status":"queued",)"
            R"("priority":"medium","createdAt":"c","updatedAt":"c"})");
  // The first 18 characters run through the indent of the second key, enough to show two spaces
  // per level, one space after the colon and a newline after the comma.
  EXPECT_EQ(dump_pretty(to_json(minimal)).substr(0, 18), "{\n  \"id\": \"a2\",\n  ");
}

// Names match exactly, with no case folding and no trimming, so "Closed" and " low" both fail.
// Text that is no known name and a value that is not text give different messages, and both list
// the accepted names in order. The wording is compared in full, so changing it or adding a name
// means changing this test.
TEST(Enumerations, ExactNamesOnlyWithTheReaderMessage) {
  EXPECT_EQ(*parse_status("closed"), Status::Closed);
  auto bad = parse_status("Closed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `Closed`, expected one of `queued`, `running`, `applying`, `completed`, `failed`, "
            "`closed`, `review`");
  EXPECT_EQ(parse_priority(" low").error().message,
            "unknown variant ` low`, expected one of `low`, `medium`, `high`, `critical`");
  EXPECT_FALSE(status_from_json(Json(nullptr)));
  EXPECT_EQ(status_from_json(Json(3)).error().message,
            "invalid type: integer `3`, expected one of `queued`, `running`, `applying`, `completed`, `failed`, "
            "`closed`, `review`");
  EXPECT_EQ(*priority_from_json(Json("high")), Priority::High);
  // Checks that to_string and parse_status undo each other. The list is written by hand, so a new
  // status is covered only once it is added here.
  for (auto s : {Status::Queued, Status::Running, Status::Applying, Status::Completed, Status::Failed,
                 Status::Closed, Status::Review})
    EXPECT_EQ(*parse_status(to_string(s)), s);
}

// One bad element fails the whole block: in the two-element case below, the first change is fine,
// but the second has no filePath, and no partial list comes back. A single object is not taken as
// a list of one.
TEST(ChangesBlock, EveryElementMustRead) {
  auto ok = parse_changes(R"([{"type":"write","filePath":"a"},{"type":"edit","filePath":"b","oldString":"x","newString":"y"}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // A write without content reads, and the content stays unset and not empty, so the key is not
  // written back.
  EXPECT_FALSE((*ok)[0].content);
  EXPECT_EQ(dump_compact(to_json((*ok)[0])), R"({"type":"write","filePath":"a"})");
  EXPECT_FALSE(parse_changes(R"([{"type":"write","filePath":"a"},{"type":"edit"}])"));
  EXPECT_FALSE(parse_changes(R"({"type":"write","filePath":"a"})"));
}

TEST(WholeFile, AnArrayOfRecordsWhereEveryRecordMustRead) {
  const std::string rec = "{" + kAnnotationHead + "}";
  // The message text holds brackets and braces inside a string, and siteContext holds empty
  // containers inside each other. Finding the end of a record by counting brackets would go wrong
  // here unless strings were skipped.
  const std::string nested = "{" + kAnnotationHead + R"(,"messages":[{"ts":"t","role":"user","text":"[{x}]"}],"siteContext":{"a":[[],{}]}})";
  struct Case {
    const char* what;
    std::string text;
    int records;  // -1: the file does not read
  } cases[] = {
      {"empty array", " [ ] ", 0},
      {"one record", "[" + rec + "]", 1},
      {"records with nested arrays and objects", "[" + nested + "," + rec + "," + nested + "]", 3},
      {"an object", rec, -1},
      {"a string", R"("x")", -1},
      {"null", "null", -1},
      {"a number in the array", "[" + rec + ",5]", -1},
      {"a nested array in the array", "[[" + rec + "]]", -1},
      {"a record that breaks its rules", "[" + rec + R"(,{"id":"a2"}])", -1},
      {"text after the array", "[" + rec + "] x", -1},
      {"unclosed array", "[" + rec, -1},
  };
  for (const auto& c : cases) {
    auto list = annotations_from_text(c.text);
    if (c.records < 0) {
      EXPECT_FALSE(list) << c.what;
      // A failed result holds no list, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(list) << c.what << ": " << list.error().message;
    EXPECT_EQ(list->size(), static_cast<std::size_t>(c.records)) << c.what;
  }
  auto list = annotations_from_text("[" + nested + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(dump_compact(to_json(list->front())["siteContext"]), R"({"a":[[],{}]})");
  EXPECT_EQ(list->front().messages->front().text, "[{x}]");
  // The message names both the expected kind and the kind found, so a file holding a lone record
  // can be told from one holding a number.
  EXPECT_EQ(annotations_from_text(rec).error().message, "expected an array, found an object");
  EXPECT_EQ(annotations_from_text("7").error().message, "expected an array, found an integer");
}

// ---- text written straight from the records -------------------------------------------------

namespace {

// Records whose text holds what the writer must get exactly right: escapes, control characters,
// invalid UTF-8 (replaced), non-ASCII text, numbers of every kind, empty and nested lists,
// unknown keys with any value, nulls.
std::vector<Annotation> writer_fixtures() {
  std::vector<Annotation> out;
  Annotation a;
  a.id = "a1";
  a.project_id = "p1";
  // The space after \x01 is needed: a hex escape in C++ takes as many hex digits as follow, so the
  // b of "bell" would otherwise join it. JSON requires 0x01 to be escaped, but not 0x7f.
  a.feedback = "Quote \" backslash \\ tab \t line\nfeed \x01 bell \x7f end";
  a.selector = "#btn > span:nth-child(2)";
  // The last entry has characters of two, three and four bytes in UTF-8, and the empty string
  // checks that an entry without text is still written.
  a.additional_selectors = std::vector<std::string>{".x", "", "ü€𝄞"};
  a.url = "http://localhost:5173/?q=a&b=ç";
  a.status = Status::Review;
  // Two kinds of invalid UTF-8: 0xff and 0xfe can appear nowhere in it, and e2 82 begins a
  // three-byte character that the following space cuts short.
  a.stage = std::string("bad \xff\xfe utf-8 \xe2\x82 cut");
  a.offset_x = 1.5;
  a.offset_y = -0.0001;
  a.priority = Priority::Critical;
  a.reply = "";
  a.session_id = "sess";
  a.messages = std::vector<Message>{{"t1", Role::User, "Make it blue"}, {"t2", Role::Assistant, "Done\r\n"}};
  // Set but empty, so it has to come out as [], unlike the unset lists of the minimal record.
  a.changes = std::vector<Change>{};
  a.activity = std::vector<Activity>{{"t1", "Queued", {}}, {"t2", "Done", Role::Assistant}};
  // The numbers cover negative, fractional and very large values; 12345678901234567890 is above
  // the signed 64-bit maximum but fits an unsigned one. The control characters sit inside a nested
  // value, so escaping is tested there as well as in the record's own strings.
  a.events = std::vector<StoredEvent>{
      {"t3", "raw", nullptr},
      {"t4", "text", Json::parse(R"({"type":"text","nested":{"list":[1,-2,3.25,1e300,[],{}],"t":true,"n":null}})")},
      {"t5", "odd", Json::parse(R"(["a",{"k":"\u0000\u001f"},12345678901234567890])")}};
  a.proposed_changes = std::vector<Change>{{ChangeType::Edit, "b.txt", "a", "b\n", {}, {}, false}};
  a.site_context = Json::parse(R"({"z":1,"a":{"y":2.0,"b":[]},"e":{}})");
  a.estimated_minutes_saved = 180;
  a.created_at = "2025-01-01T00:00:00.000Z";
  a.updated_at = "2025-01-01T00:00:01.000Z";
  a.extra["later"] = Json::parse(R"({"kept":[1,"two"]})");
  a.extra["plain"] = 7;
  out.push_back(a);

  out.push_back(minimal_annotation());

  // Every string read back from text the way the store reads it.
  auto read = annotations_from_text(R"([{)" + kAnnotationHead +
                                    R"(,"siteContext":{"k":"\ud83d\ude00 \u00e9","n":-0,"big":1E2},"x":[{}]}])");
  // ASSERT_TRUE returns without a value and cannot be used in a function that returns one, so the
  // failure is recorded here and the next line guards the access.
  EXPECT_TRUE(read) << read.error().message;
  if (read) out.push_back(read->front());
  return out;
}

}  // namespace

TEST(RecordText, WrittenStraightIsTheValueFormByteForByte) {
  auto fixtures = writer_fixtures();
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE("fixture " + std::to_string(i));
    const Annotation& a = fixtures[i];
    std::string pretty, compact;
    marlevon::core::JsonWriter p(pretty);
    write_json(p, a);
    marlevon::core::JsonWriter c(compact, marlevon::core::JsonWriter::kCompact);
    write_json(c, a);
    // The library's own writer is the reference for the bytes.
    EXPECT_EQ(pretty, to_json(a).dump(2, ' ', false, Json::error_handler_t::replace));
    // An indent of -1 puts everything on one line. The false leaves non-ASCII text unescaped, and
    // the replace handler writes U+FFFD for invalid bytes, where the default handler would throw
    // on the broken stage text.
    EXPECT_EQ(compact, to_json(a).dump(-1, ' ', false, Json::error_handler_t::replace));
    // The compact form from the pretty text, also when cut into pieces anywhere (inside strings,
    // right after a backslash).
    std::string from_pretty;
    std::string_view whole = pretty;
    marlevon::core::append_compact(from_pretty, std::span<const std::string_view>(&whole, 1));
    EXPECT_EQ(from_pretty, compact);
    for (std::size_t cut = 0; cut <= pretty.size(); ++cut) {
      // Cuts out one byte as a piece of its own, so state must carry over two boundaries in a row,
      // even within a multi-byte character. The min matters at the final cut: with cut equal to
      // the size, cut + 1 would lie past the end and substr would throw; instead the last two
      // pieces are empty.
      std::string_view pieces[] = {whole.substr(0, cut), whole.substr(cut, 1), whole.substr(std::min(cut + 1, whole.size()))};
      std::string out;
      marlevon::core::append_compact(out, pieces);
      // Stops at the first bad cut, since one fault would otherwise be reported again for many
      // positions.
      ASSERT_EQ(out, compact) << "cut at " << cut;
    }
  }
  // A whole file: the list, one level deeper.
  std::string file;
  marlevon::core::JsonWriter w(file);
  w.begin_array();
  for (const auto& a : fixtures) {
    // item() comes before each element, and write_json then writes the record at the current
    // depth. That is why the expected text is a dump of the whole list and not the single texts
    // joined together.
    w.item();
    write_json(w, a);
  }
  w.end_array();
  Json list = Json::array();
  for (const auto& a : fixtures) list.push_back(to_json(a));
  EXPECT_EQ(file, list.dump(2, ' ', false, Json::error_handler_t::replace));

  std::string empty;
  marlevon::core::JsonWriter e(empty);
  e.begin_array();
  e.end_array();
  // An empty array closes on the same line, with no newline or indent between the brackets.
  EXPECT_EQ(empty, "[]");

  Project p;
  p.id = "p1";
  p.path = "/w/site";
  p.port = 4747;
  p.created_at = p.updated_at = "c";
  std::string project;
  marlevon::core::JsonWriter pw(project);
  write_json(pw, p);
  EXPECT_EQ(project, to_json(p).dump(2, ' ', false, Json::error_handler_t::replace));
}

// ---- one schema per record ------------------------------------------------------------------

namespace {

// A value of each member type that differs from the member's default; records get every field.
template <class R>
R every_field();

// Picks a value by type alone and calls itself or every_field for nested types. An optional list
// of messages first unwraps to the list, then falls to the last branch and becomes a list of one
// message with every field set. The list of strings needs its own branch before that, because a
// string has no schema to walk. A member of a new plain type needs a branch here too, or the last
// one will not compile for it.
template <class T>
T sample() {
  if constexpr (std::is_same_v<T, std::string>) return "text \"x\"\n";
  else if constexpr (std::is_same_v<T, Status>) return Status::Review;
  else if constexpr (std::is_same_v<T, Priority>) return Priority::Critical;
  else if constexpr (std::is_same_v<T, Role>) return Role::System;
  else if constexpr (std::is_same_v<T, ChangeType>) return ChangeType::Write;
  else if constexpr (std::is_same_v<T, double>) return 12.5;
  else if constexpr (std::is_same_v<T, bool>) return true;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return 4747;
  else if constexpr (std::is_same_v<T, Json>) return Json::parse(R"({"k":[1,"x",null,2.5]})");
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return {"a", "b"};
  else if constexpr (kIsOptional<T>) return T(sample<typename T::value_type>());
  else return T{every_field<typename T::value_type>()};  // a list of records
}

template <class R>
R every_field() {
  R r;
  // Each schema entry carries a pointer to its member, so r.*(f.member) reaches the field without
  // naming it. The reference has to be stripped from the type, since sample compares against plain
  // types.
  for_each_field<R>([&](const auto& f) {
    auto& member = r.*(f.member);
    member = sample<std::remove_cvref_t<decltype(member)>>();
  });
  return r;
}

}  // namespace

// Reader and writer both come from the schemas: a field added to a schema is written,
// read back and kept across a save, with no other change (this test included).
TEST(RecordSchema, EveryFieldOfEveryRecordIsWrittenAndReadBack) {
  Annotation full = every_field<Annotation>();
  // Unknown keys are not part of the schema, so every_field leaves them empty and one is added by
  // hand.
  full.extra["later"] = Json::parse(R"({"kept":[1,"two"]})");
  Json value = to_json(full);
  for_each_field<Annotation>([&](const auto& f) { EXPECT_TRUE(value.contains(f.key)) << f.key; });
  // The extra one is "later". With the check above that each schema key is present, the exact
  // count also rules out a key written under a name the schema does not have.
  EXPECT_EQ(value.size(), kFieldCount<Annotation> + 1);

  std::string file;
  marlevon::core::JsonWriter w(file);
  w.begin_array();
  w.item();
  write_json(w, full);
  w.end_array();
  auto strict = annotations_from_text(file);
  ASSERT_TRUE(strict) << strict.error().message;
  EXPECT_EQ(strict->front(), full);
  auto compact = annotations_from_text("[" + dump_compact(value) + "]");
  ASSERT_TRUE(compact) << compact.error().message;
  EXPECT_EQ(compact->front(), full);

  // Each field alone on a record that has only what is required.
  for (std::size_t i = 0; i < kFieldCount<Annotation>; ++i) {
    // Starts afresh for each field, so a field that reads back only when some other optional one
    // is set would be caught, which the full record cannot show. Required fields are visited too
    // and simply take the full record's value.
    Annotation one = minimal_annotation();
    visit_field<Annotation>(i, [&](const auto& f) {
      one.*(f.member) = full.*(f.member);
      return true;
    });
    std::string text = dump_pretty(Json::array({to_json(one)}));
    EXPECT_EQ(annotations_from_text(text)->front(), one) << text;
  }

  Project p = every_field<Project>();
  auto project = read_project(dump_compact(to_json(p)));
  ASSERT_TRUE(project) << project.error().message;
  EXPECT_EQ(*project, p);
  // No key is added here, because a project holds nothing beyond its schema.
  EXPECT_EQ(to_json(p).size(), kFieldCount<Project>);
}
