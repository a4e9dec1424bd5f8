/*
 * Runs two server programs as child processes and gives tests the means to drive and observe them.
 * A child is forked with its output sent to files, and is taken as started only once a ready file
 * appears or the kernel's socket tables show that it holds its port. Form fields are then
 * URL-encoded, posted over a fresh connection and reduced to a single reply string, with failures
 * turned into text instead of exceptions. The process helpers share the child's pid, which drops
 * back to -1 once the exit has been collected, so a stopped child can be started again.
 */
#include "devchain/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/crypto_client.h"

namespace devchain::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Takes bytes as unsigned because mnemonics may hold non-ASCII UTF-8: a negative char would be
// invalid for isalnum and would index outside kHex. Byte 0xE4 becomes "%E4", and a space becomes
// "%20", not "+".
std::string UrlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// True means only that the fork succeeded. If the files, the directory or the program cannot be
// opened, the child exits with 127 and the caller learns of it through Running(). Start overwrites
// pid_, so an earlier child must be stopped first.
bool Child::Start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& cwd,
                  const std::string& out_file, const std::string& err_file) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Append mode keeps the output of earlier runs when a child is restarted on the same files.
    // Opening comes before chdir, so relative file names resolve against the parent's directory.
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
  }
  return true;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about 2 seconds (100 polls of 20 ms) before SIGKILL. A successful waitpid also reaps
  // the child, so pid_ must be cleared at once: the system may reuse the number.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  // WNOHANG returns 0 while the child lives. Once it has exited, this call collects it, so a later
  // Stop has nothing left to do.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

namespace {

// Each call has its own io_context and socket, so concurrent callers share no connection state.
// Any exception becomes status 0 with the error text as body, which Resp then shows as "<bad reply
// 0: ...>".
HttpReply RoundTrip(int port, http::request<http::string_body>& req) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    // Sets Content-Length from the body, so it must follow the last change to the body.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    beast::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    return HttpReply{static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception& e) {
    return HttpReply{0, e.what()};
  }
}

}  // namespace

HttpReply Fetch(int port, const std::string& method, const std::string& target) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  return RoundTrip(port, req);
}

HttpReply PostForm(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += UrlEncode(k) + "=" + UrlEncode(v);
  }
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = body;
  return RoundTrip(8000, req);
}

std::string Resp(const HttpReply& reply) {
  try {
    auto j = nlohmann::json::parse(reply.body);
    // The size check runs before j["resp"], which would insert a null member if the key were
    // absent; that null then fails is_string.
    if (reply.status == 200 && j.is_object() && j.size() == 1 && j["resp"].is_string()) {
      return j["resp"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return "<bad reply " + std::to_string(reply.status) + ": " + reply.body + ">";
}

std::string MakeScratchDir() {
  std::string tmpl = "/tmp/trovexacon-e2e-XXXXXX";
  // mkdtemp replaces the trailing X characters in place, hence the mutable string. On failure the
  // result is empty.
  char* dir = mkdtemp(tmpl.data());
  return dir ? std::string(dir) : std::string();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPortFree(int port, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Inodes of the sockets in TCP state `state` ("0A" listening, "01" established) whose local
// port is `port`, from the kernel's socket tables.
std::set<std::string> SocketInodes(int port, const char* state_code) {
  std::set<std::string> inodes;
  char want[8];
  // The tables print ports as four upper-case hex digits after the address: 8000 is matched as
  // ":1F40".
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Queue sizes and timer fields are colon-joined pairs, so each pair reads as one word and
      // the inode is the tenth.
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == state_code && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// How many of `pid`'s descriptors are among `inodes`.
int SocketsOwnedBy(pid_t pid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return 0;
  int n = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec) continue;
    const std::string t = target.string();  // "socket:[12345]"
    // "socket:[12345]" has 14 characters: 8 of prefix, then 14 - 9 = 5 digits, leaving out the
    // closing bracket.
    if (t.rfind("socket:[", 0) == 0 && inodes.contains(t.substr(8, t.size() - 9))) ++n;
  }
  return n;
}

}  // namespace

bool ListensOn(pid_t pid, int port) { return SocketsOwnedBy(pid, SocketInodes(port, "0A")) > 0; }

// Accepted sockets keep the server's port as their local port, so the clients' ends of the same
// connections do not match.
int EstablishedConnections(pid_t pid, int port) {
  return SocketsOwnedBy(pid, SocketInodes(port, "01"));
}

bool StartChain(Child& chain, const std::string& dir, const std::string& listen,
                const std::string& endorser_listen, const std::vector<std::string>& extra_flags,
                ChainPorts& ports) {
  const std::string ready = dir + "/chain.ready";
  // A ready file left by an earlier run in this directory would end the wait below at once and
  // yield the old ports.
  std::filesystem::remove(ready);
  std::vector<std::string> argv = {
      TROVEXACON_DEVCHAIN_BIN, "--genesis",     dir + "/genesis.yaml", "--listen", listen,
      "--endorser-listen",     endorser_listen, "--ready-file",        ready};
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  chain.Start(argv, {}, dir, dir + "/chain.out", dir + "/chain.err");
  // Waits up to about 5 seconds, but gives up early if the child exits.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready) && chain.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(ready)) return false;
  std::istringstream(ReadFile(ready)) >> ports.node >> ports.endorser;
  return ports.node > 0 && ports.endorser > 0;
}

bool StartService(Child& service, const std::string& dir,
                  const std::map<std::string, std::string>& env) {
  // Port 8000 is shared with other programs on this machine: retry until our own service
  // holds it, and never talk to another program's listener.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (true) {
    if (!WaitForPortFree(8000, 30)) return false;
    service.Start({TROVEXACON_SERVICE_BIN}, env, dir, dir + "/service.out", dir + "/service.err");
    for (int i = 0; i < 1000 && service.Running() && !ListensOn(service.pid(), 8000); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (service.Running() && ListensOn(service.pid(), 8000)) return true;
    service.Stop();
    // Checked only after a failed attempt, so the total can pass 90 seconds: a round begun at 89
    // may still wait 30 for the port and about 10 for the service.
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// The same flag picks the suite for the mnemonic and the client that derives the address from it.
// If either step fails, both strings are empty.
TestAccount NewTestAccount(bool gm) {
  auto m = crypto::NewAccountMnemonic(gm ? crypto::Suite::kGm : crypto::Suite::kXchain,
                                      crypto::kLanguageSimplifiedChinese);
  if (!m) return {};
  auto client = gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
  auto a = client->RetrieveAccountByMnemonic(*m, crypto::kLanguageSimplifiedChinese);
  if (!a) return {};
  return TestAccount{*m, a->Address};
}

}  // namespace devchain::e2e
