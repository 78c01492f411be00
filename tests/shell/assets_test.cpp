// The asset table and the request rule of the window's own scheme, on a small table made here.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "shell/assets.hpp"

using namespace marlevon::shell;

namespace {

// Compresses in one call, so the buffer has to hold the worst case from the start: the encoder's
// own bound plus 64 spare bytes. The failure check is an EXPECT because a function that returns a
// value cannot use ASSERT.
std::vector<unsigned char> compress(const std::string& raw) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  // In and out: the encoder reads the buffer's capacity here and leaves the number of bytes
  // written, which the resize then cuts to.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Owns the compressed bytes that its assets point to, so a Table has to outlive the lookups made
// on it. A copied Table's assets would still point into the original's buffers.
struct Table {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  std::vector<Asset> assets;
  explicit Table(std::vector<std::pair<std::string, std::string>> entries) {
    for (auto& [k, v] : entries) files.emplace_back(k, compress(v));
    // A second pass, after files has stopped growing, so that no entry moves once an asset refers
    // to it.
    for (auto& [k, v] : files) assets.push_back(Asset{k, v.data(), v.size()});
  }
  AssetTable table() const { return AssetTable(assets); }
};

// Built on first use and then shared for the rest of the run, so the pointers inside its assets
// stay valid from case to case.
const Table& site() {
  static const Table t(std::vector<std::pair<std::string, std::string>>{
      {"/index.html", "<!DOCTYPE html><html><body>page</body></html>"},
      {"/assets/index-abc.js", "console.log('bundle')"},
      {"/assets/index-abc.css", "body{}"},
      {"/assets/inter-latin.woff2", std::string("wOF2\0\1rest", 10)},
      {"/docs.html", "<html>docs</html>"},
      {"/guide/index.html", "<!doctype html>guide"},
      {"/caf\xC3\xA9.txt", "accent"},
  });
  return t;
}

}  // namespace

// One request address with the table key and content type that the answer must carry.
struct ServeCase {
  std::string uri;
  std::string key;
  std::string type;
};

// Names each case by its address in test listings.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.uri; }

class Serve : public ::testing::TestWithParam<ServeCase> {};

// The optional is asserted first, because the two checks after it dereference it.
TEST_P(Serve, AnswersTheRightFileAndType) {
  auto served = serve(site().table(), GetParam().uri);
  ASSERT_TRUE(served) << GetParam().uri;
  EXPECT_EQ(served->key, GetParam().key) << GetParam().uri;
  EXPECT_EQ(served->content_type, GetParam().type) << GetParam().uri;
}

