// Time stamps, identifiers, tokens and Base64.
#include <gtest/gtest.h>

#include <set>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"

using namespace marlevon::core;

TEST(Stamps, FormatTruncatesToMilliseconds) {
  using namespace std::chrono;
  // The fraction is 678.999 ms, so rounding to nearest would print .679; the expected .678 shows
  // that digits past the millisecond are dropped.
  auto t = sys_days(year(2025) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(678999);
  EXPECT_EQ(format_stamp(time_point_cast<Clock::duration>(t)), "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(format_stamp(Clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Stamps, NowHasTheFixedFormAndReadsBack) {
  std::string s = now_stamp();
  ASSERT_EQ(s.size(), 24u);
  auto t = parse_stamp(s);
  ASSERT_TRUE(t);
  // Text is compared, not time points: the stamp holds no digits below the millisecond, so a
  // parsed time can differ from the clock reading it came from.
  EXPECT_EQ(format_stamp(*t), s);
  // In turn: no fraction, month 13, a space in place of the T, and a day February does not have.
  for (const char* bad : {"2025-01-02T03:04:05Z", "2025-13-02T03:04:05.678Z", "2025-01-02 03:04:05.678Z",
                          "2025-02-30T03:04:05.678Z"})
    EXPECT_FALSE(parse_stamp(bad)) << bad;
}

TEST(Ids, UuidsAreVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid();
    ASSERT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // which leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set folds duplicates together, so a size of 200 means no identifier came twice.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(is_uuid("0123456789AB-4def-8abc-0123456789ab"));
}

TEST(Ids, TokensAre32UrlSafeCharacters) {
  for (int i = 0; i < 100; ++i) {
    std::string t = new_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
  }
  EXPECT_NE(new_token(), new_token());
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    // Only the padded standard form is decoded back.
    auto back = base64_decode(c.standard);
    ASSERT_TRUE(back) << c.standard;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, DecodingIsStrictAndCanonical) {
  // In "Zh==" the h is 33 (100001), and one byte uses only its top two bits; the low four must be
  // zero, as in g (32).
  const char* bad[] = {"Zg",     // padding missing
                       "Zg=",    // length not a multiple of four
                       "Zh==",   // unused bits set: not canonical
                       "Zm9=",   // likewise
                       "Zm 9v",  // white space
                       "-_-_",   // URL-safe alphabet
                       "Zg==Zg==", "=Zg=", "Z==="};
  for (const char* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
}
