// Pure formatting and parsing pieces of the front end: latency and path texts of the
// access log, the JSON reply, URL-encoded and multipart forms, deployment settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "service/access_log.h"
#include "service/http/form.h"
#include "service/http/multipart.h"
#include "service/http/testing_chunked_body.h"
#include "service/http/url_codec.h"
#include "service/routes.h"
#include "service/settings.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// The unit follows the size: below one second a single unit is used with trailing zeros dropped
// (12500ns gives 12.5, not 12.500). From a minute up, smaller units stay even when zero, so 3600s
// reads 1h0m0s. The bytes C2 B5 are the micro sign in UTF-8.
TEST(FormatLatency, ShortestFormWithUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {12500ns, "12.5\xC2\xB5s"},
      {12345ns, "12.345\xC2\xB5s"},
      {3200us, "3.2ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {123s, "2m3s"},
      {2min + 3s + 500ms, "2m3.5s"},
      {3600s, "1h0m0s"},
      {3h + 25min + 45s, "3h25m45s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLatency(c.d), c.want) << c.d.count();
}

// Baseline entry for the access-line tests, which change single fields of their own copy and reuse
// the expected text for the rest.
AccessLogEntry SampleEntry() {
  AccessLogEntry e;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so this is 2 January 2026. The -1 in
  // tm_isdst leaves it to mktime to work out whether daylight saving applies.
  tm.tm_year = 2026 - 1900, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4,
  tm.tm_sec = 5, tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected 03:04:05 holds in whatever zone the
  // test runs, provided the line is printed in local time too.
  e.end = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  e.status = 200;
  e.latency = 12500ns;
  e.client_ip = "127.0.0.1";
  e.method = "POST";
  e.path = "/query";
  e.raw_query = "id=7";
  return e;
}

// The padding fixes the columns: latency is right-aligned to 13 characters (7 spaces + 6, then 9 +
// 4 for 3m1s), the address to 15 (6 + 9, then 4 + 11), and the method is left-aligned to 7. Width
// counts characters, not bytes, since the micro sign takes two bytes but one column.
TEST(FormatAccessLine, PlainLineByteForByte) {
  AccessLogEntry e = SampleEntry();
  EXPECT_EQ(FormatAccessLine(e, false),
            "[TROVEXACON] 2026/01/02 - 03:04:05 | 200 | " + std::string(7, ' ') +
                "12.5\xC2\xB5s | " + std::string(6, ' ') + "127.0.0.1 | POST    \"/query?id=7\"\n");
  e.status = 404;
  e.method = "OPTIONS";
  // With no query the path must end without a question mark.
  e.raw_query.clear();
  // The total is 181.5 seconds; the half second is cut off, not rounded up, which gives 3m1s and
  // not 3m2s.
  e.latency = 3min + 1500ms;  // over a minute: whole seconds
  e.client_ip = "2001:db8::1";
  // The error text follows the line as it stands and brings its own newline, so none is added
  // after it.
  e.errors = "Error #01: write tcp a->b: write: broken pipe\n";
  EXPECT_EQ(FormatAccessLine(e, false), "[TROVEXACON] 2026/01/02 - 03:04:05 | 404 | " +
                                            std::string(9, ' ') +
                                            "3m1s |     2001:db8::1 | OPTIONS \"/query\"\nError "
                                            "#01: write tcp a->b: write: broken pipe\n");
}

TEST(FormatAccessLine, QuotesPathAndQueryAsOneText) {
  AccessLogEntry e = SampleEntry();
  e.path = "/a\"b\n\xe4\xb8\xad\xff";
  e.raw_query = "x=\xe2\x80\xa8";
  std::string line = FormatAccessLine(e, false);
  // Compares from the method onward only; the columns before it are covered by the plain-line
  // test.
  EXPECT_EQ(line.substr(line.find("POST")), "POST    \"/a\\\"b\\n\xe4\xb8\xad\\xff?x=\\u2028\"\n");
}

// With colour on, the escape sequence opens right after the bar and the reset comes before what
// follows, so the cell's padding is coloured with it. Statuses outside 2xx to 4xx share one colour
// here (100 and 500), and an unknown method such as BREW gets just the reset sequence.
TEST(FormatAccessLine, ColoursByStatusAndMethod) {
  AccessLogEntry e = SampleEntry();
  e.raw_query.clear();
  EXPECT_EQ(FormatAccessLine(e, true),
            "[TROVEXACON] 2026/01/02 - 03:04:05 |\x1b[97;42m 200 \x1b[0m| " + std::string(7, ' ') +
                "12.5\xC2\xB5s |       127.0.0.1 |\x1b[97;46m POST   \x1b[0m \"/query\"\n");
  struct Case {
    int status;
    std::string method, status_colour, method_colour;
  } cases[] = {
      {204, "OPTIONS", "\x1b[97;42m", "\x1b[90;47m"}, {307, "GET", "\x1b[90;47m", "\x1b[97;44m"},
      {404, "PUT", "\x1b[90;43m", "\x1b[90;43m"},     {500, "DELETE", "\x1b[97;41m", "\x1b[97;41m"},
      {100, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},   {200, "HEAD", "\x1b[97;42m", "\x1b[97;45m"},
      {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    e.status = c.status;
    e.method = c.method;
    std::string line = FormatAccessLine(e, true);
    // The bars on both sides are part of the search, so a status that is right but wrapped in
    // another colour, or missing its reset, does not match.
    EXPECT_NE(line.find("|" + c.status_colour + " " + std::to_string(c.status) + " \x1b[0m|"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("|" + c.method_colour + " " + c.method), std::string::npos) << line;
  }
}

// Angle brackets and the ampersand are escaped as well as what JSON requires, and a byte that is
// not UTF-8 becomes U+FFFD, so the reply stays valid text. The control-character literal is split
// in two because a \x escape would otherwise swallow the following b as a hex digit.
TEST(RenderResp, EscapesTheReplyText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"data:ok", R"({"resp":"data:ok"})"},
      {"", R"({"resp":""})"},
      {"create err: x\n", R"({"resp":"create err: x\n"})"},
      {"<b>&</b>", R"({"resp":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"a\x01"
       "b",
       R"({"resp":"a\u0001b"})"},
      {"\xff", R"({"resp":"\ufffd"})"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"({"resp":"x\u2028y\u2029"})"},
      {"\"q\"\\\r\t", R"({"resp":"\"q\"\\\r\t"})"},
      {"\xe5\x95\x86\xe5\x93\x81", "{\"resp\":\"\xe5\x95\x86\xe5\x93\x81\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderResp(c.in), c.want);
}

// Collects the parsed pairs as plain strings for comparison. emplace keeps the first value of a
// repeated name, so a later duplicate would not show up here.
std::map<std::string, std::string> Pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  ParseUrlEncoded(text, [&](std::string n, common::Secret v) { out.emplace(n, v.view()); });
  return out;
}

TEST(UrlEncoded, StandardFormRules) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(Pairs("id=7&desc=a+b%21"), (M{{"id", "7"}, {"desc", "a b!"}}));
  // A name without an equals sign counts as a field with an empty value, the same as one with
  // nothing after the sign.
  EXPECT_EQ(Pairs("flag&id="), (M{{"flag", ""}, {"id", ""}}));
  // The semicolon does not separate pairs: the whole stretch up to the ampersand is dropped, so
  // neither a nor b appears.
  EXPECT_EQ(Pairs("a=1;b=2&id=7"), (M{{"id", "7"}}));  // semicolon pair skipped
  EXPECT_EQ(Pairs("a=%zz&id=%4"), (M{}));              // malformed escapes skipped
  // A bad escape costs only its own pair; parsing goes on with the next one.
  EXPECT_EQ(Pairs("a=%zz&id=8"), (M{{"id", "8"}}));
  EXPECT_EQ(Pairs("&&id=9&"), (M{{"id", "9"}}));
  // Splitting comes before decoding, so an escaped equals sign or ampersand ends up inside the
  // name or value and does not divide it.
  EXPECT_EQ(Pairs("k%3D=v%26w"), (M{{"k=", "v&w"}}));
  EXPECT_EQ(Pairs("x=%E4%B8%AD%ff"), (M{{"x", "\xe4\xb8\xad\xff"}}));
  // In path mode a plus stays a plus, whereas the form rules above turn it into a space.
  EXPECT_EQ(PercentDecode("/a+b%2F", DecodeMode::kPath), "/a+b/");
  EXPECT_EQ(PercentDecode("%", DecodeMode::kPath), std::nullopt);
  EXPECT_EQ(PercentDecode("%a", DecodeMode::kPath), std::nullopt);
}

// The source is destroyed on return, so the fields handed back must hold their own text.
FormFields Parse(std::string content_type, std::string body) {
  StringBodySource source(std::move(body));
  return ParseForm(content_type, source);
}

TEST(ParseForm, ContentTypesAndFirstValue) {
  EXPECT_EQ(Parse("application/x-www-form-urlencoded", "id=1&id=2").Get("id"), "1");
  // The media type is compared without regard to case and with its parameters cut off.
  EXPECT_EQ(Parse("Application/X-WWW-Form-Urlencoded; charset=utf-8", "id=3").Get("id"), "3");
  EXPECT_EQ(Parse("application/json", R"({"id":"4"})").size(), 0u);
  EXPECT_EQ(Parse("", "id=5").size(), 0u);
  EXPECT_EQ(Parse("text/plain", "id=5").size(), 0u);
  // Get returns an empty string for an absent name, so tests that must tell absent from empty also
  // check size().
  EXPECT_EQ(Parse("application/x-www-form-urlencoded", "id=6").Get("absent"), "");
}

TEST(ParseForm, UrlEncodedSizeLimit) {
  // The prefix "id=7&pad=" is 9 characters long, hence the 9 taken off to land exactly on the
  // limit.
  std::string at_limit = "id=7&pad=" + std::string(kMaxUrlEncodedBody - 9, 'x');
  ASSERT_EQ(at_limit.size(), kMaxUrlEncodedBody);
  EXPECT_EQ(Parse("application/x-www-form-urlencoded", at_limit).Get("id"), "7");
  // One byte more discards everything, even the id that arrived well within the limit.
  EXPECT_EQ(Parse("application/x-www-form-urlencoded", at_limit + "x").size(), 0u);
}

// A body whose connection failed after the given bytes arrived.
class CutShortSource : public StringBodySource {
 public:
  using StringBodySource::StringBodySource;
  // Reads still deliver all the bytes and then 0, just like a complete body; only this fault tells
  // the two apart.
  BodyFault fault() const override { return BodyFault::kCutShort; }
};

TEST(ParseForm, BodyCutShortYieldsNothing) {
  // This text would parse as two good pairs if taken as complete, so an empty result can come only
  // from heeding the fault.
  CutShortSource cut("id=7&desc=trunc");
  EXPECT_EQ(ParseForm("application/x-www-form-urlencoded", cut).size(), 0u);
  CutShortSource cut_multipart("--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7");
  EXPECT_EQ(ParseForm("multipart/form-data; boundary=XyZ", cut_multipart).size(), 0u);
}

// Builds one part: delimiter line, headers, blank line, value. The final line break belongs to the
// delimiter that follows, not to the value, so callers must append another part or the closing
// "--XyZ--".
std::string Part(std::string_view disposition, std::string_view value,
                 std::string_view extra_header = "") {
  std::string out = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!extra_header.empty()) out += std::string(extra_header) + "\r\n";
  out += "\r\n" + std::string(value) + "\r\n";
  return out;
}

