// The front end over real sockets: the server runs in-process on an ephemeral port
// with fake record operations, and each case is one raw HTTP exchange.
#include "service/http/server.h"

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/internal_failure.h"
#include "service/http/testing_off_loop_runner.h"
#include "service/routes.h"
#include "service/test_http.h"
#include "service/testing_off_loop.h"

namespace service {
namespace {

using ::testing::HasSubstr;
using testing::HttpConnection;
using testing::LogCapture;

// Records every call as "op(arg|arg...)" and answers from a table keyed by the first
// argument; "boom" raises an internal failure, "wait" holds the call until released, on a
// thread of its own (the loop goes on serving).
class FakeOps : public RecordOperations {
 public:
  // The views are copied into strings before Answer is called, and Answer takes them by value. The
  // awaitable therefore owns its arguments and does not depend on the caller's buffers once it is
  // suspended. The other three operations work the same way. The first argument listed becomes the
  // key that selects the reply, so it is the address for addAdmin and the id elsewhere.
  boost::asio::awaitable<std::string> queryRecords(std::string_view id) override { return Answer("queryRecords", {std::string(id)}); }
  boost::asio::awaitable<std::string> addRecords(std::string_view id, std::string_view desc, std::string_view account,
                         std::string_view contractAccount) override {
    return Answer("addRecords", {std::string(id), std::string(desc), std::string(account), std::string(contractAccount)});
  }
  boost::asio::awaitable<std::string> updateRecords(std::string_view id, std::string_view desc,
                            std::string_view account,
                            std::string_view contractAccount) override {
    return Answer("updateRecords", {std::string(id), std::string(desc), std::string(account), std::string(contractAccount)});
  }
  boost::asio::awaitable<std::string> addAdmin(std::string_view address, std::string_view account,
                       std::string_view contractAccount) override {
    return Answer("addAdmin", {std::string(address), std::string(account), std::string(contractAccount)});
  }

  // Returns a copy taken under the lock, so a test can inspect the list while connections go on
  // adding to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Lets a held "wait" call finish. The object is shared by the whole suite and SetUp does not
  // touch this flag, so a test that uses "wait" has to set it to false first, or the call would
  // return at once after an earlier test released it.
  std::atomic<bool> release{false};
  // Turns true once a "wait" call has been entered. A test spins on it to know that the request
  // was read and dispatched before it resets the connection.
  std::atomic<bool> waiting{false};

 private:
  // Records the call first and only then picks the outcome, so a call that raises or waits is in
  // the list too. The args vector must hold at least one element, because args[0] is read without
  // a check.
  boost::asio::awaitable<std::string> Answer(std::string op, std::vector<std::string> args) {
    std::string call = op + "(";
    // The bar goes before every argument but the first, so empty arguments stay visible: three
    // empty strings give "addAdmin(||)" and one gives "queryRecords()".
    for (size_t i = 0; i < args.size(); ++i) call += (i ? "|" : "") + args[i];
    call += ")";
    {
      // The lock covers the push alone. It must be released before the coroutine suspends below,
      // or a held "wait" call would block Calls() and the other connections' operations.
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    const std::string& key = args[0];
    if (key == "boom") throw common::InternalFailure("the node's reply holds no contract response");
    // The text imitates a socket error on purpose, so that a test can tell whether failures are
    // sorted by their kind or by their wording.
    if (key == "boom-reset") throw common::InternalFailure("read: connection reset by peer");
    if (key == "wait") {
      // Set before the suspension, because the test thread waits for this flag and only afterwards
      // sets release; in the other order both sides would wait for good.
      waiting = true;
      co_await testing::OffLoop([this] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
      });
      co_return std::string(8 << 20, 'x');  // large enough that writing to a reset peer fails
    }
    // These replies exercise the JSON escaping and go out without the "data:" prefix, except where
    // the entry spells it out. The "ctl" literal is split in two because a hex escape takes in all
    // the hex digits that follow: written as one literal, the b would become part of the escape.
    static const std::map<std::string, std::string> kReplies = {
        {"nl", "query err: gone\n"},
        {"tag", "<b>"},
        {"ctl", std::string("a\x01"
                            "b")},
        {"ff", "\xff"},
        {"zh", "data:\xe5\x95\x86\xe5\x93\x81"},
        {"sep", "\xe2\x80\xa8"},
    };
    auto it = kReplies.find(key);
    // An unlisted key is echoed, so "7" gives "data:7" and an empty or absent field gives "data:".
    // A test can thus read from the reply which value the server decoded.
    co_return it != kReplies.end() ? it->second : "data:" + key;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Runs all its cases against one server, one FakeOps and two log captures. Nothing but SetUp
// separates the cases, so a case that leaves a call or a log line pending can disturb the next
// one.
class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by every case and never torn down: connection threads may outlive a case.
    ops_ = new FakeOps;
    access_ = new LogCapture;
    reports_ = new LogCapture;
    RouterSinks sinks{access_->Sink(), reports_->Sink(), false};
    // Port 0 makes the system choose a free port, which port() reports afterwards. The router
    // works on *ops_ itself, so the calls seen by the tests are those the server made.
    auto server = HttpServer::Listen(0, BuildRouter(*ops_, std::move(sinks)));
    ASSERT_TRUE(server) << server.error().text();
    // The shared_ptr lives on the heap and is never deleted, so no destructor runs at process exit
    // while the detached thread below may still be serving.
    server_ = new std::shared_ptr<HttpServer>(*server);
    // The thread holds its own shared_ptr, which keeps the server alive for as long as Serve runs.
    // Nobody joins it, so its result is dropped explicitly.
    std::thread([s = *server] { (void)s->Serve(); }).detach();
  }
  void SetUp() override {
    // The previous case's last log line is written just after its reply went out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Clearing comes after the pause, so that a late line from the previous case is wiped too. The
    // release and waiting flags are not reset here.
    ops_->Clear();
    access_->Clear();
    reports_->Clear();
  }
  static uint16_t port() { return (*server_)->port(); }

