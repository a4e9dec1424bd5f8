/*
 * Checks how sdk.yaml text becomes a CommConfig, how one record is loaded and shared by the
 * process, and which crypto suite that record selects. Parse cases compare the FormatCommConfig
 * text, so a single string covers every printed field. The InstanceTest cases change process-wide
 * state (working directory, shared record, standard error), so each starts in an empty directory
 * with the record reset. Where the notice matters, capture begins before the first GetInstance
 * call, because that call loads the file and logs.
 */
#include "chainclient/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace chainclient {
namespace {

// Printed order: host, then in inner braces the two flags, the fee, the fee address and the
// service address, then the minimum amount, crypto and version. An empty text prints as nothing
// but keeps its separating space.
const char kDefaultLine[] =
    "&{127.0.0.1:8848 {false false 10 XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX "
    "TYyA3y8wdFZyzExtcbRNVd7ZZ2XXcfjdw} 100 xchain 0}";

TEST(CommConfigTest, DefaultsAndTheirPrintedForm) {
  CommConfig c;
  EXPECT_EQ(FormatCommConfig(c), kDefaultLine);
  c.SetGMCrypto();
  EXPECT_EQ(c.Crypto, "gm");
  c.SetXchainCrypto();
  EXPECT_EQ(c.Crypto, "xchain");
}

// Holds bare pointers, so the strings behind them must outlive the test run. The name becomes part
// of the test's name and must be unique, using only letters, digits and underscores.
struct YamlCase {
  const char* name;
  const char* yaml;
  bool ok;
  const char* printed;  // expected record when ok
};

class ParseTest : public ::testing::TestWithParam<YamlCase> {};

TEST_P(ParseTest, GivesRecord) {
  const YamlCase& c = GetParam();
  auto r = ParseCommConfig(c.yaml);
  // Must be an ASSERT: the lines below dereference the result. The message prints whichever side
  // the result holds, the record or the error.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? FormatCommConfig(*r) : r.error().text());
  if (c.ok) {
    EXPECT_EQ(FormatCommConfig(*r), c.printed);
  }
}

const char kD[] = "XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX";
const char kE[] = "TYyA3y8wdFZyzExtcbRNVd7ZZ2XXcfjdw";

// Builds an expected record from its parts; cc is the five inner values already joined by spaces.
// Rec("h", "a", "1", "gm", "0") gives "&{h {a} 1 gm 0}".
std::string Rec(const std::string& host, const std::string& cc, const std::string& min,
                const std::string& crypto, const std::string& ver) {
  return "&{" + host + " {" + cc + "} " + min + " " + crypto + " " + ver + "}";
}

// Defined ahead of the records below because strings at namespace scope are built in order of
// definition within a file.
const std::string kDefCc = std::string("false false 10 ") + kD + " " + kE;

// The printed records are kept in statics so the table can point at them.
const std::string kOnlyGm = Rec("127.0.0.1:8848", kDefCc, "100", "gm", "0");
// A mapping that sets one key leaves its siblings at their defaults: the fee stays 10 and both
// addresses remain.
const std::string kOnlyCheck =
    Rec("127.0.0.1:8848", std::string("true false 10 ") + kD + " " + kE, "100", "xchain", "0");
// A key with no value clears the text instead of keeping "xchain", hence two spaces between 100
// and 0.
const std::string kEmptyCrypto = Rec("127.0.0.1:8848", kDefCc, "100", "", "0");
// A null complianceCheck clears the whole inner record: the fee falls to 0 and both addresses
// become empty, which leaves the two trailing spaces. An empty map {} differs, as kEmptyMapCc
// shows: it keeps all the defaults.
const std::string kEmptyCc = Rec("127.0.0.1:8848", "false false 0  ", "100", "xchain", "0");
const std::string kCapsGm = Rec("127.0.0.1:8848", kDefCc, "100", "GM", "0");
const std::string kNumberText = Rec("10.0.0.1:9", kDefCc, "250", "xchain", "0");
const std::string kAll = Rec("endorser:8848", "true true 25 feeaddr svcaddr", "7", "gm", "2");
// The lowest 32-bit value still reads; the version_out_of_range case uses 2147483648, one above
// the highest, and fails.
const std::string kNegVersion = Rec("127.0.0.1:8848", kDefCc, "100", "xchain", "-2147483648");
const std::string kHexFee =
    Rec("127.0.0.1:8848", std::string("false false 255 ") + kD + " " + kE, "100", "xchain", "0");
const std::string kNullHost = Rec("", kDefCc, "100", "xchain", "0");
const std::string kEmptyMapCc = Rec("127.0.0.1:8848", kDefCc, "100", "xchain", "0");
const std::string kDefaults = kDefaultLine;
// The fee is written as !!str 12 and still reads as the number 12.
const std::string kTagged = Rec("127.0.0.1:8848", std::string("true false 12 ") + kD + " " + kE,
                                "100", "gm", "3");
// With the !!int tag a quoted "3" is accepted as a version; the quoted_version case shows the same
// text without the tag being refused.
const std::string kTaggedQuoted = Rec("127.0.0.1:8848", kDefCc, "100", "xchain", "3");

// One bad value rejects the whole text, while unknown keys and keys in another letter case are
// ignored. Flags take true or yes but not 1, even when tagged !!bool. The refused fee is 2^63, one
// above the highest signed 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseTest,
    ::testing::Values(
        YamlCase{"empty", "", true, kDefaults.c_str()},
        YamlCase{"comments", "# nothing here\n   # still nothing\n", true, kDefaults.c_str()},
        YamlCase{"only_gm", "crypto: gm\n", true, kOnlyGm.c_str()},
        YamlCase{"only_check", "complianceCheck:\n  isNeedComplianceCheck: true\n", true,
                 kOnlyCheck.c_str()},
        YamlCase{"empty_crypto", "crypto:\n", true, kEmptyCrypto.c_str()},
        YamlCase{"null_crypto", "crypto: ~\n", true, kEmptyCrypto.c_str()},
        YamlCase{"empty_compliance", "complianceCheck:\n", true, kEmptyCc.c_str()},
        YamlCase{"empty_map_compliance", "complianceCheck: {}\n", true, kEmptyMapCc.c_str()},
        YamlCase{"caps_gm", "crypto: GM\n", true, kCapsGm.c_str()},
        YamlCase{"numbers_as_text", "endorseServiceHost: 10.0.0.1:9\nminNewChainAmount: 250\n",
                 true, kNumberText.c_str()},
        YamlCase{"every_key",
                 "endorseServiceHost: endorser:8848\n"
                 "complianceCheck:\n"
                 "  isNeedComplianceCheck: true\n"
                 "  isNeedComplianceCheckFee: yes\n"
                 "  complianceCheckEndorseServiceFee: 25\n"
                 "  complianceCheckEndorseServiceFeeAddr: feeaddr\n"
                 "  complianceCheckEndorseServiceAddr: svcaddr\n"
                 "minNewChainAmount: \"7\"\n"
                 "crypto: gm\n"
                 "txVersion: 2\n"
                 "unknownKey: whatever\n",
                 true, kAll.c_str()},
        YamlCase{"wrong_case_key_ignored", "Crypto: gm\nTXVERSION: 9\n", true, kDefaults.c_str()},
        YamlCase{"int32_min_version", "txVersion: -2147483648\n", true, kNegVersion.c_str()},
        YamlCase{"hex_fee", "complianceCheck:\n  complianceCheckEndorseServiceFee: 0xff\n", true,
                 kHexFee.c_str()},
        YamlCase{"null_host", "endorseServiceHost: null\n", true, kNullHost.c_str()},
        // An explicit tag is accepted whenever the value fits the field, whatever it names.
        YamlCase{"tagged_values",
                 "txVersion: !!int 3\n"
                 "crypto: !!str gm\n"
                 "complianceCheck:\n"
                 "  isNeedComplianceCheck: !!bool true\n"
                 "  complianceCheckEndorseServiceFee: !!str 12\n",
                 true, kTagged.c_str()},
        YamlCase{"tagged_quoted_version", "txVersion: !!int \"3\"\n", true,
                 kTaggedQuoted.c_str()},
        YamlCase{"tagged_word_version", "txVersion: !!int abc\n", false, ""},
        YamlCase{"tagged_number_for_bool", "complianceCheck:\n  isNeedComplianceCheck: !!bool 1\n",
                 false, ""},
        YamlCase{"word_version", "txVersion: abc\n", false, ""},
        YamlCase{"quoted_version", "txVersion: \"3\"\n", false, ""},
        YamlCase{"version_out_of_range", "txVersion: 2147483648\n", false, ""},
        YamlCase{"fee_out_of_range",
                 "complianceCheck:\n  complianceCheckEndorseServiceFee: 9223372036854775808\n",
                 false, ""},
        YamlCase{"number_for_bool", "complianceCheck:\n  isNeedComplianceCheck: 1\n", false, ""},
        YamlCase{"list_for_text", "crypto: [gm]\n", false, ""},
        YamlCase{"scalar_compliance", "complianceCheck: on\n", false, ""},
        YamlCase{"top_level_list", "- crypto\n", false, ""},
        YamlCase{"top_level_scalar", "crypto\n", false, ""},
        YamlCase{"broken_yaml", "crypto: [gm\n", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Redirects standard error to a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : path_(std::filesystem::temp_directory_path() / "chainclient_stderr.txt") {
    std::fflush(stderr);
    // Keeps a second descriptor on the real standard error so that Stop can put it back.
    saved_ = dup(2);
    FILE* f = std::fopen(path_.c_str(), "w");
    // Redirects at descriptor level, so text is caught whether it comes through stderr or a direct
    // write to descriptor 2. Closing f afterwards leaves descriptor 2 open on the file.
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  // Redirection ends here, so each capture is stopped exactly once. The flush comes before the
  // descriptor is restored; otherwise buffered text would reach the real standard error and be
  // absent from the returned log.
  std::string Stop() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

// Runs in a fresh temporary working directory.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // Process id and test name keep concurrently running tests out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("chainclient_cfg_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    // An empty reset makes the next GetInstance load from disk again, whatever an earlier test
    // left behind.
    ResetInstanceForTesting(std::nullopt);
  }
  void TearDown() override {
    ResetInstanceForTesting(std::nullopt);
    // Leaves the directory before it is deleted, so the process does not keep a removed working
    // directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void WriteConf(const std::string& text) {
    std::filesystem::create_directories("conf");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    std::ofstream("conf/sdk.yaml") << text;
  }
  std::filesystem::path old_, dir_;
};

// "YYYY/MM/DD HH:MM:SS " then the text.
void ExpectNoticeLine(const std::string& log, const std::string& record) {
  const std::string tail =
      "no config file in ./conf/sdk.yaml, use default config: " + record + "\n";
  // The stamp takes 10 characters of date, a space, 8 of time and a space: 20. An exact length
  // also proves that the notice was written once, and it guards the indexing below.
  ASSERT_EQ(log.size(), 20 + tail.size()) << log;
  EXPECT_EQ(log.substr(20), tail);
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[7], '/');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log[19], ' ');
}