TEST(Multipart, NamedNonFilePartsOnly) {
  std::string body =
      "preamble\r\n" + Part("form-data; name=\"id\"", "7") +
      Part("form-data; name=\"doc\"; filename=\"a.txt\"", "file bytes",
           "Content-Type: text/plain") +
      Part("form-data; name=desc", "line1\r\nline2 --XyZ not a delimiter") +
      Part("form-data; name=\"longer\"", "a\r\n--XyZabc\r\n--XyZ-b") +
      Part("form-data; name=\"id\"", "second") + Part("form-data", "nameless") +
      Part("attachment; name=\"att\"", "x") +
      Part("form-data; name=\"first\"", "f", "Content-Disposition: form-data; name=\"second\"") +
      Part("attachment; name=\"late\"", "l", "content-disposition: form-data; name=late") +
      "--XyZ--\r\nepilogue";
  FormFields f = Parse("multipart/form-data; boundary=XyZ", body);
  EXPECT_EQ(f.Get("id"), "7");
  EXPECT_EQ(f.Get("desc"), "line1\r\nline2 --XyZ not a delimiter");
  // The boundary followed by anything but "--" or white space is content.
  EXPECT_EQ(f.Get("longer"), "a\r\n--XyZabc\r\n--XyZ-b");
  EXPECT_EQ(f.Get("doc"), "");
  EXPECT_EQ(f.Get("att"), "");
  // A part's first Content-Disposition is the one that counts.
  EXPECT_EQ(f.Get("first"), "f");
  EXPECT_EQ(f.Get("second"), "");
  EXPECT_EQ(f.Get("late"), "");
  // The four are id, desc, longer and first. The count is what shows that the file, nameless and
  // attachment parts were really dropped, since Get gives an empty string for an absent name as
  // well.
  EXPECT_EQ(f.size(), 4u);
  // Quoted boundary parameter and an empty value.
  FormFields g = Parse("multipart/form-data; boundary=\"XyZ\"",
                       Part("form-data; name=\"id\"", "") + "--XyZ--\r\n");
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(g.Get("id"), "");
}