  static inline FakeOps* ops_;
  static inline LogCapture* access_;
  static inline LogCapture* reports_;
  static inline std::shared_ptr<HttpServer>* server_;
};

// Carries its own line end, because the request builders take extra headers as raw text to be
// inserted into the head.
const char kOrigin[] = "Origin: http://front.example\r\n";
const std::vector<std::string> kCorsHeaders = {
    "access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers",
    "access-control-expose-headers", "access-control-allow-credentials"};

// The access-log line without its time and latency, which vary: "| 200 | ... | ip |" etc.
void ExpectLogLine(const std::string& line, int status, const std::string& ip,
                   const std::string& method_and_path) {
  // The groups are: 1 status, 2 padding before the latency, 3 latency with its unit, 4 the unit
  // alone, 5 padding before the address, 6 address, 7 method and path. The pattern ends with a
  // line feed, so the line must be passed with its own.
  static const std::regex kShape(
      R"(^\[TROVEXACON\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| ( *)([0-9.]+(ns|µs|ms|s)) \| ( *)(\S*) \| (.*)\n$)");
  std::smatch m;
  // A fatal assertion in a helper only leaves the helper; the calling test goes on after a line of
  // the wrong shape.
  ASSERT_TRUE(std::regex_match(line, m, kShape)) << line;
  EXPECT_EQ(std::stoi(m[1]), status) << line;
  // The latency column is 13 characters wide, but the string is measured in bytes and the micro
  // sign takes two in UTF-8. For "123.4µs" the size is 8 bytes, one is taken off to give 7
  // characters, and 6 spaces of padding make up the 13.
  size_t latency_runes = m[3].str().size() - (m[4] == "µs" ? 1 : 0);
  EXPECT_EQ(m[2].length() + latency_runes, 13u) << line;
  EXPECT_EQ(m[5].length() + m[6].length(), std::max<size_t>(15, ip.size())) << line;
  EXPECT_EQ(m[6].str(), ip);
  EXPECT_EQ(m[7].str(), method_and_path);
}

// One row of RequestTable: the raw request and what is expected of the reply, the operation and
// the log. Rows are filled by position, so a new field belongs at the end with a default, or all
// the rows have to change.
struct Case {
  std::string name;
  std::string request;
  int status;
  std::string body;          // "*": not checked
  std::string content_type;  // "": not checked; "<absent>": must be absent
  bool cors;                 // CORS headers present (else absent)
  std::string call;          // "": no operation call
  // The method is padded to seven columns and followed by one space, so POST is written with four
  // spaces after it and OPTIONS with one.
  std::string log;           // method and quoted path; "": no access-log line
  // The default is the marker that get() yields for a missing header, so a row that names no
  // location also checks that none was sent.
  std::string location = "<absent>";
};

// Sends each row over a connection of its own and checks the reply, the operation call and the
// access-log line together, so a row also fails when the answer is right but the wrong call or log
// line lies behind it.
TEST_F(HttpServerTest, RequestTable) {
  const std::string json = "application/json; charset=utf-8";
  const std::string urlenc = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=b0undary";
  // Some expectations are easy to misread. A form pair with a semicolon or a bad escape is dropped
  // alone and later pairs still count: "id=1;x=2&id=3" yields 3. Fields are matched by name,
  // whatever their order in the body. The logged path is percent-decoded but its query is not, so
  // "/que%72y?x=%41" is logged as "/query?x=%41". A trailing-slash redirect carries no CORS
  // headers even when an Origin was sent, and it leaves no log line.
  const std::vector<Case> cases = {
      {"query with id", testing::Form("/query", "id=7"), 200, R"({"resp":"data:7"})", json, false,
       "queryRecords(7)", "POST    \"/query\""},
      {"no body", testing::Request("POST", "/query"), 200, R"({"resp":"data:"})", json, false,
       "queryRecords()", "POST    \"/query\""},
      {"json body", testing::Request("POST", "/query", "application/json", R"({"id":"7"})"), 200,
       R"({"resp":"data:"})", json, false, "queryRecords()", "POST    \"/query\""},
      {"query string ignored", testing::Request("POST", "/query?id=7"), 200, "*", json, false,
       "queryRecords()", "POST    \"/query?id=7\""},
      {"body wins over query", testing::Form("/query?id=8", "id=7"), 200, "*", json, false,
       "queryRecords(7)", "POST    \"/query?id=8\""},
      {"first value", testing::Form("/query", "id=1&id=2"), 200, "*", json, false,
       "queryRecords(1)", "POST    \"/query\""},
      {"semicolon pair skipped", testing::Form("/query", "id=1;x=2&id=3"), 200, "*", json, false,
       "queryRecords(3)", "POST    \"/query\""},
      {"bad escape skipped", testing::Form("/query", "id=%zz&id=4"), 200, "*", json, false,
       "queryRecords(4)", "POST    \"/query\""},
      {"plus and escapes", testing::Form("/query", "id=a+b%26c"), 200,
       R"({"resp":"data:a b\u0026c"})", json, false, "queryRecords(a b&c)", "POST    \"/query\""},
      {"content-type parameters",
       testing::Request("POST", "/query", urlenc + "; charset=UTF-8", "id=5"), 200, "*", json,
       false, "queryRecords(5)", "POST    \"/query\""},
      {"text/plain yields nothing", testing::Request("POST", "/query", "text/plain", "id=5"), 200,
       "*", json, false, "queryRecords()", "POST    \"/query\""},
      {"create, multipart",
       testing::Request("POST", "/create", mp,
                        testing::MultipartBody({{"id", "g1"},
                                                {"desc", "d e"},
                                                {"account", "w1 w2"},
                                                {"contractAccount", "XC1234567890123456@xuper"}})),
       200, R"({"resp":"data:g1"})", json, false,
       "addRecords(g1|d e|w1 w2|XC1234567890123456@xuper)", "POST    \"/create\""},
      {"update", testing::Form("/update", "contractAccount=C&account=A&desc=D&id=I"), 200, "*",
       json, false, "updateRecords(I|D|A|C)", "POST    \"/update\""},
      {"addAdmin", testing::Form("/addAdmin", "address=ad&account=A&contractAccount=C&id=ignored"),
       200, R"({"resp":"data:ad"})", json, false, "addAdmin(ad|A|C)", "POST    \"/addAdmin\""},
      {"missing fields read empty", testing::Form("/addAdmin", ""), 200, "*", json, false,
       "addAdmin(||)", "POST    \"/addAdmin\""},
      {"escaped newline", testing::Form("/query", "id=nl"), 200, R"({"resp":"query err: gone\n"})",
       json, false, "queryRecords(nl)", "POST    \"/query\""},
      {"escaped tag", testing::Form("/query", "id=tag"), 200, R"({"resp":"\u003cb\u003e"})", json,
       false, "queryRecords(tag)", "POST    \"/query\""},
      {"escaped control", testing::Form("/query", "id=ctl"), 200, R"({"resp":"a\u0001b"})", json,
       false, "queryRecords(ctl)", "POST    \"/query\""},
      {"invalid byte", testing::Form("/query", "id=ff"), 200, R"({"resp":"\ufffd"})", json, false,
       "queryRecords(ff)", "POST    \"/query\""},
      {"line separator", testing::Form("/query", "id=sep"), 200, R"({"resp":"\u2028"})", json,
       false, "queryRecords(sep)", "POST    \"/query\""},
      {"chinese as is", testing::Form("/query", "id=zh"), 200,
       "{\"resp\":\"data:\xe5\x95\x86\xe5\x93\x81\"}", json, false, "queryRecords(zh)",
       "POST    \"/query\""},
      {"cors on 200", testing::Form("/query", "id=7", kOrigin), 200, "*", json, true,
       "queryRecords(7)", "POST    \"/query\""},
      {"empty origin sets nothing", testing::Form("/query", "id=7", "Origin: \r\n"), 200, "*", json,
       false, "queryRecords(7)", "POST    \"/query\""},
      {"preflight", testing::Request("OPTIONS", "/create", "", "", kOrigin), 204, "", "<absent>",
       true, "", "OPTIONS \"/create\""},
      {"options without origin", testing::Request("OPTIONS", "/create"), 204, "", "<absent>", false,
       "", "OPTIONS \"/create\""},
      {"options anywhere", testing::Request("OPTIONS", "/no/such/route", "", "", kOrigin), 204, "",
       "<absent>", true, "", "OPTIONS \"/no/such/route\""},
      {"wrong method", testing::Request("GET", "/query"), 404, "404 page not found", "text/plain",
       false, "", "GET     \"/query\""},
      {"404 with cors", testing::Request("GET", "/query", "", "", kOrigin), 404,
       "404 page not found", "text/plain", true, "", "GET     \"/query\""},
      {"root", testing::Form("/", "id=7"), 404, "404 page not found", "text/plain", false, "",
       "POST    \"/\""},
      {"case matters", testing::Form("/Query", "id=7"), 404, "404 page not found", "text/plain",
       false, "", "POST    \"/Query\""},
      {"double slash not cleaned", testing::Form("//query", "id=7"), 404, "*", "text/plain", false,
       "", "POST    \"//query\""},
      {"percent-decoded path", testing::Form("/que%72y?x=%41", "id=7"), 200, "*", json, false,
       "queryRecords(7)", "POST    \"/query?x=%41\""},
      {"trailing slash", testing::Form("/query/", "id=7", kOrigin), 307, "", "<absent>", false, "",
       "", "/query"},
      {"trailing slash keeps query", testing::Form("/create/?a=1&b=2", "id=7"), 307, "", "<absent>",
       false, "", "", "/create?a=1&b=2"},
      {"get with trailing slash", testing::Request("GET", "/query/"), 404, "404 page not found",
       "text/plain", false, "", "GET     \"/query/\""},
      {"unprintable path quoted", testing::Form("/a%22b%0A%FF", ""), 404, "*", "text/plain", false,
       "", "POST    \"/a\\\"b\\n\\xff\""},
      {"chunked body",
       "POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nid=\r\n2\r\n42\r\n0\r\n\r\n",
       200, R"({"resp":"data:42"})", json, false, "queryRecords(42)", "POST    \"/query\""},
      {"chunked in capitals after empty list elements",
       "POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: , CHUNKED\r\n\r\n4\r\nid=5\r\n0\r\n\r\n",
       200, R"({"resp":"data:5"})", json, false, "queryRecords(5)", "POST    \"/query\""},
      {"empty host", "POST /query HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n", 200, "*",
       json, false, "queryRecords()", "POST    \"/query\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives a late log line of the previous row time to arrive before the lists are cleared;
    // otherwise it would be counted for this row.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ops_->Clear();
    access_->Clear();
    HttpConnection conn(port());
    auto r = conn.RoundTrip(c.request);
    // Without a reply there is nothing to dereference, so the whole table stops here, whereas a
    // mismatch below only marks its row and the loop goes on.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r->body, c.body);
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(r->get("content-type"), c.content_type);
    }
    // All five headers have to agree with the row: either each is present or none is. A partial
    // set fails.
    for (const auto& h : kCorsHeaders) EXPECT_EQ(r->has(h), c.cors) << h;
    if (c.cors) {
      EXPECT_EQ(r->get("access-control-allow-origin"), "*");
      EXPECT_EQ(r->get("access-control-allow-methods"), "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
      EXPECT_EQ(r->get("access-control-allow-credentials"), "true");
    }
    EXPECT_EQ(r->get("location"), c.location);
    if (c.call.empty()) {
      EXPECT_THAT(ops_->Calls(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(ops_->Calls(), ::testing::ElementsAre(c.call));
    }
    if (c.log.empty()) {
      // The absence of a line cannot be waited for, so the row allows 30 ms for a wrong one to
      // show up before it checks that the list is empty.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_THAT(access_->Entries(), ::testing::IsEmpty());
    } else {
      // The log line is written after the reply has gone out, so it may not be there yet when
      // RoundTrip returns; WaitFor bridges that gap.
      auto lines = access_->WaitFor(1);
      ASSERT_EQ(lines.size(), 1u);
      ExpectLogLine(lines[0], c.status, "127.0.0.1", c.log);
    }
  }
}

// A HEAD reply announces the length that the body would have had: "404 page not found" is 18
// bytes. None of them may be sent, since the client would read them as the start of the next
// reply.
TEST_F(HttpServerTest, HeadGetsNoBody) {
  HttpConnection conn(port());
  auto r = conn.RoundTrip(testing::Request("HEAD", "/query"), /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->get("content-length"), "18");
  EXPECT_EQ(r->body, "");
  // The connection is still in step: nothing but the next reply follows.
  auto next = conn.RoundTrip(testing::Form("/query", "id=1"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"resp":"data:1"})");
}

TEST_F(HttpServerTest, InternalFailureAnswers500AndServingGoesOn) {
  HttpConnection conn(port());
  // The request carries an Origin so that the case also shows that CORS headers set before the
  // failure survive into the 500.
  auto r = conn.RoundTrip(testing::Form("/query", "id=boom", kOrigin));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get("access-control-allow-origin"), "*");
  EXPECT_FALSE(r->has("content-type"));
  auto reports = reports_->WaitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  // The report holds two timestamps in different formats, one before the "[Recovery]" tag and one
  // after it, and is wrapped in terminal colour codes. The rest after the message is matched with
  // (.|\n)* because a dot does not match a line feed in this regex grammar.
  static const std::regex kReport(
      "^\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
      "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n"
      "the node's reply holds no contract response\n(.|\n)*\x1b\\[0m\n$");
  EXPECT_TRUE(std::regex_match(reports[0], kReport)) << reports[0];
  auto lines = access_->WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  ExpectLogLine(lines[0], 500, "127.0.0.1", "POST    \"/query\"");

  // The same connection and the server go on as before.
  auto next = conn.RoundTrip(testing::Form("/query", "id=after"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"resp":"data:after"})");
}

// The failure's message reads like a broken socket, yet it must take the path of any other
// internal failure: a 500 to the client and a "panic recovered" report.
// PeerGoneIsRecordedNotAnswered covers the real broken socket, whose report has no "[Recovery]"
// tag.
TEST_F(HttpServerTest, RaisedFailureIsNeverTakenForAPeerGone) {
  HttpConnection conn(port());
  auto r = conn.RoundTrip(testing::Form("/query", "id=boom-reset"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto reports = reports_->WaitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr(" panic recovered:\nread: connection reset by peer\n"));
  auto lines = access_->WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  ExpectLogLine(lines[0], 500, "127.0.0.1", "POST    \"/query\"");
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  HttpConnection conn(port());
  for (int i = 0; i < 5; ++i) {
    auto r = conn.RoundTrip(testing::Form("/query", "id=" + std::to_string(i)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"resp\":\"data:" + std::to_string(i) + "\"}");
    // Persistence is the default in HTTP/1.1, so the server does not announce it; the HTTP/1.0
    // test below expects the header.
    EXPECT_FALSE(r->has("connection"));
  }
  // Two requests in one segment, the first with a body nobody reads (404).
  conn.Send(testing::Form("/nowhere", "id=x") + testing::Form("/query", "id=p"));
  // Replies must come back in the order of the requests. The four body bytes of the first request
  // were not used by any operation, so the server has to skip them, or it would parse "id=x" as
  // the beginning of the second request.
  auto a = conn.Read();
  auto b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->body, R"({"resp":"data:p"})");
  // Five requests from the loop and two pipelined ones make seven lines; the 404 is logged like
  // the others.
  EXPECT_EQ(access_->WaitFor(7).size(), 7u);
}

// An HTTP/1.0 connection ends after one reply unless the client asks for keep-alive, and then the
// server has to confirm it in the reply. The requests carry no Host header, which the server
// accepts in this version.
TEST_F(HttpServerTest, Http10ConnectionHandling) {
  {
    HttpConnection conn(port());
    auto r = conn.RoundTrip(
        "POST /query HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 4\r\n\r\nid=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"resp":"data:1"})");
    EXPECT_TRUE(conn.ServerClosed());
  }
  HttpConnection conn(port());
  const std::string keep =
      "POST /query HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 4\r\n\r\nid=2";
  // The second round on the same connection is the proof that it really stayed open after the
  // first reply.
  for (int i = 0; i < 2; ++i) {
    auto r = conn.RoundTrip(keep);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("connection"), "keep-alive");
    EXPECT_EQ(r->body, R"({"resp":"data:2"})");
  }
  // HTTP/1.1 with Connection: close ends after the reply.
  auto r = conn.RoundTrip(testing::Form("/query", "id=3", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("connection"), "close");
  EXPECT_TRUE(conn.ServerClosed());
}

// The client holds back the body until the server asks for it. The interim 100 is sent because the
// form is wanted; a route that does not exist never reads a body, so there the first thing to
// arrive is the final 404.
TEST_F(HttpServerTest, ExpectContinue) {
  HttpConnection conn(port());
  conn.Send(
      "POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // Nothing of the body has been sent yet. A server that waited for it without answering would
  // leave both sides stuck here.
  auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  conn.Send("id=9");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:9"})");
  // A body never asked for cannot be skipped: the connection closes after the reply.
  conn.Send(
      "POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto nf = conn.Read();
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->get("connection"), "close");
}

TEST_F(HttpServerTest, OversizedBodiesAreStreamedAndDropped) {
  // An announced body over the form limit yields no fields and is not read at all; so
  // much unread body closes the connection after the reply.
  std::string big = "id=7&pad=" + std::string(kMaxUrlEncodedBody, 'x');
  // The body is nine bytes over kMaxUrlEncodedBody, the length of "id=7&pad=". The valid id at its
  // front must not get through: the operation runs with an empty id and the status is still 200.
  // The helper sends while watching for the answer and yields nothing if the server keeps on
  // reading.
  auto answer = testing::SendWhileServerReads(port(), testing::Form("/query", big));
  ASSERT_TRUE(answer) << "the server went on reading";
  EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(*answer, ::testing::EndsWith(R"({"resp":"data:"})"));
  EXPECT_THAT(ops_->Calls(), ::testing::ElementsAre("queryRecords()"));

  HttpConnection conn(port());
  // A 40 MiB file part is read through; the field after it still counts.
  std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
      std::string(40 << 20, 'f') + "\r\n" + testing::MultipartBody({{"id", "8"}});
  // The boundary named here has to be the one in the handwritten file part and in what
  // MultipartBody produces, since both together form a single multipart body. The file part is far
  // larger than the fields, so this also shows that its size does not count against them.
  auto r = conn.RoundTrip(
      testing::Request("POST", "/query", "multipart/form-data; boundary=b0undary", body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:8"})");
  // A short unread rest is drained and the connection stays usable ...
  r = conn.RoundTrip(testing::Form("/nowhere", std::string(200 << 10, 'z')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->has("connection"));
  // This second request on the same connection proves that the 200 KiB left over were drained
  // completely; a leftover byte would break its request line.
  r = conn.RoundTrip(testing::Form("/query", "id=after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:after"})");
  // ... a long one is not read: the reply says so and the connection ends.
  answer = testing::SendWhileServerReads(port(), testing::Form("/nowhere", std::string(3 << 20, 'z')));
  ASSERT_TRUE(answer) << "the server went on reading";
  EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));
}

// The head announces 100 bytes more than are sent. The id and account pairs arrive whole, but a
// body that ends early is discarded altogether, so the operation sees four empty fields instead of
// a plausible subset.
TEST_F(HttpServerTest, BodyCutShortYieldsNoFields) {
  const std::string head =
      "POST /create HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // Longer than one read of the form reader, so that the pairs before the cut arrive.
  const std::string start = "id=7&account=w1&desc=" + std::string(40 << 10, 'd');
  ops_->Clear();
  HttpConnection conn(port());
  conn.Send(head + "Content-Length: " + std::to_string(start.size() + 100) + "\r\n\r\n" + start);
  // Closes the sending direction alone. The server sees the end of the body, while the reply can
  // still be read on this connection.
  conn.CloseSend();
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(ops_->Calls(), ::testing::ElementsAre("addRecords(|||)"));
}

TEST_F(HttpServerTest, BrokenChunkFramingIsRefusedBeforeTheOperation) {
  // Chunk-size lines and trailers are the body's framing: when they are broken or never
  // end, the body cannot be trusted, the operation does not run, and the connection ends.
  const std::string head =
      "POST /create HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string fields = "id=7&account=w1";
  char size[16];
  // Chunk sizes are written in hexadecimal. The 15 bytes of "id=7&account=w1" give "f", well
  // within the 16-byte buffer.
  std::snprintf(size, sizeof size, "%zx", fields.size());
  // The first chunk is well formed and holds usable fields, so the cases below show that fields
  // which already arrived are not acted upon when the framing breaks later.
  const std::string first = head + size + "\r\n" + fields + "\r\n";
  const std::string junk(300 << 10, 'x');
  struct Broken {
    std::string name, request;
  } cases[] = {
      {"overflowing chunk size", first + "ffffffffffffffffff\r\nmore\r\n0\r\n\r\n"},
      {"malformed chunk size", first + "zz\r\nmore\r\n0\r\n\r\n"},
      {"300 KB chunk extension", first + "4;ext=" + junk + "\r\nmore\r\n0\r\n\r\n"},
      {"300 KB of trailers", first + "0\r\nX-Trailer: " + junk + "\r\n\r\n"},
      {"endless chunk extension", first + "4;ext=" + std::string(8 << 20, 'x')},
      {"endless trailer", first + "0\r\nX-Trailer: " + std::string(8 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->Clear();
    auto answer = testing::SendWhileServerReads(port(), c.request);
    ASSERT_TRUE(answer) << "the server went on reading";
    EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));
    // This differs from a body that is merely cut short, where the operation still runs with empty
    // fields; here it must not run at all.
    EXPECT_THAT(ops_->Calls(), ::testing::IsEmpty());
  }
  HttpConnection conn(port());
  EXPECT_EQ(conn.RoundTrip(testing::Form("/query", "id=1"))->status, 200);
}

TEST_F(HttpServerTest, ClosingEndsTheConnectionWhenThePeerKeepsItOpen) {
  // After a closing reply the server lingers only a moment for what the peer still
  // sends; a peer that neither sends nor closes must not hold the connection for good.
  const std::string requests[] = {
      "NOT A REQUEST\r\n\r\n",
      testing::Form("/query", "id=1", "Connection: close\r\n"),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    // A plain socket is used because the test must keep its own end open after the server has
    // closed, and must see the result of single sends.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Read the reply up to the server's end of stream, keeping our end open.
    char buf[4096];
    // Discards the reply until recv reports the end of the stream. That only shows that the server
    // stopped sending; whether it let go of the socket is checked below.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    // Leaves the server time to finish lingering. Sending earlier could feed a server that is
    // still reading, and those sends would succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // A closed server socket answers data with a reset, which the next send reports.
    bool reset = false;
    // The first send after the close usually succeeds, because the reset comes back only in answer
    // to it. Hence up to 20 attempts 10 ms apart. MSG_NOSIGNAL turns the broken pipe into a return
    // value instead of a signal that would end the test process.
    for (int i = 0; i < 20 && !reset; ++i) {
      reset = ::send(fd, "x", 1, MSG_NOSIGNAL) < 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reset) << "the server still holds the connection";
    ::close(fd);
  }
}

// These requests fail while the head is being parsed, before the router with its access log is
// reached, so the client gets a status but no log line is written. A bad escape in the path is
// refused with 400, although the same escape in a form value merely drops its pair.
TEST_F(HttpServerTest, TransportRejectsBrokenRequestsBeforeTheLayers) {
  struct Bad {
    std::string request;
    int status;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"POST /query HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"POST /%zz HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 400},
      {"GET /query HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100 << 10, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port());
    auto r = conn.RoundTrip(c.request);
    // The message is cut to 40 characters because one of the requests carries a 100 KiB header.
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.ServerClosed());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_THAT(access_->Entries(), ::testing::IsEmpty());
  // Still serving.
  HttpConnection conn(port());
  EXPECT_EQ(conn.RoundTrip(testing::Form("/query", "id=1"))->status, 200);
}

// The transport's own 400, as a conflicting Content-Length gets it: the whole answer
// before the server closes.
const char kTransport400[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 15\r\n\r\n400 Bad Request";

TEST_F(HttpServerTest, HeadsWhoseFramingOrHostCannotBeTrustedAreRefused) {
  // Each head is followed by a request of its own. A server that reads the body's length
  // differently from a proxy in front of it would serve those bytes as a second request:
  // the only answer is the transport's 400, and the connection ends with it.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Gives the true size of the smuggled bytes, so in the cases that combine it with another
  // header, one of the two readings is consistent and only the conflict itself can be the reason
  // for the refusal.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  // The host argument is a whole header line or several, not a value, so a case can pass an empty
  // string for no Host at all or two lines for a duplicate. The empty line that ends the head is
  // added here.
  auto head = [](std::string version, std::string headers, std::string host = "Host: x\r\n") {
    return "POST /query HTTP/" + version + "\r\n" + host +
           "Content-Type: application/x-www-form-urlencoded\r\n" + headers + "\r\n";
  };
  struct Refused {
    std::string name, head;
  } cases[] = {
      {"conflicting content lengths", head("1.1", length + "Content-Length: 1\r\n")},
      {"chunked, identity", head("1.1", "Transfer-Encoding: chunked, identity\r\n")},
      {"xchunked", head("1.1", "Transfer-Encoding: xchunked\r\n")},
      {"gzip alone", head("1.1", "Transfer-Encoding: gzip\r\n")},
      {"chunked twice in one line", head("1.1", "Transfer-Encoding: chunked, chunked\r\n")},
      {"chunked twice in two lines", head("1.1", "Transfer-Encoding: chunked, gzip\r\n"
                                                 "Transfer-Encoding: chunked\r\n")},
      {"chunked with a parameter", head("1.1", "Transfer-Encoding: chunked;ext=1\r\n")},
      {"no coding", head("1.1", "Transfer-Encoding: \r\n")},
      {"folded after xchunked", head("1.1", "Transfer-Encoding: xchunked\r\n chunked\r\n")},
      {"folded before chunked", head("1.1", "Transfer-Encoding:\r\n chunked\r\n")},
      {"folded after chunked", head("1.1", "Transfer-Encoding: chunked\r\n\tx\r\n")},
      {"folded other field", head("1.1", "X-Note: a\r\n b\r\n")},
      {"gzip with a length", head("1.1", "Transfer-Encoding: gzip\r\n" + length)},
      {"length before chunked", head("1.1", length + "Transfer-Encoding: chunked\r\n")},
      {"chunked before a length", head("1.1", "Transfer-Encoding: chunked\r\n" + length)},
      {"HTTP/1.0 with gzip", head("1.0", "Transfer-Encoding: gzip\r\n")},
      {"HTTP/1.1 without host", head("1.1", "Content-Length: 0\r\n", "")},
      {"HTTP/1.1 with two hosts", head("1.1", "Content-Length: 0\r\n", "Host: x\r\nHost: x\r\n")},
      {"HTTP/1.0 with two hosts", head("1.0", "Content-Length: 0\r\n", "Host: x\r\nHost: y\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->Clear();
    access_->Clear();
    auto answer = testing::SendWhileServerReads(port(), c.head + smuggled);
    ASSERT_TRUE(answer) << "the connection stayed open";
    // Compares every byte received until the close, so a second reply or any trailing output fails
    // the case just as a different status would.
    EXPECT_EQ(*answer, kTransport400);
    EXPECT_THAT(ops_->Calls(), ::testing::IsEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_THAT(access_->Entries(), ::testing::IsEmpty());
  }
  {
    // A fold whose line feed ends one read and whose blank starts the next.
    const std::string folded = head("1.1", "Transfer-Encoding:\r\n chunked\r\n") + smuggled;
    // Cuts right after the line feed, so the first piece ends with what looks like a finished,
    // empty Transfer-Encoding line. Only the blank that opens the second piece shows that the line
    // is continued.
    const size_t cut = folded.find("\n chunked") + 1;
    HttpConnection conn(port());
    conn.Send(folded.substr(0, cut));
    // Without the pause the two pieces could reach the server in one read, and the split fold
    // would not be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.Send(folded.substr(cut));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(conn.ServerClosed());
  }
  HttpConnection conn(port());
  EXPECT_EQ(conn.RoundTrip(testing::Form("/query", "id=1"))->status, 200);
}

// The keep-alive request is what Http10ConnectionHandling sees granted for a body with a
// Content-Length. With a chunked body it is overruled, and the reply has to say so.
TEST_F(HttpServerTest, Http10ChunkedBodyEndsTheConnection) {
  // An HTTP/1.0 peer cannot be trusted to frame a transfer coding: the request is served,
  // then the connection closes whatever the peer asked for.
  HttpConnection conn(port());
  auto r = conn.RoundTrip(
      "POST /query HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nid=5\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"resp":"data:5"})");
  EXPECT_EQ(r->get("connection"), "close");
  EXPECT_TRUE(conn.ServerClosed());
}

// A form post for id=77 whose head is `head_bytes` long, made mostly of empty "a:" fields
// that start `offset` bytes later than they would with an empty query.
std::string HeadOfEmptyFields(size_t offset, size_t head_bytes) {
  // Each extra byte in the query moves all the lines behind it by one, which changes where their
  // ends fall when the server reads the head in blocks.
  std::string out = "POST /query?c=" + std::string(offset, 't') +
                    " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const std::string end = "Content-Length: 5\r\n\r\n";
  // What remains for the filler after the fixed parts. The subtraction is unsigned, so head_bytes
  // must exceed those parts by at least the four bytes of one field.
  const size_t fields = head_bytes - out.size() - end.size();
  out.reserve(head_bytes + 5);
  // Counting from 1 writes one field fewer than fits, because the last one is added below with the
  // remainder. For 11 bytes, the loop writes one field of 4 and the last is "aaaa:" with its line
  // end, 7 bytes.
  for (size_t i = 1; i < fields / 4; ++i) out += "a:\r\n";
  // The last field takes up what is left over.
  out += std::string(1 + fields % 4, 'a') + ":\r\n";
  return out + end + "id=77";
}

TEST_F(HttpServerTest, TheHeadLimitCountsEveryByteOfTheHead) {
  // However the lines of a head fall against the reads, it is bounded as a whole: 64 KiB.
  for (size_t offset = 0; offset < 8; ++offset) {
    // The sizes are the limit itself, one byte more, and one far beyond it that cannot arrive in a
    // single read.
    for (size_t size : {size_t{64 << 10}, (size_t{64} << 10) + 1, size_t{1} << 20}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", " + std::to_string(size) + " bytes");
      ops_->Clear();
      const std::string request = HeadOfEmptyFields(offset, size);
      // Checks the helper: the first empty line has to end exactly at the wanted size, or the
      // limit would be tested with the wrong length.
      ASSERT_EQ(request.find("\r\n\r\n") + 4, size);
      // The limit is inclusive and covers the head alone; the five body bytes that follow a head
      // of exactly 64 KiB do not count.
      if (size <= (64 << 10)) {
        HttpConnection conn(port());
        auto r = conn.RoundTrip(request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"resp":"data:77"})");
        EXPECT_THAT(ops_->Calls(), ::testing::ElementsAre("queryRecords(77)"));
      } else {
        auto answer = testing::SendWhileServerReads(port(), request);
        ASSERT_TRUE(answer) << "the connection stayed open";
        EXPECT_THAT(*answer,
                    ::testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
        EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_THAT(ops_->Calls(), ::testing::IsEmpty());
      }
    }
  }
}

TEST_F(HttpServerTest, AHeadThatArrivesInPiecesIsServedAsIfWhole) {
  // A head that is not whole in the first read is checked piece by piece and parsed once it
  // is whole: its fields, its body and a request behind it must come through as sent.
  const std::string first = testing::Form("/query", "id=cut", "Origin: http://a.example\r\n");
  const std::string second = testing::Form("/query", "id=next");
  const std::string both = first + second;
  // Index of the line end that closes the last header. From here, +2 is the start of the empty
  // line, +3 lies between its two characters and +4 is the first byte of the body.
  const size_t head_end = first.find("\r\n\r\n");
  struct Cut {
    std::string name;
    // Offsets into both requests joined together, not into a single piece. They must ascend,
    // because the loop takes at - from as an unsigned length.
    std::vector<size_t> at;  // where the pieces start, after the first
  } cuts[] = {
      {"in the request line", {5}},
      {"after the request line", {first.find("\r\n") + 2}},
      {"in a field name and in its value", {first.find("Origin") + 3, first.find("a.example")}},
      {"between the last line's end and the empty line", {head_end + 2}},
      {"in the empty line", {head_end + 3}},
      {"in the body, and in the next head", {head_end + 5, first.size() + 7}},
      {"every piece of the head", {3, 9, 20, 31, 47, 60, 78, 90, head_end + 1, head_end + 4}},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    ops_->Clear();
    HttpConnection conn(port());
    size_t from = 0;
    for (size_t at : c.at) {
      conn.Send(std::string_view(both).substr(from, at - from));
      // The server reads each piece on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      from = at;
    }
    // Sends whatever lies behind the last cut, which in most cases includes the whole second
    // request, so the bytes after the first body must be kept for the next parse.
    conn.Send(std::string_view(both).substr(from));
    auto a = conn.Read();
    auto b = conn.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, R"({"resp":"data:cut"})");
    EXPECT_TRUE(a->has("access-control-allow-origin")) << "the Origin field came through";
    EXPECT_EQ(b->body, R"({"resp":"data:next"})");
    EXPECT_THAT(ops_->Calls(), ::testing::ElementsAre("queryRecords(cut)", "queryRecords(next)"));
  }
  {
    // A broken line in a later piece is refused as it would be in one piece.
    HttpConnection conn(port());
    // This piece is valid and ends on a line boundary, so the server has no reason to refuse it;
    // the broken line arrives after these lines were already checked.
    conn.Send("POST /query HTTP/1.1\r\nHost: t\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn.Send("Bad Header\r\nContent-Length: 0\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(conn.ServerClosed());
  }
}

TEST_F(HttpServerTest, PeerGoneIsRecordedNotAnswered) {
  // Both flags are cleared before the request is sent, since an earlier test may have left them
  // true.
  ops_->release = false;
  ops_->waiting = false;
  uint16_t client_port;
  {
    HttpConnection conn(port());
    // Taken while the socket is open, because the expected error text names the client's port.
    client_port = conn.local_port();
    conn.Send(testing::Form("/query", "id=wait"));
    while (!ops_->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The operation is still held at this point, so the peer disappears after its request was
    // accepted and before any of the reply is written.
    conn.Reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Released only after the pause, so that the reset has reached the server. The operation then
  // returns 8 MiB, more than can vanish into the socket buffers unnoticed, and the write fails.
  ops_->release = true;
  auto lines = access_->WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  std::string peer = "127.0.0.1:" + std::to_string(client_port);
  std::string write_error =
      "write tcp 127.0.0.1:" + std::to_string(port()) + "->" + peer + ": write: ";
  // The entry consists of two lines: the usual log line and the write error below it. The first is
  // passed on with its line feed, which the pattern in ExpectLogLine requires. Its status is 200,
  // because the reply had been decided before the write failed.
  size_t nl = lines[0].find('\n');
  ExpectLogLine(lines[0].substr(0, nl + 1), 200, "127.0.0.1", "POST    \"/query\"");
  // Which of the two errors appears depends on whether the write meets the reset itself or a
  // socket that already reported it, so both are accepted.
  static const std::regex kError(
      "Error #01: write tcp [^ ]+: write: (broken pipe|connection reset by peer)\n");
  EXPECT_TRUE(std::regex_match(lines[0].substr(nl + 1), kError)) << lines[0];
  EXPECT_THAT(lines[0], HasSubstr(write_error));
  auto reports = reports_->WaitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::StartsWith("\n\n\x1b[31m"));
  EXPECT_THAT(reports[0], HasSubstr(" " + write_error));
  // The report for a lost peer quotes the request's head in place of a failure message, and ends
  // with it.
  EXPECT_THAT(reports[0], HasSubstr("\nPOST /query HTTP/1.1\r\nHost: test\r\n"));
  EXPECT_THAT(reports[0], ::testing::EndsWith("\r\n\r\n\x1b[0m\n"));
  EXPECT_THAT(reports[0], ::testing::Not(HasSubstr("[Recovery]")));

  HttpConnection conn(port());
  EXPECT_EQ(conn.RoundTrip(testing::Form("/query", "id=1"))->status, 200);
}

// The report quotes the request's head, so credentials would end up in the log with it. The same
// lost-peer sequence as above is used to obtain such a report; the header's name must remain and
// its value be replaced by a star.
TEST_F(HttpServerTest, RecoveryReportMasksAuthorization) {
  ops_->release = false;
  ops_->waiting = false;
  {
    HttpConnection conn(port());
    conn.Send(testing::Form("/query", "id=wait", "Authorization: Bearer secret-token\r\n"));
    while (!ops_->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    conn.Reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ops_->release = true;
  auto reports = reports_->WaitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("\r\nAuthorization: *\r\n"));
  EXPECT_THAT(reports[0], ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(HttpServerTest, Ipv6ClientAddress) {
  // The connection is built inside the try block but used after it, hence the optional. A host
  // without IPv6 loopback makes the constructor throw, and the test is skipped instead of failing.
  std::optional<HttpConnection> conn;
  try {
    conn.emplace(port(), "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto r = conn->RoundTrip(testing::Form("/query", "id=6"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto lines = access_->WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  ExpectLogLine(lines[0], 200, "::1", "POST    \"/query\"");
}

TEST_F(HttpServerTest, ConcurrentConnectionsKeepLinesWhole) {
  constexpr int kClients = 16, kEach = 20;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is shared by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      HttpConnection conn(port());
      for (int k = 0; k < kEach; ++k) {
        auto r = conn.RoundTrip(testing::Form("/query", "id=c" + std::to_string(i)));
        // The reply names the client's own number, so an answer delivered to the wrong connection
        // is not counted. Failures only show as a missing count, and the main thread makes the
        // assertion.
        if (r && r->body == "{\"resp\":\"data:c" + std::to_string(i) + "\"}") ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  auto lines = access_->WaitFor(kClients * kEach);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kClients * kEach));
  // All 320 entries must match the pattern from end to end, so two lines written into each other
  // would fail even though their number is right.
  for (const auto& line : lines) ExpectLogLine(line, 200, "127.0.0.1", "POST    \"/query\"");
}


// A request whose form and reply are large has its passes (decoding the form, rendering the
// reply, freeing both) run off the loop. While they are held, the server's one loop answers
// another connection; once they run, the large request gets the reply it gets with every pass
// in place, and its operation saw the whole decoded value.
TEST(OffLoopPassesTest, TheLoopServesOthersWhileALargeRequestsPassesWait) {
  // A local instance, declared before the server that refers to it. This test needs a server of
  // its own because the one shared by the fixture does not have its loops limited.
  FakeOps ops;
  auto quiet = [](std::string_view) {};
  Limits limits;
  // With a single loop, a pass that blocked it would also stop the small request below, which is
  // what makes the test conclusive.
  limits.loops = 1;
  auto server = HttpServer::Listen(0, BuildRouter(ops, RouterSinks{quiet, quiet, false}), limits);
  ASSERT_TRUE(server) << server.error().text();
  std::thread serving([s = *server] { (void)s->Serve(); });
  const uint16_t port = (*server)->port();

  // Escapes at both ends of the value, so that a decode that stops short or runs on shows.
  const std::string raw_id = "a%2Bb" + std::string(kOffLoopBytes * 2, 'x') + "%E5%95%86";
  const std::string id = "a+b" + std::string(kOffLoopBytes * 2, 'x') + "\xe5\x95\x86";
  const std::string large = testing::Form("/query", "id=" + raw_id);
  // The reference reply is fetched before the held runner exists, so the later comparison is
  // between the same request served with and without it.
  auto in_place = HttpConnection(port).RoundTrip(large);
  ASSERT_TRUE(in_place);
  ASSERT_EQ(in_place->status, 200);
  // Makes sure that the reply really is over the threshold; with a smaller one the test would pass
  // without exercising the rendering pass.
  ASSERT_GT(in_place->body.size(), kOffLoopBytes);
  EXPECT_EQ(in_place->body.substr(0, 20), R"({"resp":"data:a+bxxx)");

  {
    // Created held, so tasks queue up without running until Release. Its scope ends before the
    // server is shut down.
    testing::TestOffLoopRunner runner(/*held=*/true);
    HttpConnection big(port);
    big.Send(large);
    ASSERT_TRUE(runner.WaitForTasks(1)) << "the form was not decoded off the loop";
    // The task is queued but not started, so the large request is certain to be waiting while the
    // small one is answered.
    EXPECT_EQ(runner.ran(), 0u);
    // The large request waits for its pass; the loop is free for this one.
    auto small = HttpConnection(port).RoundTrip(testing::Form("/query", "id=7"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, R"({"resp":"data:7"})");
    runner.Release();
    auto answered = big.Read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, in_place->status);
    EXPECT_EQ(answered->get("content-type"), in_place->get("content-type"));
    EXPECT_EQ(answered->get("content-length"), in_place->get("content-length"));
    // Compared as a plain condition, so that a mismatch does not print two very large bodies.
    EXPECT_TRUE(answered->body == in_place->body) << "the replies differ";
  }
  const auto calls = ops.Calls();
  // The order is fixed: the reference request, then the small one, then the held one, whose
  // operation cannot start before its form has been decoded. That is why the last check compares
  // entries 2 and 0.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0] == "queryRecords(" + id + ")") << "the value was decoded wrong in place";
  EXPECT_TRUE(calls[2] == calls[0]) << "the value was decoded wrong off the loop";
  (*server)->Shutdown();
  // Shutdown makes Serve return, so the join ends. The connections are then given up to 10 seconds
  // to finish, since they use the router over ops, which is destroyed with this function.
  serving.join();
  (*server)->WaitForConnections(std::chrono::seconds(10));
}

}  // namespace
}  // namespace service
