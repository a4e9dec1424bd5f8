// The program's observable behaviour, pinned byte for byte: the trovexacon binary runs as a
// subprocess against an in-process fake node, a table of raw requests goes to it (every
// route, failure texts of the chain work, each limit, refusal and time-out, the admin
// listener and the graceful stop), and what comes back is compared with the recorded
// transcript in testdata/transcript.txt: the raw reply bytes with the Date header masked,
// the access-log and standard-error lines with times, latencies, ports and stack frames
// masked, and the node methods each case called, in order. A change of header order or
// spelling, of a text or of when a connection closes shows as a difference.
//
// TROVEXACON_RECORD_TRANSCRIPT=1 writes the transcript instead of comparing (to record it
// from a binary whose behaviour is the reference). Binds port 8000, so ctest runs it under
// the "port8000" lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chainclient/testing/fake_node.h"
#include "crypto/crypto_client.h"
#include "crypto/hdwallet/mnemonic.h"
#include "service/testing_program.h"

namespace {

using chainclient::fake::FakeNode;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// ---- The program ---------------------------------------------------------------------

using service::testing::Program;

// ---- Connections ---------------------------------------------------------------------

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One connection whose replies are read on a thread of their own from the start, so that
// nothing the server sends is lost to a reset that arrives while the test still writes.
class Conversation {
 public:
  explicit Conversation(uint16_t port) : fd_(Connect(port)) {
    if (fd_ >= 0) reader_ = std::thread([this] { ReadToEnd(); });
  }
  ~Conversation() { Finish(1s); }
  bool connected() const { return fd_ >= 0; }

  // Writes everything (a write that fails because the server closed is not an error: the
  // transcript shows what the server sent).
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // Waits until `text` has arrived (or the server closed).
  void WaitFor(std::string_view text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return closed_ || got_.find(text) != std::string::npos; });
  }
  // Waits for the server to close (within `limit`), then returns everything received and
  // how it ended.
  std::string Finish(std::chrono::milliseconds limit = 15s) {
    if (fd_ < 0) return "<not connected>\n";
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, limit, [&] { return closed_; });
      if (!closed_) got_ += "<still open>";
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
    fd_ = -1;
    std::string all = got_;
    return all + "<closed>\n";
  }

 private:
  void ReadToEnd() {
    char buf[16384];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        // An orderly end and a reset are one outcome here: which one a client sees after a
        // close with unread input depends on timing.
        closed_ = true;
        changed_.notify_all();
        return;
      }
      got_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  int fd_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string got_;
  bool closed_ = false;
};

// ---- Masking and rendering -----------------------------------------------------------

std::string Replace(const std::string& text, const std::regex& re, const std::string& with) {
  return std::regex_replace(text, re, with);
}

// What changes from run to run, replaced by fixed marks.
std::string Mask(std::string text) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  static const std::regex txid("TxID:[0-9a-f]+");
  static const std::regex access_time("\\[TROVEXACON\\] [0-9/]+ - [0-9:]+ \\|");
  static const std::regex latency("\\| ( *[0-9.]+(ns|\xC2\xB5s|ms|s|m[0-9.]+s|h[0-9.m]+s)) \\|");
  static const std::regex report_time("[0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2}");
  static const std::regex log_time("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  static const std::regex port("127\\.0\\.0\\.1:(?!8000\\b)[0-9]+");
  static const std::regex frames("(([^\n]*\\[0x[0-9a-f]+\\]\n)+)");
  text = Replace(text, date, "\r\nDate: <date>\r\n");
  text = Replace(text, txid, "TxID:<txid>");
  text = Replace(text, access_time, "[TROVEXACON] <time> |");
  text = Replace(text, latency, "| <latency> |");
  text = Replace(text, report_time, "<time>");
  text = Replace(text, log_time, "<time>");
  text = Replace(text, port, "127.0.0.1:<port>");
  text = Replace(text, frames, "<stack frames>\n");
  return text;
}