TEST_F(InstanceTest, NoConfDirectoryLogsDefaultsOnce) {
  StderrCapture cap;
  const CommConfig& first = GetInstance();
  const CommConfig& second = GetInstance();
  std::string log = cap.Stop();
  // Compares addresses: both calls must return the same object, not equal copies.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, CommConfig{});
  ExpectNoticeLine(log, kDefaultLine);
}

TEST_F(InstanceTest, MalformedFileLogsDefaults) {
  // The valid crypto line is dropped along with the bad version; nothing of a malformed file is
  // kept.
  WriteConf("txVersion: abc\ncrypto: gm\n");
  StderrCapture cap;
  const CommConfig& c = GetInstance();
  std::string log = cap.Stop();
  EXPECT_EQ(c, CommConfig{});
  ExpectNoticeLine(log, kDefaultLine);
}

TEST_F(InstanceTest, ConfPathThatIsADirectoryGivesDefaults) {
  std::filesystem::create_directories("conf/sdk.yaml");
  StderrCapture cap;
  EXPECT_EQ(GetInstance(), CommConfig{});
  ExpectNoticeLine(cap.Stop(), kDefaultLine);
}

TEST_F(InstanceTest, GoodFileIsLoadedSilentlyAndOnlyOnce) {
  WriteConf("crypto: gm\n");
  StderrCapture cap;
  const CommConfig& c = GetInstance();
  WriteConf("crypto: xchain\n");  // later changes have no effect
  const CommConfig& again = GetInstance();
  std::string log = cap.Stop();
  EXPECT_EQ(log, "");
  EXPECT_EQ(c.Crypto, "gm");
  EXPECT_EQ(&c, &again);
}