TEST(Multipart, HeaderLineLimitHoldsWhetherOrNotItsEndCameInTheSameRead) {
  // The limit lies between the first two sizes: 15 KiB leaves 1 KiB of a 16 KiB line for the rest
  // of the header, while 20 and 100 KiB are over it on their own.
  for (size_t name_size : {size_t{15} << 10, size_t{20} << 10, size_t{100} << 10}) {
    SCOPED_TRACE(name_size);
    std::string name(name_size, 'n');
    std::string body = Part("form-data; name=\"" + name + "\"", "v") + "--XyZ--\r\n";
    // One read holds the whole body, line end included.
    FormFields f = Parse("multipart/form-data; boundary=XyZ", body);
    EXPECT_EQ(f.size(), name_size < (16u << 10) ? 1u : 0u);
  }
}

// A source that refuses every reservation past `allowance` bytes.
class BudgetedSource : public StringBodySource {
 public:
  BudgetedSource(std::string body, size_t allowance, size_t copies = kOperationCopies)
      : StringBodySource(std::move(body)), left_(allowance), copies_(copies) {}
  size_t operation_copies() const override { return copies_; }
  size_t Read(char* out, size_t n) override {
    size_t got = StringBodySource::Read(out, n);
    read_ += got;
    return got;
  }
  size_t bytes_read() const { return read_; }
  bool Reserve(size_t bytes) override {
    // A refused request takes nothing from the allowance, but refused_ stays set, so fault()
    // reports lack of memory from then on even if a smaller request fits later.
    if (bytes > left_) {
      refused_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  BodyFault fault() const override { return refused_ ? BodyFault::kNoMemory : BodyFault::kNone; }

 private:
  size_t left_;
  size_t copies_;
  size_t read_ = 0;
  bool refused_ = false;
};

TEST(ParseForm, FieldsOnlyWithTheirMemory) {
  const std::string urlencoded = "id=7&desc=" + std::string(100 << 10, 'd');
  const std::string multipart =
      Part("form-data; name=\"id\"", "7") +
      Part("form-data; name=\"desc\"", std::string(100 << 10, 'd')) + "--XyZ--\r\n";
  struct Case {
    const char* type;
    // Held by reference, so the two strings above must outlive the table; the 100 KiB bodies are
    // not copied into it.
    const std::string& body;
  } cases[] = {{"application/x-www-form-urlencoded", urlencoded},
               {"multipart/form-data; boundary=XyZ", multipart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    BudgetedSource enough(c.body, 2 << 20);
    EXPECT_EQ(ParseForm(c.type, enough).Get("id"), "7");
    // Room for the text but not for the operation's copies of the fields: refused before
    // the body is read through, not once it is whole.
    BudgetedSource short_of_it(c.body, 300 << 10);
    EXPECT_EQ(ParseForm(c.type, short_of_it).size(), 0u);
    EXPECT_EQ(short_of_it.fault(), BodyFault::kNoMemory);
    // The count of bytes read proves the refusal came early: less than about 50 KiB of the 100 KiB
    // body may have been taken.
    EXPECT_LT(short_of_it.bytes_read(), c.body.size() / 2);
    // The charge follows the copies the operations make: the same allowance holds the fields
    // at the usual copies, not at those of compliance checks.
    BudgetedSource usual(c.body, 1536 << 10);
    EXPECT_EQ(ParseForm(c.type, usual).Get("id"), "7");
    BudgetedSource compliance(c.body, 1536 << 10, kComplianceOperationCopies);
    EXPECT_EQ(ParseForm(c.type, compliance).size(), 0u);
  }
}

// The extended filename* wins over the plain filename when it can be read, in both directions: an
// empty one turns a named file back into a value. One in an unknown charset is ignored. The same
// holds for name*, where %69d decodes to id.
TEST(Multipart, WhatMakesAFilePart) {
  struct Case {
    std::string disposition;
    bool kept;         // read as a value (else dropped as a file)
    std::string name;  // the name it is kept under
  } cases[] = {
      {"form-data; name=\"v\"", true, "v"},
      {"form-data; name=\"v\"; filename=\"a.txt\"", false, ""},
      {"form-data; name=\"v\"; filename=\"\"", true, "v"},  // file input left empty
      {"form-data; name=\"v\"; filename*=UTF-8''a%20b.txt", false, ""},
      {"form-data; name=\"v\"; filename*=UTF-8''", true, "v"},
      {"form-data; name=\"v\"; filename*=koi8-r''a", true, "v"},  // charset not read
      {"form-data; name=\"v\"; filename=\"\"; filename*=utf-8''x", false, ""},
      {"form-data; name=\"v\"; filename=\"a\"; filename*=utf-8''", true, "v"},
      {"form-data; name*=UTF-8''%69d", true, "id"},
      {"form-data; name=\"v\"; name*=UTF-8''%zz", true, "v"},  // undecodable: plain one
  };
  for (const auto& c : cases) {
    FormFields f =
        Parse("multipart/form-data; boundary=XyZ", Part(c.disposition, "val") + "--XyZ--\r\n");
    EXPECT_EQ(f.size(), c.kept ? 1u : 0u) << c.disposition;
    if (c.kept) {
      EXPECT_EQ(f.Get(c.name), "val") << c.disposition;
    }
  }
}

TEST(Multipart, MalformedOrOversizedYieldsNothing) {
  std::string good = Part("form-data; name=\"id\"", "7") + "--XyZ--\r\n";
  EXPECT_EQ(Parse("multipart/form-data", good).size(), 0u);  // no boundary
  EXPECT_EQ(Parse("multipart/form-data; boundary=Other", good).size(), 0u);
  // The last 12 bytes are the value's single character, its line break (2) and the closing
  // delimiter line (9), so the cut body stops right after the blank line.
  EXPECT_EQ(Parse("multipart/form-data; boundary=XyZ", good.substr(0, good.size() - 12)).size(),
            0u);  // ends before the closing delimiter
  EXPECT_EQ(Parse("multipart/form-data; boundary=XyZ", "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--")
                .size(),
            0u);

  std::string big = Part("form-data; name=\"id\"", "7") +
                    Part("form-data; name=\"desc\"", std::string(1000, 'd')) + "--XyZ--\r\n";
  FormFields fields;
  StringBodySource fits(big);
  // The budget adds up the names (2 + 4), 200 for each of the two parts, and the values (1 +
  // 1000): 1407 in all. It just fits; the same body with 1406 is refused below.
  EXPECT_TRUE(ParseMultipart("XyZ", fits, fields, 2 + 4 + 2 * 200 + 1001));
  EXPECT_EQ(fields.Get("id"), "7");
  StringBodySource over(big);
  FormFields none;
  EXPECT_FALSE(ParseMultipart("XyZ", over, none, 2 + 4 + 2 * 200 + 1000));
  // The id part alone was within the budget, yet it is not left behind: a failed parse hands over
  // no fields.
  EXPECT_EQ(none.size(), 0u);
  // File parts do not count against the value budget.
  std::string with_file = Part("form-data; name=\"f\"; filename=\"x\"", std::string(5000, 'f')) +
                          Part("form-data; name=\"id\"", "8") + "--XyZ--\r\n";
  StringBodySource file_source(with_file);
  FormFields after_file;
  // Room for the id part only (2 + 200 + 1 = 203), so the 5000 bytes of the file part before it
  // would break the budget if they were counted.
  EXPECT_TRUE(ParseMultipart("XyZ", file_source, after_file, 2 + 200 + 1));
  EXPECT_EQ(after_file.Get("id"), "8");
}

// Mutated bodies (bytes flipped, cut, repeated) must never crash the parsers, and a
// body read in pieces of any size must parse as when read whole.
using ChunkedSource = service::testing::ChunkedBodySource;

TEST(ParseForm, SurvivesMutatedBodies) {
  // Values and file content hold near-delimiters, such as a boundary with one dash or a letter
  // after it, so that the matcher must back out of partial matches.
  const std::string valid = Part("form-data; name=\"id\"", "7") +
                            Part("form-data; name=\"f\"; filename=\"x\"", "--XyZ-\r\n-XyZ\r\n") +
                            Part("form-data; name=\"desc\"", "d\r\ne") +
                            Part("form-data; name=\"near\"", "\r\n--XyZ-\r\n--XyZz") +
                            "--XyZ--\r\n";
  // Small pieces split delimiters and line breaks across reads at many points; 4096 is larger than
  // the whole body.
  for (size_t piece : {1, 2, 3, 7, 64, 4096}) {
    ChunkedSource source(valid, piece);
    FormFields f = ParseForm("multipart/form-data; boundary=XyZ", source);
    EXPECT_EQ(f.Get("id"), "7") << piece;
    EXPECT_EQ(f.Get("desc"), "d\r\ne") << piece;
    EXPECT_EQ(f.Get("near"), "\r\n--XyZ-\r\n--XyZz") << piece;
    EXPECT_EQ(f.size(), 3u) << piece;
  }
  // The fixed seed makes the mutations the same on each run, so a failing body can be reproduced.
  std::mt19937 rng(20261220);
  for (int i = 0; i < 3000; ++i) {
    std::string body = valid;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0:
          body[at] = static_cast<char>(rng());
          break;
        case 1:
          body.resize(at);
          break;
        case 2:
          // Repeats up to 39 bytes in place; substr stops at the end of the body, so a start near
          // the end is fine.
          body.insert(at, body.substr(at, rng() % 40));
          break;
        default:
          body.erase(at, rng() % 10);
          break;
      }
      // Cutting at 0 or erasing can empty the body, and the next edit takes a remainder by its
      // size, which must not be zero.
      if (body.empty()) body = "-";
    }
    // Pieces of 1 to 50 bytes; the added 1 rules out a piece size of zero. The results are ignored
    // because only surviving the input matters here.
    ChunkedSource mp(body, 1 + rng() % 50);
    (void)ParseForm("multipart/form-data; boundary=XyZ", mp);
    ChunkedSource ue(body, 1 + rng() % 50);
    (void)ParseForm("application/x-www-form-urlencoded", ue);
  }
}

TEST(Multipart, ContentTypeParam) {
  EXPECT_EQ(ContentTypeParam("multipart/form-data; boundary=abc", "boundary"), "abc");
  EXPECT_EQ(ContentTypeParam("multipart/form-data;charset=x; BOUNDARY=\"a b\"", "boundary"), "a b");
  // A parameter without an equals sign counts as absent, not as empty.
  EXPECT_EQ(ContentTypeParam("multipart/form-data; boundary", "boundary"), std::nullopt);
  EXPECT_EQ(ContentTypeParam("multipart/form-data", "boundary"), std::nullopt);
}

TEST(Settings, NodeAndQueryMnemonic) {
  EXPECT_EQ(NormaliseNode(""), "127.0.0.1:37100");
  EXPECT_EQ(NormaliseNode("node.example"), "node.example:37100");
  EXPECT_EQ(NormaliseNode("node.example:5000"), "node.example:5000");
  EXPECT_EQ(NormaliseNode("[::1]"), "[::1]:37100");
  EXPECT_EQ(NormaliseNode("[::1]:9"), "[::1]:9");
  // A bare IPv6 address gets brackets before the port is added, since its own colons could not be
  // told from the one before a port.
  EXPECT_EQ(NormaliseNode("::1"), "[::1]:37100");

  std::map<std::string, std::string> env;
  // Stands in for the process environment: null means unset, as with getenv. It captures the map
  // by reference, so each later change to env is seen by the next LoadSettings call.
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto missing = LoadSettings(get);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("TROVEXACON_QUERY_MNEMONIC"), std::string::npos);
  env["TROVEXACON_QUERY_MNEMONIC"] = "";
  // An empty mnemonic is refused just like a missing one.
  EXPECT_FALSE(LoadSettings(get));
  env["TROVEXACON_QUERY_MNEMONIC"] = "w1 w2";
  auto ok = LoadSettings(get);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->node, "127.0.0.1:37100");
  EXPECT_EQ(ok->query_mnemonic, "w1 w2");
  env["TROVEXACON_NODE"] = "10.1.2.3";
  EXPECT_EQ(LoadSettings(get)->node, "10.1.2.3:37100");
  EXPECT_EQ(LoadSettings(get)->tx_dump, nullptr);

  // The dump directory is made when missing; one that cannot be opened stops the start.
  char tmpl[] = "/tmp/settings-dump-XXXXXX";
  // mkdtemp writes the generated name over the X characters, which is why tmpl is a writable array
  // and why the paths below are built after this call.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  env["TROVEXACON_TX_DUMP_DIR"] = std::string(tmpl) + "/tx";
  auto dumping = LoadSettings(get);
  ASSERT_TRUE(dumping) << dumping.error().text();
  ASSERT_NE(dumping->tx_dump, nullptr);
  EXPECT_EQ(dumping->tx_dump->path(), std::string(tmpl) + "/tx");
  // Only the last level of the path is created: "/tx" above had an existing parent, while here
  // "/no/such" is missing too.
  env["TROVEXACON_TX_DUMP_DIR"] = std::string(tmpl) + "/no/such/dir";
  auto bad = LoadSettings(get);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the variable's name.
  EXPECT_EQ(bad.error().text().rfind("TROVEXACON_TX_DUMP_DIR: transaction dump directory ", 0), 0u)
      << bad.error().text();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace service