// Bytes as text lines: printable ASCII as is, CR as \r, other bytes as \xNN; a line ends
// after each LF (shown as \n). Long runs of one byte are shortened.
std::string Render(std::string_view bytes) {
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    if (run >= 64) {
      out += "<" + std::to_string(run) + " x ";
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      out += ">";
      i += run - 1;
      continue;
    }
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

// ---- The requests --------------------------------------------------------------------

// A fixed mnemonic of the xchain suite: 16 bytes of entropy ending in the tag byte `tag`.
std::string FixedMnemonic(char fill, uint8_t tag) {
  std::string entropy(16, fill);
  entropy.back() = static_cast<char>(tag);
  return std::string(crypto::hdwallet::GenerateMnemonic(crypto::Suite::kXchain, entropy,
                                                        crypto::kLanguageSimplifiedChinese)
                         .value()
                         .view());
}

const std::string& Writer() {
  static const std::string m = FixedMnemonic('\x21', 0x10);
  return m;
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Post(const std::string& path, const std::string& body,
                 const std::string& extra = "", const std::string& version = "HTTP/1.1") {
  return "POST " + path + " " + version + "\r\nHost: 127.0.0.1:8000\r\n" + extra +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Close(const std::string& path = "/nope") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n";
}

const std::string kContract = "XC1234567890123456@xuper";

std::string WriteFields(const std::string& id, const std::string& mnemonic = Writer(),
                        const std::string& contract = kContract) {
  return "id=" + id + "&desc=apples&account=" + PercentEncode(mnemonic) +
         "&contractAccount=" + PercentEncode(contract);
}

std::string Multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, value] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  return body + "--XyZ--\r\n";
}

