// Every program's --help and --version, run from the build with no TROVEXACON_* setting in the
// environment: both exit 0 and print what they promise, an unknown flag exits 2 with the usage
// on standard error; and the build's commit text without git history.
#include "common/program_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_commit.h"
#include "tools/testing/run_tool.h"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace common {
namespace {

using tools::testing::RunTool;

// One built executable under test: `path` is what gets run, `name` is what its usage and version
// lines must carry.
struct Program {
  const char* path;
  const char* name;
  std::vector<std::string> help_names;  // settings or flags its --help must list
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs{
      {TROVEXACON_SERVICE_BIN,
       "trovexacon",
       {"TROVEXACON_QUERY_MNEMONIC", "TROVEXACON_NODE ", "TROVEXACON_ACCOUNT_PASSWORD",
        "TROVEXACON_NODE_TLS_SERVER_NAME", "TROVEXACON_NODE_TLS_CA_FILE",
        "TROVEXACON_NODE_TLS_CERT_FILE", "TROVEXACON_NODE_TLS_KEY_FILE", "TROVEXACON_ADMIN_ADDR",
        "TROVEXACON_ADMIN_ALLOW_NONLOOPBACK", "TROVEXACON_TX_DUMP_DIR", "TROVEXACON_PBKDF2_LANES",
        "TROVEXACON_MAX_CONNECTIONS", "TROVEXACON_HEAD_TIMEOUT", "TROVEXACON_IDLE_TIMEOUT",
        "TROVEXACON_BODY_TIMEOUT", "TROVEXACON_BODY_MEMORY", "TROVEXACON_UNREAD_BODY_LIMIT",
        "TROVEXACON_MAX_BODY", "TROVEXACON_STOP_GRACE", "[127.0.0.1:37100]", "[16384]", "[256m]"}},
      {TROVEXACON_DEVCHAIN_BIN,
       "trovexacon-devchain",
       {"--genesis", "--listen", "--endorser-listen", "--utxo-lock-ms", "--stop-grace",
        "--ready-file", "--tls-cert", "--tls-key", "--tls-client-ca", "--tx-dump-dir",
        "--threads", "--state-dir", "--in-memory", "--audit", "[127.0.0.1:37100", "[127.0.0.1:8848", "[5000]", "[30]"}},
      {TROVEXACON_DEVCHAIN_ACCOUNT_BIN,
       "trovexacon-devchain-account",
       {"--crypto", "--language", "--count", "--floor ", "--floor-all-cpus", "[xchain]", "[1]"}},
      {TROVEXACON_ACCOUNT_BIN,
       "trovexacon-account",
       {"new", "show", "--crypto", "--language", "--words", "TROVEXACON_ACCOUNT_PASSWORD",
        "[xchain]", "[zh]", "[12]"}},
      {TROVEXACON_TX_BIN, "trovexacon-tx", {"--hex", "--binary", "FILE", "[-: standard input]"}},
  };
  return programs;
}

class ProgramInfoTest : public ::testing::Test {
 protected:
  // The answers must not depend on any setting: none is left for the children to inherit.
  static void SetUpTestSuite() {
    // The names are collected first and unset afterwards, because unsetenv changes the very array
    // this loop walks and entries could be skipped.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      // "TROVEXACON_MAX_BODY=1" yields "TROVEXACON_MAX_BODY", the form unsetenv takes.
      if (entry.rfind("TROVEXACON_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
};

TEST_F(ProgramInfoTest, HelpListsTheSettingsOrFlags) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    for (const char* flag : {"--help", "-h"}) {
      auto run = RunTool({p.path, flag});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      // The usage text must be the very first output. The blank after the name keeps "trovexacon"
      // from accepting the usage line of "trovexacon-tx".
      EXPECT_EQ(run.out.rfind(std::string("usage: ") + p.name + " ", 0), 0u) << run.out;
      for (const auto& n : p.help_names) {
        EXPECT_NE(run.out.find(n), std::string::npos) << n << " missing from\n" << run.out;
      }
    }
  }
}

TEST_F(ProgramInfoTest, VersionNamesTheProjectVersionAndTheCommit) {
  // Accepts 7 to 40 hex digits with an optional "-dirty", a version-like text such as "v1.2", or
  // "unknown". regex_match needs the whole text to fit, so stray characters around a commit fail.
  const std::regex commit("[0-9a-f]{7,40}(-dirty)?|v?[0-9][0-9A-Za-z.+-]*|unknown");
  EXPECT_TRUE(std::regex_match(kBuildCommit, commit)) << kBuildCommit;
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    auto run = RunTool({p.path, "--version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(p.name) + " " + TROVEXACON_VERSION + " (commit " +
                           kBuildCommit + ")\n");
    // Ties the function linked into this test to what the separate executable prints, the final
    // newline included.
    EXPECT_EQ(VersionLine(p.name) + "\n", run.out);
  }
}

TEST_F(ProgramInfoTest, HelpOrVersionAmongOtherArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
  };
  // The flags are found behind a subcommand or behind another flag and its value. In the last case
  // --version comes before --help, and the usage text must still win.
  const std::vector<Case> cases{
      {{TROVEXACON_ACCOUNT_BIN, "show", "--help"}, "usage: trovexacon-account"},
      {{TROVEXACON_DEVCHAIN_BIN, "--listen", "127.0.0.1:0", "--version"}, "trovexacon-devchain "},
      {{TROVEXACON_TX_BIN, "--hex", "--version", "--help"}, "usage: trovexacon-tx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto run = RunTool(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << run.out;
  }
}

TEST_F(ProgramInfoTest, UnknownFlagExitsTwoWithTheUsage) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    // "--versions" is one letter longer than a real flag, so a program that matched only the
    // prefix would fail here.
    for (const char* flag : {"--no-such-flag", "--versions"}) {
      auto run = RunTool({p.path, flag});
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(std::string("usage: ") + p.name + " "), std::string::npos)
          << run.err;
    }
  }
}

// Returns the whole file; one that cannot be opened gives an empty string, so the searches below
// fail as ordinary expectations.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tree without git history (a source tarball) builds with "unknown", or with the commit a
// packager names.
TEST(BuildCommitTest, WithoutGitHistory) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("build_commit_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "tree");
  const std::string header = (dir / "build_commit.h").string();
  const std::string script = std::string(TROVEXACON_SOURCE_DIR) + "/cmake/build_commit.cmake";
  // CMake's script mode needs the -D definitions ahead of -P, or the script would not see them.
  auto plain = RunTool({CMAKE_COMMAND, "-DSOURCE_DIR=" + (dir / "tree").string(),
                        "-DOUTPUT=" + header, "-P", script});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(ReadFile(header).find("kBuildCommit[] = \"unknown\";"), std::string::npos);
  // The named commit ends in a double quote, which the expected header text lacks: left in, it
  // would end the C++ string literal early. The output path is the same as before, so this run
  // must also replace the "unknown" header.
  auto named = RunTool({CMAKE_COMMAND, "-DSOURCE_DIR=" + (dir / "tree").string(),
                        "-DOUTPUT=" + header, "-DTROVEXACON_COMMIT=1a2b3c4d\"", "-P", script});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(ReadFile(header).find("kBuildCommit[] = \"1a2b3c4d\";"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common