TEST_F(InstanceTest, ConcurrentFirstCallersShareOneLoad) {
  StderrCapture cap;
  std::vector<const CommConfig*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, so each thread writes its own slot of a vector that is never
    // resized, and no lock is needed. The slots are read only after the joins.
    threads.emplace_back([&seen, i] { seen[i] = &GetInstance(); });
  }
  for (auto& t : threads) t.join();
  std::string log = cap.Stop();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  ExpectNoticeLine(log, kDefaultLine);
}

TEST_F(InstanceTest, GetConfigReportsErrorsAndReplacesTheRecordOnSuccess) {
  // A file that cannot be read gives the defaults beside the error; a malformed one
  // gives no record.
  auto missing = GetConfig("nope/sdk.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error->text(), "open nope/sdk.yaml: no such file or directory");
  // The result tests false even though it carries a record, so callers must check the error and
  // not just whether a record is present.
  EXPECT_EQ(missing.record, CommConfig{});

  std::filesystem::create_directories("adir");
  auto dir = GetConfig("adir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error->text(), "read adir: is a directory");
  EXPECT_EQ(dir.record, CommConfig{});

  std::ofstream("other.yaml") << "txVersion: [1]\n";
  auto malformed = GetConfig("other.yaml");
  EXPECT_FALSE(malformed);
  EXPECT_FALSE(malformed.record.has_value());

  std::ofstream("good.yaml") << "txVersion: 5\n";
  auto good = GetConfig("good.yaml");
  ASSERT_TRUE(good);
  EXPECT_EQ(good.record->TxVersion, 5);
  // A successful GetConfig also installs its record as the shared one, whatever path it came from;
  // conf/sdk.yaml does not exist here.
  EXPECT_EQ(GetInstance().TxVersion, 5);

  // Loading the same file again (as every client with its own configuration
  // file does) keeps the record that is already shared instead of adding one.
  const CommConfig* shared = &GetInstance();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(GetConfig("good.yaml"));
  EXPECT_EQ(&GetInstance(), shared);
  std::ofstream("good.yaml") << "txVersion: 6\n";
  ASSERT_TRUE(GetConfig("good.yaml"));
  EXPECT_EQ(GetInstance().TxVersion, 6);
  EXPECT_EQ(shared->TxVersion, 5);  // a record handed out earlier stays valid
}

// Which suite answered is told by the address it derives, compared with each
// suite asked directly.
std::string AddressBy(const crypto::CryptoClient& suite, const std::string& mnemonic) {
  auto a = suite.RetrieveAccountByMnemonic(mnemonic, crypto::kLanguageEnglish);
  // A failure becomes text too, so a suite that cannot derive an address shows up in the
  // comparison rather than being dereferenced.
  return a ? a->Address : "error: " + a.error().text();
}

TEST_F(InstanceTest, CryptoClientFollowsTheSharedRecordExactly) {
  auto mnemonic = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageEnglish);
  ASSERT_TRUE(mnemonic);
  const std::string by_xchain = AddressBy(*crypto::NewXchainCryptoClient(), *mnemonic);
  const std::string by_gm = AddressBy(*crypto::NewGmCryptoClient(), *mnemonic);
  // If both suites gave the same address, the cases below could not tell which one answered.
  ASSERT_NE(by_xchain, by_gm);

  struct {
    const char* crypto;
    // Refers to by_gm or by_xchain, which outlive the table. Only the exact text "gm" selects the
    // gm suite; "GM" and the empty text get xchain.
    const std::string& want;
  } cases[] = {{"gm", by_gm}, {"GM", by_xchain}, {"", by_xchain}, {"xchain", by_xchain}};
  for (const auto& c : cases) {
    CommConfig cfg;
    cfg.Crypto = c.crypto;
    // Installs the record directly, so no file is read.
    ResetInstanceForTesting(cfg);
    EXPECT_EQ(AddressBy(*GetCryptoClient(), *mnemonic), c.want) << "crypto=" << c.crypto;
  }
}

}  // namespace
}  // namespace chainclient