std::string PostMultipart(const std::string& path, const std::string& body,
                          const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + extra +
         "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one case does on its connection(s); returns what the connections received.
using Script = std::function<std::string(uint16_t port)>;

// A conversation that sends `bytes` at once and reads until the server closes.
Script Sends(std::string bytes) {
  return [bytes = std::move(bytes)](uint16_t port) {
    Conversation c(port);
    c.Send(bytes);
    return c.Finish();
  };
}

// How the fake node answers during one case.
using NodeSetup = std::function<void(FakeNode&)>;

void DefaultNode(FakeNode& node) {
  node.OnPreExecWithSelectUTXO(
      [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        *resp = FakeNode::FundedPreExecReply(req);
        // The record named by the call's id, so that a reply shows which id reached the node.
        const auto& args = req.request().requests(0).args();
        auto id = args.find("id");
        resp->mutable_response()->mutable_responses(0)->set_body(
            "{\"id\":\"" + (id == args.end() ? std::string("(none)") : id->second) + "\"}");
        return grpc::Status::OK;
      });
  node.OnPostTx([](const pb::TxStatus&, pb::CommonReply* reply) {
    reply->mutable_header()->set_error(pb::SUCCESS);
    return grpc::Status::OK;
  });
}

struct Case {
  std::string name;
  Script script;
  NodeSetup node = nullptr;  // applied over DefaultNode
  // The case's connections are served at once, so their access-log lines may come in any
  // order: a reply reaches the client before its line is written. They are compared sorted.
  bool log_lines_unordered = false;
};

std::vector<Case> MainCases() {
  const std::string origin = "Origin: http://front.example\r\n";
  std::vector<Case> cases;
  auto add = [&](std::string name, Script s, NodeSetup n = nullptr) {
    cases.push_back({std::move(name), std::move(s), std::move(n)});
  };

  // The connection cap (4 here): four new connections wait for their first request and the
  // fifth is refused with 503. They come first, while nothing else is open.
  add("connection cap: the connection past the cap is refused", [](uint16_t port) {
    std::vector<std::unique_ptr<Conversation>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Conversation>(port));
    // Each held connection is admitted before the next is made: one request on it shows it.
    for (auto& h : held) h->Send("OPTIONS /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n");
    for (auto& h : held) h->WaitFor("204 No Content");
    Conversation refused(port);
    std::string out = "refused: " + refused.Finish();
    for (auto& h : held) h->Send(Close());
    for (auto& h : held) out += "held: " + h->Finish();
    return out;
  });
  cases.back().log_lines_unordered = true;

  // Routes.
  add("query", Sends(Post("/query", "id=g1", "Connection: close\r\n")));
  add("query, kept alive, then a second request",
      Sends(Post("/query", "id=g1") + Post("/query?x=1", "id=g2", "Connection: close\r\n")));
  add("query over HTTP/1.0 with keep-alive",
      Sends(Post("/query", "id=g1", "Connection: keep-alive\r\n", "HTTP/1.0") +
            Post("/query", "id=g1", "", "HTTP/1.0")));
  add("query over HTTP/1.0 without keep-alive", Sends(Post("/query", "id=g1", "", "HTTP/1.0")));
  add("query without an id", Sends(Post("/query", "", "Connection: close\r\n")));
  add("query with the id in the URL only",
      Sends(Post("/query?id=g1", "", "Connection: close\r\n")));
  add("query from a browser origin", Sends(Post("/query", "id=g1", origin + "Connection: close\r\n")));
  add("preflight", Sends("OPTIONS /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + origin +
                         "Access-Control-Request-Method: POST\r\n"
                         "Access-Control-Request-Headers: x-requested-with\r\n"
                         "Connection: close\r\n\r\n"));
  add("preflight without an origin",
      Sends("OPTIONS /create HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n"));
  add("create", Sends(Post("/create", WriteFields("g1"), "Connection: close\r\n")));
  add("update as multipart",
      Sends(PostMultipart("/update",
                          Multipart({{"id", "g1"},
                                     {"desc", "pears"},
                                     {"account", Writer()},
                                     {"contractAccount", kContract}}),
                          "Connection: close\r\n")));
  add("add an administrator",
      Sends(Post("/addAdmin",
                 "address=TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY&account=" + PercentEncode(Writer()) +
                     "&contractAccount=" + kContract,
                 "Connection: close\r\n")));
  add("GET of a route", Sends(Close("/query")));
  add("unknown path", Sends(Close("/")));
  add("HEAD of a route",
      Sends("HEAD /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n"));
  add("PUT of a route with a body",
      Sends("PUT /create HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n"
            "Content-Length: 5\r\n\r\nid=g1"));
  add("path with percent escapes and a query",
      Sends(Close("/qu%65ry?a=%20b&c")));
  add("absolute-form target",
      Sends(Post("http://127.0.0.1:8000/query", "id=g1", "Connection: close\r\n")));
  add("100-continue",
      [](uint16_t port) {
        Conversation c(port);
        const std::string body = "id=g1";
        c.Send("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nExpect: 100-continue\r\n"
               "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 5\r\n\r\n");
        c.WaitFor("100 Continue");
        c.Send(body);
        return c.Finish();
      });
  add("100-continue on a route that reads no body",
      Sends("GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nExpect: 100-continue\r\n"
            "Content-Length: 5\r\n\r\n"));

  // Failures of the chain work, as reply texts.
  add("create with a mnemonic that is not one",
      Sends(Post("/create", WriteFields("g1", "not a mnemonic"), "Connection: close\r\n")));
  add("create with a mnemonic of another crypto type",
      Sends(Post("/create", WriteFields("g1", FixedMnemonic('\x33', 0x20)),
                 "Connection: close\r\n")));
  add("create with a malformed contract account",
      Sends(Post("/create", WriteFields("g1", Writer(), "XC12"), "Connection: close\r\n")));
  add("create refused by the contract at pre-execution",
      Sends(Post("/create", WriteFields("g1"), "Connection: close\r\n")), [](FakeNode& node) {
        node.OnPreExecWithSelectUTXO([](const pb::PreExecWithSelectUTXORequest& req,
                                        pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::FundedPreExecReply(req);
          resp->mutable_response()->mutable_responses(0)->set_status(500);
          resp->mutable_response()->mutable_responses(0)->set_message("record exists");
          return grpc::Status::OK;
        });
      });
  add("create whose post the node refuses",
      Sends(Post("/create", WriteFields("g1"), "Connection: close\r\n")), [](FakeNode& node) {
        DefaultNode(node);
        node.OnPostTx([](const pb::TxStatus&, pb::CommonReply*) {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is restarting");
        });
      });
  add("create whose post answers an error code",
      Sends(Post("/create", WriteFields("g1"), "Connection: close\r\n")), [](FakeNode& node) {
        DefaultNode(node);
        node.OnPostTx([](const pb::TxStatus&, pb::CommonReply* reply) {
          reply->mutable_header()->set_error(pb::NOT_ENOUGH_UTXO_ERROR);
          return grpc::Status::OK;
        });
      });
  add("query the node fails",
      Sends(Post("/query", "id=g1", "Connection: close\r\n")), [](FakeNode& node) {
        node.OnPreExecWithSelectUTXO(
            [](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
              return grpc::Status(grpc::StatusCode::INTERNAL, "ledger closed");
            });
      });
  add("query the contract refuses",
      Sends(Post("/query", "id=nope", "Connection: close\r\n")), [](FakeNode& node) {
        node.OnPreExecWithSelectUTXO([](const pb::PreExecWithSelectUTXORequest& req,
                                        pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->mutable_responses(0)->set_status(404);
          resp->mutable_response()->mutable_responses(0)->set_message("no such record");
          return grpc::Status::OK;
        });
      });
  add("query whose reply holds no contract response: 500 and a report",
      Sends(Post("/query", "id=g1", "Connection: close\r\n")), [](FakeNode& node) {
        node.OnPreExecWithSelectUTXO([](const pb::PreExecWithSelectUTXORequest& req,
                                        pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->clear_responses();
          return grpc::Status::OK;
        });
      });

  // Malformed requests.
  add("malformed request line", Sends("GARBAGE\r\n\r\n"));
  add("unsupported version", Sends("GET /query HTTP/2.0\r\nHost: 127.0.0.1:8000\r\n\r\n"));
  add("head over 64 KiB",
      Sends("GET /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nX-Big: " + std::string(70000, 'a') +
            "\r\n\r\n"));
  add("broken chunk size",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\nzz\r\nid=g1\r\n0\r\n\r\n"));
  add("chunked body",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
            "3\r\nid=\r\n2\r\ng1\r\n0\r\n\r\n"));
  add("endless chunk extension",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\n5;" +
            std::string(300000, 'e')));

  // Heads whose framing or host could be read two ways, and heads bounded as a whole.
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  add("Content-Length beside Transfer-Encoding",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + form +
            "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nid=g1\r\n0\r\n\r\n"));
  add("two different Content-Lengths",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + form +
            "Content-Length: 5\r\nContent-Length: 6\r\n\r\nid=g1x"));
  for (const char* codings : {"chunked, identity", "gzip", "xchunked", "chunked;ext=1"}) {
    add(std::string("Transfer-Encoding: ") + codings,
        Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + form +
              "Transfer-Encoding: " + codings + "\r\n\r\n5\r\nid=g1\r\n0\r\n\r\n"));
  }
  add("Transfer-Encoding: chunked twice",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + form +
            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nid=g1\r\n0\r\n\r\n"));
  add("obsolete line folding",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + form +
            "X-Note: one\r\n two\r\nContent-Length: 5\r\n\r\nid=g1"));
  add("HTTP/1.1 without Host", Sends("GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n"));
  add("HTTP/1.0 without Host", Sends("GET /nope HTTP/1.0\r\n\r\n"));
  add("two Host fields",
      Sends("GET /nope HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n"));
  add("HTTP/1.0 chunked body with keep-alive",
      Sends("POST /query HTTP/1.0\r\nHost: 127.0.0.1:8000\r\nConnection: keep-alive\r\n" +
            form + "Transfer-Encoding: chunked\r\n\r\n5\r\nid=g1\r\n0\r\n\r\n" + Close()));
  add("head of many short lines over 64 KiB", [](uint16_t port) {
    Conversation c(port);
    c.Send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n");
    // In small writes, as a client that trickles its head would send them.
    for (int i = 0; i < 200; ++i) {
      std::string lines;
      for (int j = 0; j < 100; ++j) lines += "X:1\r\n";
      c.Send(lines);
    }
    c.Send("\r\n");
    return c.Finish();
  });

  // Time-outs (head 1.5 s, idle 1 s, body 0.5 s here).
  add("head not finished in time",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"));
  add("nothing sent on a new connection", Sends(""));
  add("idle after a kept-alive request", Sends(Post("/query", "id=g1")));
  add("body stops arriving",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nid=g"));
  add("body stops arriving in a chunk",
      Sends("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\n10\r\nid=g"));
  add("client closes its side after the request",
      [](uint16_t port) {
        Conversation c(port);
        c.Send(Post("/query", "id=g1"));
        c.HalfClose();
        return c.Finish();
      });

  // Bodies left unread.
  add("unread body within the bound is drained and the connection kept",
      Sends("GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 1000\r\n\r\n" +
            std::string(1000, 'x') + Close()));
  add("unread body over the bound closes the connection",
      [](uint16_t port) {
        Conversation c(port);
        c.Send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 300000\r\n\r\n");
        c.WaitFor("404");
        c.Send(std::string(300000, 'x'));
        return c.Finish();
      });
  add("URL-encoded body over 10 MiB, sent while reading",
      Sends(Post("/query", "id=g1&pad=" + std::string((size_t{10} << 20) - 9, 'p'))));
  return cases;
}

// The second program: a body-memory budget of 256 KiB, a largest body of 1 MiB, two
// connections and a head time-out of 3 s, longer than the wait after which a connection
// may be closed to make room.
std::vector<Case> SmallBoundsCases() {
  std::vector<Case> cases;
  auto add = [&](std::string name, Script s) { cases.push_back({std::move(name), std::move(s)}); };
  add("connection cap: the connection that waited longest makes room", [](uint16_t port) {
    Conversation oldest(port);
    std::this_thread::sleep_for(200ms);
    Conversation waiting(port);
    waiting.Send("POST /query HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n");  // half a head
    // Both have waited past the eviction wait when the third arrives.
    std::this_thread::sleep_for(2500ms);
    Conversation newcomer(port);
    std::string out = "oldest: " + oldest.Finish();
    newcomer.Send(Post("/query", "id=g1", "Connection: close\r\n"));
    out += "newcomer: " + newcomer.Finish();
    out += "waiting: " + waiting.Finish();
    return out;
  });
  add("body over the memory budget",
      Sends(Post("/query", "id=g1&pad=" + std::string(200000, 'p'), "Connection: close\r\n")));
  add("multipart file part over the largest body",
      [](uint16_t port) {
        Conversation c(port);
        std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"f.bin\"\r\n\r\n" +
                           std::string(size_t{2} << 20, 'f') + "\r\n--XyZ--\r\n";
        c.Send(PostMultipart("/query", body));
        return c.Finish();
      });
  add("a request within both bounds", Sends(Post("/query", "id=g1", "Connection: close\r\n")));
  return cases;
}

// ---- The run -------------------------------------------------------------------------

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Port8000Free() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0, on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(8000);
  a.sin6_addr = in6addr_any;
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// The lines of `text` (each ending in a newline) in sorted order.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const auto& line : lines) sorted += line;
  return sorted;
}

