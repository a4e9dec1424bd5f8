// trovexacon-devchain-account: makes throwaway development accounts for the local chain.
//
//   trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] [--count N]
//   trovexacon-devchain-account [--crypto xchain|gm] --floor N
//   trovexacon-devchain-account [--crypto xchain|gm] --floor-all-cpus SECONDS
//
// Prints one line per account: the new mnemonic, a tab, its address. The mnemonics are meant
// for local development only (scripts/dev-run.sh writes them into the session's files); never
// use them for anything of value. The accounts are made by the same code as trovexacon-account's.
// With --floor it prints instead the crypto floor of one request, in CPU microseconds: one
// account derivation (every request), and one key read plus signature (every write), each the
// best average of five batches out of N runs. --floor-all-cpus prices the same two steps the way a
// service spread over a set of CPUs pays for them: one thread pinned to each CPU of the
// process's affinity mask alternates the two steps for SECONDS, and each step's figure is the
// CPU time of all threads in it over their count of it. On a shared or virtual machine the same
// instructions cost up to twice as much CPU time on one CPU as on another at the same moment,
// so the cheapest batch of one thread (which the scheduler puts on the least busy CPU) prices
// the crypto below what a request on a busy CPU of the set pays. scripts/load-chain.sh
// compares against both.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/program_info.h"
#include "crypto/crypto_client.h"
#include "tools/account/account_tool.h"

namespace {

constexpr char kHelp[] =
    "usage: trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] [--count N]\n"
    "       trovexacon-devchain-account [--crypto xchain|gm] --floor N\n"
    "       trovexacon-devchain-account [--crypto xchain|gm] --floor-all-cpus SECONDS\n"
    "\n"
    "Makes throwaway accounts for the local chain, one line each: the mnemonic, a tab and the\n"
    "address. For local development only: never use them for anything of value.\n"
    "\n"
    "  --crypto xchain|gm        the crypto suite [xchain]\n"
    "  --language 1|2            the word list: 1 Simplified Chinese, 2 English [1]\n"
    "  --count N                 how many accounts [1]\n"
    "  --floor N                 print instead the CPU microseconds of one derivation and of\n"
    "                            one key read plus signature, best of five batches of N runs\n"
    "  --floor-all-cpus SECONDS  the same, one pinned thread on each CPU of the process for\n"
    "                            SECONDS\n"
    "  --help, --version         this text; the version and commit\n";

double ClockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double CpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

int MeasureFloor(const crypto::CryptoClient& client, crypto::Suite suite, int language, int runs) {
  auto mnemonic = crypto::NewAccountMnemonic(suite, language);
  if (!mnemonic) return 1;
  auto account = client.RetrieveAccountByMnemonic(*mnemonic, language);
  if (!account) return 1;
  const std::string digest(32, '\x5a');
  // The floor is the cheapest of five batches: other work on the machine only adds to it.
  double derive = 1e9, sign = 1e9;
  const int batch = runs < 5 ? 1 : runs / 5;
  for (int b = 0; b < 5; ++b) {
    double t0 = CpuSeconds();
    for (int i = 0; i < batch; ++i) {
      if (!client.RetrieveAccountByMnemonic(*mnemonic, language)) return 1;
    }
    double t1 = CpuSeconds();
    for (int i = 0; i < batch; ++i) {
      auto key = client.GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
      if (!key || !client.SignECDSA(*key, digest)) return 1;
    }
    double t2 = CpuSeconds();
    derive = std::min(derive, (t1 - t0) / batch);
    sign = std::min(sign, (t2 - t1) / batch);
  }
  std::cout << "derive_cpu_us=" << derive * 1e6 << " sign_cpu_us=" << sign * 1e6 << "\n";
  return 0;
}

// What one pinned thread of --floor-all-cpus measured.
struct CpuFloor {
  int cpu = 0;
  double derive_seconds = 0, sign_seconds = 0;
  long derivations = 0, signatures = 0;
  bool failed = false;
};

void RunOnCpu(const crypto::CryptoClient& client, const std::string& mnemonic,
              const std::string& key_json, int language, double seconds, CpuFloor& out) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(out.cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    out.failed = true;
    return;
  }
  const std::string digest(32, '\x5a');
  const double end = ClockSeconds(CLOCK_MONOTONIC) + seconds;
  while (ClockSeconds(CLOCK_MONOTONIC) < end) {
    double t0 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
    bool ok = client.RetrieveAccountByMnemonic(mnemonic, language).has_value();
    double t1 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto key = client.GetEcdsaPrivateKeyFromJsonStr(key_json);
    ok = ok && key && client.SignECDSA(*key, digest);
    double t2 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
    if (!ok) {
      out.failed = true;
      return;
    }
    out.derive_seconds += t1 - t0;
    out.sign_seconds += t2 - t1;
    ++out.derivations;
    ++out.signatures;
  }
}

