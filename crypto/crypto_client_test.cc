/*
 * Drives both suites through their public functions along the path an account takes: mnemonic,
 * account, key JSON, parsed key, signature, verification. Two tables of fixed inputs pin the exact
 * results, while other tests pass the output of one step to the next or give one suite's data to
 * the other. The table tests skip themselves when the environment sets an account password, since
 * their expected results depend on it. The last test feeds randomly damaged texts to both clients
 * and checks what reaches stderr.
 */
#include "crypto/crypto_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/hdwallet/mnemonic.h"
#include "crypto/test_support.h"

namespace crypto {
namespace {

struct SuiteCase {
  const char* name;
  Suite suite;
  std::unique_ptr<CryptoClient> (*make)();
};
const SuiteCase kSuites[] = {{"xchain", Suite::kXchain, NewXchainCryptoClient},
                             {"gm", Suite::kGm, NewGmCryptoClient}};

// Each step takes its input from the one before, so the first failed ASSERT ends the test. No
// value is fixed in advance: this shows that the steps agree with each other, and the tables below
// show that they agree with known results.
TEST(CryptoClient, NewMnemonicDerivesSignsAndVerifies) {
  for (const SuiteCase& sc : kSuites) {
    for (int language : {kLanguageSimplifiedChinese, kLanguageEnglish}) {
      SCOPED_TRACE(std::string(sc.name) + " language " + std::to_string(language));
      auto client = sc.make();
      auto mnemonic = NewAccountMnemonic(sc.suite, language);
      ASSERT_TRUE(mnemonic.has_value()) << mnemonic.error().text();
      auto account = client->RetrieveAccountByMnemonic(*mnemonic, language);
      ASSERT_TRUE(account.has_value()) << account.error().text();
      // EntropyByte holds the derived seed, not the entropy behind the words: a 12-word sentence
      // has 16 bytes of entropy and still gives 40 bytes here.
      EXPECT_EQ(account->EntropyByte.size(), 40u);
      EXPECT_EQ(account->Mnemonic, *mnemonic);
      auto address = AddressFromKeyJson(account->JsonPublicKey);
      ASSERT_TRUE(address.has_value()) << address.error().text();
      EXPECT_EQ(*address, account->Address);
      auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
      ASSERT_TRUE(key.has_value()) << key.error().text();
      const std::string digest(32, '\x5a');
      auto sig = client->SignECDSA(*key, digest);
      ASSERT_TRUE(sig.has_value()) << sig.error().text();
      auto ok = VerifySignature(account->JsonPublicKey, digest, *sig);
      ASSERT_TRUE(ok.has_value()) << ok.error().text();
      EXPECT_TRUE(*ok);
      // The last bit of every byte differs from the signed digest. The expected outcome is a
      // result holding false; errors are kept for cases such as an unusable key.
      auto bad = VerifySignature(account->JsonPublicKey, std::string(32, '\x5b'), *sig);
      ASSERT_TRUE(bad.has_value());
      EXPECT_FALSE(*bad);
    }
  }
}

// Known accounts under the default password text, made once from fixed
// entropy with GenerateMnemonic and checked against a separate computation
// (PBKDF2, the curve arithmetic of the openssl tool, the address hashes).
struct KnownAccount {
  Suite suite;
  int language;
  // The last byte is the suite's tag, 10 for xchain and 20 for gm, and the length sets the word
  // count: 16 bytes give 12 words, 24 give 18 and 32 give 24.
  const char* entropy_hex;
  const char* mnemonic;
  const char* address;
  const char* public_key;
};
const KnownAccount kKnownAccounts[] = {
    {Suite::kXchain, 1, "258aef54b91e83e84db2177ce146ab10", "收 客 炒 庆 旬 闷 精 台 召 理 循 百",
     "d5w4uLd7QT7f6VbzP3y8Hjbj3mvQSzJrD",
     R"({"Curvname":"P-256","X":70241200708580653330669457517787474783778060594883738704390943311343548739850,"Y":91348612375982785832570925596745142712348124130896580328930547484131282708135})"},
    {Suite::kXchain, 2, "4aaf1479de43a80d72d73ca1066bd010",
     "enjoy judge bunker route dentist allow slender travel patient crew village candy",
     "c25Q3LGpxNvgQYuJjAEpGjVNXqQVoB2ig",
     R"({"Curvname":"P-256","X":37561525522002247755719630671090574572186596174919675756292685813806888857630,"Y":101031243819644498562715291154669709519278811846825199687406376571761799369195})"},
    {Suite::kXchain, 1, "6fd4399e0368cd3297fc61c62b90f55abf2489ee53b81d82e74cb1167be04510",
     "尼 轨 讨 多 粗 奴 旧 遗 瓷 烈 细 碰 姜 态 氮 剧 论 题 漆 酒 晚 歪 没 自",
     "hdddGDWFrov6Ju7qo7a7F41pNbUNQVDbU",
     R"({"Curvname":"P-256","X":81648809360083198200777775296115418766684415713408318440776851705392799120328,"Y":101108302414410972529638299770940212785964843932343928970637328003377141652414})"},
    {Suite::kGm, 1, "94f95ec3288df257bc2186eb50b51a20", "键 秒 鬼 径 仰 节 丢 复 肚 退 武 艺",
     "pj1UgHTen6vyCzweCykCnUFB7ZiDuPqBq",
     R"({"Curvname":"SM2-P-256","X":58917912557541910945217022920685672269628413697962000529524228938795904902493,"Y":50380289797454779312300736621694081030605407291924779421705374447131770467350})"},
    {Suite::kGm, 2, "b91e83e84db2177ce146ab1075da3f20",
     "ribbon village wheel opinion cannon salmon lunar step away put more door",
     "yLqrfiwRHJvqBdDZohES4dwVsuP2hi6jc",
     R"({"Curvname":"SM2-P-256","X":66723686315682009562369866667990445380134800373626741281557240376971567038706,"Y":75055537053266509836645452596327400406865149350561374511713315610963652448457})"},
    {Suite::kGm, 1, "de43a80d72d73ca1066bd0359aff64c92e93f85dc2278c20",
     "吐 期 作 寺 呼 投 及 零 市 估 陕 您 迈 蔡 剧 态 遗 主", "u6NWu1WNfk8MPTJSAmZdq3CbSSMSCVTHd",
     R"({"Curvname":"SM2-P-256","X":102982622912125685648544066872773810873387283447875488000676295893671791526003,"Y":46539817709871146555755857824044510726161547770368579704546321491067525228218})"},
};

// Reads two digits at a time, so "258a" becomes the bytes 0x25 and 0x8a. A last odd digit is left
// out, and an empty text gives an empty string.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(CryptoClient, KnownAccounts) {
  // Being set is enough, even to an empty value: getenv then returns a non-null pointer.
  if (std::getenv("TROVEXACON_ACCOUNT_PASSWORD") != nullptr) {
    GTEST_SKIP() << "the table holds accounts of the default password text";
  }
  for (const KnownAccount& k : kKnownAccounts) {
    SCOPED_TRACE(k.mnemonic);
    // The sentence is rebuilt from its entropy first, which tests word list and checksum apart
    // from key derivation. The suite is passed because the checksum hash differs between the
    // suites.
    auto mnemonic = hdwallet::GenerateMnemonic(k.suite, FromHex(k.entropy_hex), k.language);
    ASSERT_TRUE(mnemonic.has_value());
    EXPECT_EQ(*mnemonic, k.mnemonic);
    auto client = k.suite == Suite::kGm ? NewGmCryptoClient() : NewXchainCryptoClient();
    auto account = client->RetrieveAccountByMnemonic(k.mnemonic, k.language);
    ASSERT_TRUE(account.has_value()) << account.error().text();
    EXPECT_EQ(account->Address, k.address);
    EXPECT_EQ(account->JsonPublicKey, k.public_key);
    EXPECT_EQ(AddressFromKeyJson(account->JsonPrivateKey).value(), k.address);
  }
}

// Texts the table above does not reach: 15 and 21 words, English sentences
// longer than one SHA-512 block (the PBKDF2 password is then hashed first), and
// white space other than single spaces, kept as received. Checked against a
// separate computation of every step (word indexes, checksum, PBKDF2, the curve
// arithmetic, the address hashes); the expected seed is the 40-byte one.
struct KnownText {
  Suite suite;
  int language;
  const char* canonical;  // the words joined by single spaces
  const char* lead;       // written before the first word
  const char* separator;  // written between the words
  const char* trail;      // written after the last word
  const char* seed_hex;
  const char* address;
  const char* public_key;
};
const KnownText kKnownTexts[] = {
    {Suite::kXchain, 2,
     "science youth lounge dutch crowd click oil valve october aim puzzle often ten legend advice "
     "document advice choice limb avoid mouse airport core adult",
     "\xe3\x80\x80", " \t", "\n",
     "0fa5c76f493ef0ca3577587b1c932e653db60c9ed75429e710ed6b135cb2e9de2d56e2176f953b7d",
     "nTo2BfHcASpWWHSCU3gFJdBUjyRT79Ers",
     // Y has 75 digits: nothing is padded in the JSON text.
     R"({"Curvname":"P-256","X":67511944505259239822463920218795361276199563729206405047381776140400253889611,"Y":503243749364120090753440413162620456191321046516684550811415604277685101297})"},
    {Suite::kGm, 2,
     "merry hurdle address run swim jealous afraid hamster guide essence vibrant that universe "
     "fringe notice",
     "", " ", "",
     "71a2d8824de096b1e7e6cb0a001134bac920ae2c081b2391311934468e4fba2d343e6279097fe625",
     "244TnVXFV3LgM2mSVwgyKottXAc9hQwNTq",
     R"({"Curvname":"SM2-P-256","X":22303319973512487169498269447645994571993487346914301650250831511096475524169,"Y":25956058358272692069446391615626766592505898520019807104059244094763854989024})"},
    {Suite::kXchain, 1, "移 旱 纺 我 据 纳 条 疗 三 害 湿 象 塘 民 谈 七 质 勒 树 段 尚", "",
     "\xe3\x80\x80", "\xe3\x80\x80",
     "414f7055845b71de9de10997389b010535a9aa49ee7c156011c4425b291e37e5b3e98aebba8fbf82",
     "aaWJZKtXmcXbcZNoNeGiSW1wNNE8KUCvu",
     R"({"Curvname":"P-256","X":84076268825838960687828379942647767534507634801918554130740752742966903077211,"Y":76238255262055010976088151066157182954569309673325688078213386908039458235195})"},
    {Suite::kGm, 2,
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
     "witness trust",
     "", " ", "",
     "f21357343ef18e81a2d4dfa0e44c1202dd7d0f9cb429af5c283e6b8fdc8d2a51c064e626ce280a56",
     "26K4AS5NUarnPF1QZ3u4YHEqGCHmBcG9gp",
     R"({"Curvname":"SM2-P-256","X":82764992287807140070738638492873038485842875983561369495957850522498862792338,"Y":81620062945700700014787190870731432126032855352376695382623725757443609816767})"},
};

TEST(CryptoClient, KnownAccountsOfUnusualTexts) {
  if (std::getenv("TROVEXACON_ACCOUNT_PASSWORD") != nullptr) {
    GTEST_SKIP() << "the table holds accounts of the default password text";
  }
  for (const KnownText& k : kKnownTexts) {
    SCOPED_TRACE(k.canonical);
    std::string text = k.lead;
    std::string_view rest = k.canonical;
    // Each pass moves one word and the row's separator into text and cuts the word from rest. With
    // "a b c" the loop adds a, then b; c has no space after it, so it is left for the line after
    // the loop, which puts trail behind it.
    for (size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
      text += std::string(rest.substr(0, space)) + k.separator;
      rest.remove_prefix(space + 1);
    }
    text += std::string(rest) + k.trail;
    auto client = k.suite == Suite::kGm ? NewGmCryptoClient() : NewXchainCryptoClient();
    auto account = client->RetrieveAccountByMnemonic(text, k.language);
    ASSERT_TRUE(account.has_value()) << account.error().text();
    EXPECT_EQ(account->Mnemonic, text);
    // A wrong seed points to the steps up to PBKDF2, a right seed with a wrong address to the
    // steps after it.
    EXPECT_EQ(test_support::Hex(account->EntropyByte), k.seed_hex);
    EXPECT_EQ(account->Address, k.address);
    EXPECT_EQ(account->JsonPublicKey, k.public_key);
  }
}

// Gives each known sentence to the suite it was not made for. Were one accepted, the same words
// would open two different accounts.
TEST(CryptoClient, OneMnemonicServesOneSuite) {
  for (const KnownAccount& k : kKnownAccounts) {
    auto other = k.suite == Suite::kGm ? NewXchainCryptoClient() : NewGmCryptoClient();
    auto account = other->RetrieveAccountByMnemonic(k.mnemonic, k.language);
    ASSERT_FALSE(account.has_value()) << k.mnemonic;
    // Normally the checksum hash already differs; otherwise the tag byte does.
    std::string text = account.error().text();
    // Which error comes depends on the sentence. Twelve words hold 132 bits, 128 of entropy and 4
    // of checksum, so two unrelated hashes agree about once in 16 sentences; then the checksum
    // passes and the tag byte has to stop it.
    EXPECT_TRUE(text == "The checksum within the Mnemonic sentence incorrect" ||
                text.starts_with("Only cryptoGraphy "))
        << text;
  }
  // Same entropy, each suite's own checksum: the tag byte decides.
  std::string entropy(16, '\x33');
  // Marks the entropy as xchain's, while the next statement gives it the gm checksum. The message
  // shows the tag 0x10 as [1] and names the gm tag, 0x20, as [2].
  entropy.back() = '\x10';
  std::string as_gm(hdwallet::GenerateMnemonic(Suite::kGm, entropy, kLanguageEnglish).value().view());
  auto gm = NewGmCryptoClient()->RetrieveAccountByMnemonic(as_gm, kLanguageEnglish);
  ASSERT_FALSE(gm.has_value());
  EXPECT_EQ(gm.error().text(),
            "Only cryptoGraphy Gm[2] is supported in this version, this cryptoGraphy is [1].");
}

TEST(CryptoClient, KeyJsonOfOneSuiteIsRejectedByTheOther) {
  for (const SuiteCase& sc : kSuites) {
    auto own = sc.make();
    auto other = sc.suite == Suite::kGm ? NewXchainCryptoClient() : NewGmCryptoClient();
    auto account = own->RetrieveAccountByMnemonic(
        NewAccountMnemonic(sc.suite, kLanguageEnglish).value(), kLanguageEnglish);
    ASSERT_TRUE(account.has_value());
    // Capture starts after the account is made, so the log holds only what this one call writes.
    testing::internal::CaptureStderr();
    auto key = other->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
    // Read before the assertions, since a failed ASSERT returns at once and would leave stderr
    // captured for later tests.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(key.has_value());
    std::string curve = sc.suite == Suite::kGm ? "SM2-P-256" : "P-256";
    EXPECT_EQ(key.error().text(), "curve [" + curve + "] is not supported yet.");
    EXPECT_TRUE(log.ends_with(" curve [" + curve + "] is not supported yet.\n")) << log;
    // Nothing secret reaches the log.
    EXPECT_EQ(log.find(account->JsonPrivateKey), std::string::npos);
  }
}

TEST(CryptoClient, ToolsRejectBadKeyTexts) {
  const std::string digest(32, '\x01');
  const std::string der("\x30\x06\x02\x01\x01\x02\x01\x01", 8);
  struct Case {
    std::string json, error;
  };
  // A missing Y gives the unsupported-curve error even though P-256 is supported, so that text
  // also covers incomplete keys. The point (1, 2) lies on neither curve, and that is an error
  // rather than a false result.
  const std::vector<Case> cases = {
      {R"({"Curvname":"P-384","X":1,"Y":2})",
       "This cryptography curve[P-384] has not been supported yet."},
      {R"({"Curvname":"P-256","X":1})",
       "This cryptography curve[P-256] has not been supported yet."},
      {R"({"Curvname":"SM2-P-256","X":1,"Y":2})",
       "the public key is not a point of curve SM2-P-256"},
      {R"({"Curvname":"P-256","X":1,"Y":2})", "the public key is not a point of curve P-256"},
  };
  for (const Case& c : cases) {
    auto r = VerifySignature(c.json, digest, der);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(VerifySignature("not json", digest, der).has_value());
  EXPECT_FALSE(AddressFromKeyJson("not json").has_value());
  // Curve names match only in their exact case, and the error repeats the name as it was written.
  EXPECT_EQ(AddressFromKeyJson(R"({"Curvname":"p-256","X":1,"Y":2})").error().text(),
            "This cryptography curve[p-256] has not been supported yet.");
}

TEST(CryptoClient, NewAccountMnemonicsAreFreshTwelveWordSentences) {
  for (const SuiteCase& sc : kSuites) {
    auto a = NewAccountMnemonic(sc.suite, kLanguageSimplifiedChinese).value();
    auto b = NewAccountMnemonic(sc.suite, kLanguageSimplifiedChinese).value();
    // With 120 random bits behind each sentence, two equal ones mean a broken random source, not
    // bad luck.
    EXPECT_NE(a, b);
    auto entropy = hdwallet::GetEntropyFromMnemonic(sc.suite, a, kLanguageSimplifiedChinese);
    ASSERT_TRUE(entropy.has_value());
    EXPECT_EQ(entropy->size(), 16u);
    EXPECT_EQ(uint8_t(entropy->view().back()), sc.suite == Suite::kGm ? 0x20 : 0x10);
  }
  for (const SuiteCase& sc : kSuites) {
    // The entropy behind them is 16, 24 and 32 bytes, the tag included: for 18 words, 184 random
    // bits and 8 tag bits make 192.
    for (int words : {12, 18, 24}) {
      auto m = NewAccountMnemonic(sc.suite, kLanguageEnglish, words);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(hdwallet::GetWordsFromValidMnemonicSentence(*m, kLanguageEnglish)->size(),
                size_t(words));
      auto account = sc.make()->RetrieveAccountByMnemonic(*m, kLanguageEnglish);
      EXPECT_TRUE(account.has_value()) << account.error().text();
    }
    // 15 and 21 words are refused for new sentences only; the table of unusual texts shows that
    // sentences of these lengths can still be read.
    for (int words : {0, 15, 21, 25}) {
      auto m = NewAccountMnemonic(sc.suite, kLanguageEnglish, words);
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(m.error().Is(hdwallet::ErrMnemonicNumNotValid()));
    }
  }
  auto bad = NewAccountMnemonic(Suite::kXchain, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "This language has not been supported yet.");
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {

// Damaged inputs of every kind give error values (or, for harmless damage,
// results); none may crash or print anything but the curve notice.
TEST(CryptoClient, DamagedInputsNeverCrash) {
  auto client = NewXchainCryptoClient();
  auto gm = NewGmCryptoClient();
  // Random in each run, whereas the generator below starts from a fixed state, so two runs damage
  // different texts with the same stream of numbers.
  const std::string mnemonic =
      NewAccountMnemonic(Suite::kXchain, kLanguageSimplifiedChinese).value();
  const std::string key_json(client->RetrieveAccountByMnemonic(mnemonic, 1)->JsonPrivateKey.view());
  uint64_t state = 12345;
  // A linear congruential generator modulo 2^64, where the unsigned product simply wraps. The low
  // bits of such a generator repeat after short periods, so the top 31 bits are returned, which
  // also fit an int.
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  testing::internal::CaptureStderr();
  for (int i = 0; i < 400; ++i) {
    std::string json = key_json, text = mnemonic;
    // The limit is drawn anew at every test of the condition. The first pass runs whatever is
    // drawn, a second needs a draw of 1 or more, a third 2 or more and a fourth 3, so there are
    // one to four writes to each text, four being the rarest.
    for (int k = 0; k < 1 + int(next() % 4); ++k) {
      json[next() % json.size()] = char(next());
      text[next() % text.size()] = char(next());
    }
    // About one text in three is also cut short, to a length from 0 to one less than before, so
    // empty input can occur.
    if (next() % 3 == 0) json.resize(next() % json.size());
    for (const CryptoClient* c : {client.get(), gm.get()}) {
      // Damage to the digits can leave readable JSON with wrong numbers; if a key comes out of it,
      // signing with it is tried as well.
      if (auto key = c->GetEcdsaPrivateKeyFromJsonStr(json)) {
        (void)c->SignECDSA(*key, std::string(32, 'z'));
      }
      (void)c->RetrieveAccountByMnemonic(text, kLanguageSimplifiedChinese);
    }
    (void)VerifySignature(json, std::string(32, 'z'), json);
    (void)AddressFromKeyJson(json);
  }
  std::string log = testing::internal::GetCapturedStderr();
  // Walks the log line by line; an empty log passes.
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    // A last line without its newline must stop the test: npos + 1 wraps to 0, and the loop would
    // start over for ever.
    ASSERT_NE(end, std::string::npos);
    std::string line = log.substr(pos, end - pos);
    EXPECT_NE(line.find(" curve ["), std::string::npos) << line;
    pos = end + 1;
  }
}

}  // namespace
}  // namespace crypto