// The cases cover exact keys, a dropped query and fragment, and names completed to a file: "/docs"
// finds "/docs.html", and "/guide" finds "/guide/index.html" with or without its last slash.
// "caf%C3%A9" must be decoded before it can match the UTF-8 key.
INSTANTIATE_TEST_SUITE_P(
    Requests, Serve,
    ::testing::Values(ServeCase{"marlevon://localhost/", "/index.html", "text/html"},
                      ServeCase{"marlevon://localhost", "/index.html", "text/html"},
                      ServeCase{"marlevon://localhost/index.html", "/index.html", "text/html"},
                      ServeCase{"marlevon://localhost/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
                      ServeCase{"marlevon://localhost/assets/index-abc.css?v=2#top", "/assets/index-abc.css", "text/css"},
                      ServeCase{"marlevon://localhost/assets/inter-latin.woff2", "/assets/inter-latin.woff2",
                                "application/font-woff"},
                      ServeCase{"marlevon://localhost/docs", "/docs.html", "text/html"},
                      ServeCase{"marlevon://localhost/guide/", "/guide/index.html", "text/html"},
                      ServeCase{"marlevon://localhost/guide", "/guide/index.html", "text/html"},
                      ServeCase{"marlevon://localhost/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
                      // No such file: the page itself (the interface routes on its own).
                      ServeCase{"marlevon://localhost/projects", "/index.html", "text/html"},
                      ServeCase{"marlevon://localhost/../../etc/passwd", "/index.html", "text/html"},
                      ServeCase{"marlevon://localhost/%FF%FE", "/index.html", "text/html"}));

// The result has no leading slash, and an empty path becomes "index.html". "/a/b/?q#f" loses its
// query, fragment and last slash to give "a/b". An escape that is not hexadecimal stays as
// written, while "%FF" decodes to a byte that is not valid UTF-8 and becomes U+FFFD, the bytes EF
// BF BD.
TEST(RequestPath, FollowsTheRule) {
  EXPECT_EQ(request_path("marlevon://localhost/"), "index.html");
  EXPECT_EQ(request_path("marlevon://localhost"), "index.html");
  EXPECT_EQ(request_path("marlevon://localhost/a/b/?q#f"), "a/b");
  EXPECT_EQ(request_path("marlevon://localhost/a%20b"), "a b");
  EXPECT_EQ(request_path("marlevon://localhost/%zz"), "%zz");
  EXPECT_EQ(request_path("marlevon://localhost/x%FF"), "x\xEF\xBF\xBD");
}

// The fallback for an unknown path is "/index.html" itself, so a table without it has nothing to
// answer "/" with. A file that is present is still served.
TEST(Serve, FailsWhenEvenThePageIsMissing) {
  Table t(std::vector<std::pair<std::string, std::string>>{{"/assets/a.js", "x"}});
  EXPECT_FALSE(serve(t.table(), "marlevon://localhost/"));
  EXPECT_TRUE(serve(t.table(), "marlevon://localhost/assets/a.js"));
}

// A damaged entry has to behave like a missing key, which lets serve fall back to the page instead
// of sending partial content.
TEST(Lookup, BrokenStreamCountsAsAbsent) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // Half of a valid stream: it starts well and then runs out of input, unlike the junk bytes.
  std::vector<unsigned char> truncated = compress(std::string(20000, 'x') + "tail");
  truncated.resize(truncated.size() / 2);
  std::vector<unsigned char> page = compress("<html>fallback</html>");
  std::vector<Asset> assets{{"/junk.js", junk, sizeof junk},
                            {"/cut.js", truncated.data(), truncated.size()},
                            {"/index.html", page.data(), page.size()}};
  EXPECT_FALSE(lookup(AssetTable(assets), "/junk.js"));
  EXPECT_FALSE(lookup(AssetTable(assets), "/cut.js"));
  auto served = serve(AssetTable(assets), "marlevon://localhost/junk.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
}

// The text is over a million characters ("0,7919,15838,..."), so comparing all of it catches a
// decoder that stops after a first block of output. The largest product, 199999 * 7919, is
// 1583792081 and still fits a 32-bit int.
TEST(Lookup, DecodesLargeFilesWhole) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 104729) + ",";
  std::vector<unsigned char> packed = compress(big);
  std::vector<Asset> assets{{"/big.js", packed.data(), packed.size()}};
  auto got = lookup(AssetTable(assets), "/big.js");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

TEST(EmbeddedAssets, HoldTheInterfaceBuild) {
  auto page = lookup(embedded_assets(), "/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
  // Every file the page names is in the table.
  std::size_t at = 0;
  int named = 0;
  while ((at = page->find("/assets/", at)) != std::string::npos) {
    // The key runs up to the closing quote of the attribute, and the search resumes from there.
    std::size_t end = page->find('"', at);
    std::string key = page->substr(at, end - at);
    EXPECT_TRUE(lookup(embedded_assets(), key)) << key;
    at = end;
    ++named;
  }
  // Without a minimum, a page that names no assets would pass the loop unchecked.
  EXPECT_GE(named, 2);
}

TEST(EmbeddedAssets, CarryTheScriptBundlesHash) {
  std::vector<std::string> scripts;
  for (const Asset& a : embedded_assets()) {
    if (a.key.ends_with(".js")) scripts.emplace_back(a.key);
  }
  // Exactly one script, because the single global hash below is compared with that script alone.
  ASSERT_EQ(scripts.size(), 1u) << "one script bundle";
  auto bundle = lookup(embedded_assets(), scripts[0]);
  ASSERT_TRUE(bundle);
  // Returns 0 the first time and 1 when the library is already initialised; only a negative result
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the decoded script, not the compressed bytes in the table, since a browser
  // compares it with the script text it received.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bundle->data()), bundle->size());
  const std::string expected =
      "'sha256-" + marlevon::core::base64_encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";

  const ScriptHashes hashes = embedded_script_hashes();
  EXPECT_EQ(hashes.global, expected);
  // 8 characters of "'sha256-", 44 of base64 for 32 bytes, and the closing quote make 53.
  EXPECT_EQ(hashes.global.size(), 53u);
  EXPECT_TRUE(hashes.per_page.empty());
}