int MeasureFloorOnAllCpus(const crypto::CryptoClient& client, crypto::Suite suite, int language,
                          double seconds) {
  // The floor is the scalar derivation: with lanes, threads pinned one per CPU could batch.
  setenv("TROVEXACON_PBKDF2_LANES", "scalar", 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  auto mnemonic = crypto::NewAccountMnemonic(suite, language);
  if (!mnemonic) return 1;
  auto account = client.RetrieveAccountByMnemonic(*mnemonic, language);
  if (!account) return 1;
  const std::string key_json(account->JsonPrivateKey.view());
  std::vector<CpuFloor> floors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) floors.push_back(CpuFloor{.cpu = cpu});
  }
  std::vector<std::thread> threads;
  for (CpuFloor& f : floors) {
    threads.emplace_back([&, fp = &f] {
      RunOnCpu(client, *mnemonic, key_json, language, seconds, *fp);
    });
  }
  for (auto& t : threads) t.join();
  double derive = 0, sign = 0;
  long derivations = 0, signatures = 0;
  std::ostringstream per_cpu;
  per_cpu << std::fixed << std::setprecision(0);
  for (const CpuFloor& f : floors) {
    if (f.failed || f.derivations == 0) return 1;
    derive += f.derive_seconds;
    sign += f.sign_seconds;
    derivations += f.derivations;
    signatures += f.signatures;
    per_cpu << (per_cpu.tellp() > 0 ? "," : "") << f.cpu << ":"
            << f.derive_seconds / double(f.derivations) * 1e6;
  }
  std::cout << "derive_cpu_us=" << derive / double(derivations) * 1e6
            << " sign_cpu_us=" << sign / double(signatures) * 1e6 << " cpus=" << floors.size()
            << " derivations=" << derivations << " per_cpu_derive_us=" << per_cpu.str() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto done = common::AnswerHelpOrVersion(argc, argv, "trovexacon-devchain-account", kHelp)) {
    return *done;
  }
  bool gm = false;
  int language = crypto::kLanguageSimplifiedChinese;
  int count = 1;
  int floor_runs = 0;
  double floor_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--crypto" && i + 1 < argc) {
      gm = std::string(argv[++i]) == "gm";
    } else if (a == "--language" && i + 1 < argc) {
      language = std::atoi(argv[++i]);
    } else if (a == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (a == "--floor" && i + 1 < argc) {
      floor_runs = std::atoi(argv[++i]);
    } else if (a == "--floor-all-cpus" && i + 1 < argc) {
      floor_seconds = std::atof(argv[++i]);
    } else {
      std::cerr << "usage: trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] "
                   "[--count N] | [--floor N] | [--floor-all-cpus SECONDS]\n";
      return 2;
    }
  }
  const auto suite = gm ? crypto::Suite::kGm : crypto::Suite::kXchain;
  const auto client = gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
  if (floor_runs > 0) return MeasureFloor(*client, suite, language, floor_runs);
  if (floor_seconds > 0) return MeasureFloorOnAllCpus(*client, suite, language, floor_seconds);
  for (int i = 0; i < count; ++i) {
    auto account = tools::MakeNewAccount({suite, language, 12});
    if (!account) {
      std::cerr << "trovexacon-devchain-account: " << account.error().text() << "\n";
      return 1;
    }
    std::cout << account->mnemonic.view() << "\t" << account->address << "\n";
  }
  return 0;
}