std::string MethodName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class Transcript {
 public:
  void Section(const std::string& title) { text_ += "######## " + title + "\n"; }
  // Runs one case and writes its part.
  void Run(const Case& c, Program& program, FakeNode& node, uint16_t port) {
    DefaultNode(node);
    if (c.node) c.node(node);
    node.ClearCalls();
    std::string received = c.script(port);
    // Log lines of the case are written before its connections close; a short wait lets
    // the pipe deliver them.
    std::this_thread::sleep_for(50ms);
    text_ += "=== " + c.name + "\n";
    text_ += "--- received\n" + Render(Mask(received));
    Logs(program, c.log_lines_unordered);
    std::string calls;
    for (const auto& m : node.Methods()) calls += MethodName(m) + "\n";
    if (!calls.empty()) text_ += "--- node calls\n" + calls;
  }
  void Logs(Program& program, bool sort_output = false) {
    std::string out = program.TakeOut(), err = program.TakeErr();
    if (!out.empty()) {
      out = Mask(out);
      if (sort_output) out = SortedLines(out);
      text_ += "--- standard output\n" + Render(out);
    }
    if (!err.empty()) text_ += "--- standard error\n" + Render(Mask(err));
  }
  void Line(const std::string& line) { text_ += line + "\n"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Env ProgramEnv(const FakeNode& node, const std::string& query_mnemonic) {
  return {{"TROVEXACON_NODE", node.address()},
          {"TROVEXACON_QUERY_MNEMONIC", query_mnemonic},
          {"TERM", "dumb"},
          {"TROVEXACON_HEAD_TIMEOUT", "1.5"},
          {"TROVEXACON_IDLE_TIMEOUT", "1"},
          {"TROVEXACON_BODY_TIMEOUT", "0.5"},
          {"TROVEXACON_STOP_GRACE", "5"}};
}

std::filesystem::path FixturePath() {
  return std::filesystem::path(TROVEXACON_SOURCE_DIR) / "service/testdata/transcript.txt";
}

TEST(Transcript, TheProgramAnswersAsRecorded) {
  if (!Port8000Free()) GTEST_SKIP() << "port 8000 is held by another program";
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("trovexacon-transcript-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string query_mnemonic = FixedMnemonic('\x44', 0x10);
  Transcript t;

  {
    Env env = ProgramEnv(*node, query_mnemonic);
    env["TROVEXACON_MAX_CONNECTIONS"] = "4";
    const uint16_t admin_port = FreePort();
    env["TROVEXACON_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_port);
    Program program(env, {.dir = dir, .tty = false});
    ASSERT_TRUE(WaitForPort(8000));
    ASSERT_TRUE(WaitForPort(admin_port));
    t.Section("limits: 4 connections, head 1.5 s, idle 1 s, body 0.5 s");
    t.Logs(program);
    for (const Case& c : MainCases()) t.Run(c, program, *node, 8000);

    t.Section("the admin listener");
    for (const Case& c : std::vector<Case>{
             {"health", Sends("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")},
             {"readiness", Sends("GET /readyz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")},
             {"unknown admin path",
              Sends("GET /query HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")},
             {"admin POST", Sends(Post("/healthz", "", "Connection: close\r\n"))}}) {
      t.Run(c, program, *node, admin_port);
    }

    // The graceful stop: a create waits in its post while the stop comes; it is answered,
    // a connection between requests is closed, and the program exits 0.
    t.Section("the graceful stop");
    std::mutex mu;
    std::condition_variable cv;
    bool in_post = false, release = false;
    DefaultNode(*node);
    node->OnPostTx([&](const pb::TxStatus&, pb::CommonReply* reply) {
      std::unique_lock lock(mu);
      in_post = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
      reply->mutable_header()->set_error(pb::SUCCESS);
      return grpc::Status::OK;
    });
    node->ClearCalls();
    Conversation idle(8000);
    idle.Send(Post("/query", "id=g1"));
    idle.WaitFor("\"}");
    Conversation busy(8000);
    busy.Send(Post("/create", WriteFields("g1")));
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return in_post; });
    }
    program.Signal(SIGTERM);
    t.Line("--- the connection between requests");
    t.Line(Render(Mask(idle.Finish())));
    // The listener is closed by now: a new connection is refused by the system.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      int fd = Connect(8000);
      refused = fd < 0;
      if (fd >= 0) {
        close(fd);
        std::this_thread::sleep_for(10ms);
      }
    }
    t.Line(std::string("--- a new connection: ") + (refused ? "refused" : "accepted"));
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    t.Line("--- the request in flight");
    t.Line(Render(Mask(busy.Finish())));
    auto status = program.Wait(10s);
    t.Line("--- exit status " + (status ? std::to_string(*status) : std::string("(running)")));
    t.Logs(program);
  }

  {
    Env env = ProgramEnv(*node, query_mnemonic);
    env["TROVEXACON_BODY_MEMORY"] = "256k";
    env["TROVEXACON_MAX_BODY"] = "1m";
    env["TROVEXACON_MAX_CONNECTIONS"] = "2";
    env["TROVEXACON_HEAD_TIMEOUT"] = "3";
    Program program(env, {.dir = dir, .tty = false});
    ASSERT_TRUE(WaitForPort(8000));
    t.Section("limits: body memory 256 KiB, largest body 1 MiB, 2 connections, head 3 s");
    t.Logs(program);
    for (const Case& c : SmallBoundsCases()) t.Run(c, program, *node, 8000);
    program.Signal(SIGTERM);
    auto status = program.Wait(10s);
    t.Line("--- exit status " + (status ? std::to_string(*status) : std::string("(running)")));
    t.Logs(program);
  }
  std::filesystem::remove_all(dir);

  const char* record = std::getenv("TROVEXACON_RECORD_TRANSCRIPT");
  if (record != nullptr && std::string(record) == "1") {
    std::filesystem::create_directories(FixturePath().parent_path());
    std::ofstream(FixturePath(), std::ios::binary) << t.text();
    GTEST_SKIP() << "recorded " << FixturePath();
  }
  std::ifstream in(FixturePath(), std::ios::binary);
  ASSERT_TRUE(in) << "no transcript at " << FixturePath();
  std::stringstream want;
  want << in.rdbuf();
  // Compared case by case, so that a difference names its case.
  auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
      size_t next = text.find("\n===", start + 1);
      size_t section = text.find("\n########", start + 1);
      next = std::min(next, section);
      if (next == std::string::npos) next = text.size();
      else ++next;
      parts.push_back(text.substr(start, next - start));
      start = next;
    }
    return parts;
  };
  const auto got_parts = split(t.text()), want_parts = split(want.str());
  for (size_t i = 0; i < std::max(got_parts.size(), want_parts.size()); ++i) {
    EXPECT_EQ(i < got_parts.size() ? got_parts[i] : "<missing>",
              i < want_parts.size() ? want_parts[i] : "<missing>");
  }
}

}  // namespace
