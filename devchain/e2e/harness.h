// End-to-end harness: runs trovexacon-devchain and the trovexacon service as child processes
// in a scratch directory and talks to the service over HTTP on 127.0.0.1:8000.
// One harness per test; not thread-safe itself, but Post may be called from many threads.
// Children are stopped when their owner is destroyed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "chainclient/testing/used_ports.h"

namespace devchain::e2e {

// A child process with its standard output and error in files.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts `argv` in `cwd` with the current environment plus `env`.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd, const std::string& out_file, const std::string& err_file);
  // SIGTERM, then SIGKILL after a grace period; waits for the exit.
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct HttpReply {
  int status = 0;  // 0: no reply (connection failed)
  std::string body;
};

// A request without a body to http://127.0.0.1:<port><target>.
HttpReply Fetch(int port, const std::string& method, const std::string& target);
// POSTs URL-encoded form fields to http://127.0.0.1:8000<path>.
HttpReply PostForm(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields);
// The "resp" member of a {"resp": "..."} reply, or a text starting "<bad reply" when it is not one.
std::string Resp(const HttpReply& reply);

std::string MakeScratchDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool PortAccepts(int port);
// Waits until `port` accepts connections (true) or `seconds` pass (false).
bool WaitForPort(int port, double seconds);
bool WaitForPortFree(int port, double seconds);
// True when process `pid` holds the listening socket of TCP `port` (IPv4 or IPv6), so that a
// test knows it talks to its own child and not to another program on the same port.
bool ListensOn(pid_t pid, int port);
// The established TCP connections that process `pid` holds on its local `port`: at a server,
// the connections its clients made.
int EstablishedConnections(pid_t pid, int port);

// A TCP port on 127.0.0.1 that was free a moment ago, never handed out before by this process.
using chainclient::testing_support::FreePort;

struct ChainPorts {
  int node = 0;
  int endorser = 0;
};
// Starts trovexacon-devchain on `dir`/genesis.yaml with `extra_flags`; "127.0.0.1:0" picks free
// ports, which land in `ports`. Its output goes to `dir`/chain.out and chain.err.
bool StartChain(Child& chain, const std::string& dir, const std::string& listen,
                const std::string& endorser_listen, const std::vector<std::string>& extra_flags,
                ChainPorts& ports);
// Starts the service in `dir` with `env` and waits until this child, not another program,
// holds port 8000 (retrying while another program has it). Output in `dir`/service.out, .err.
bool StartService(Child& service, const std::string& dir,
                  const std::map<std::string, std::string>& env);

struct TestAccount {
  std::string mnemonic;  // throwaway, made for the test
  std::string address;
};
TestAccount NewTestAccount(bool gm);

}  // namespace devchain::e2e
