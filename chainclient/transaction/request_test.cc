/*
 * Checks the shared errors, the account rules and the building of requests, without a node. Error
 * texts are compared in full and error identity through Is, since callers may depend on either.
 * Several cases give input that breaks two rules at once, or add a step that must not run, to fix
 * the order of checks as well as their outcome. Tests that read the configuration install a
 * default one first and reset it at the end.
 */
#include "chainclient/transaction/request.h"

#include <gtest/gtest.h>

#include "chainclient/config/config.h"
#include "chainclient/transaction/errors.h"
#include "crypto/crypto_client.h"

namespace chainclient {
namespace {

// Equality goes by identity and not by text: two calls to ErrInvalidAmount compare equal, while a
// new error with the same words does not.
TEST(SharedErrorsTest, TextsAndIdentity) {
  EXPECT_EQ(ErrInvalidAmount().text(), "invalid amount");
  EXPECT_EQ(ErrInvalidAccount().text(), "invalid account");
  EXPECT_EQ(ErrInvalidContractAccount().text(), "conrtact account must be numbers of length 16");
  EXPECT_EQ(ErrInvalidParam().text(), "Parmeter invalid");
  EXPECT_TRUE(ErrInvalidAmount() == ErrInvalidAmount());
  EXPECT_FALSE(common::Error("invalid amount") == ErrInvalidAmount());
}

// The text must start with XC and 16 ASCII digits; what follows is not examined. So 19 digits pass
// and so does a missing "@xuper", while 15 digits, a lower-case prefix or a leading blank fail.
TEST(AccountTest, SetContractAccountIsAPrefixCheck) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"XC1234567890123456@xuper", true},
      {"XC1234567890123456", true},
      {"XC1234567890123456789", true},
      {"XC123456789012345a", false},
      {"XC123456789012345", false},
      {"xc1234567890123456", false},
      {" XC1234567890123456", false},
      {"XC12345678901234\xd9\xa3\xd9\xa3", false},  // Arabic-Indic digits are not \d
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh account for each row lets the failing rows show that nothing was stored and that
    // GetAuthRequire falls back to the bare address.
    Account a;
    a.Address = "addr";
    auto st = a.SetContractAccount(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.GetContractAccount(), c.text);
      EXPECT_EQ(a.GetAuthRequire(), std::string(c.text) + "/addr");
    } else {
      EXPECT_TRUE(st.error().Is(ErrInvalidContractAccount()));
      EXPECT_FALSE(a.HasContractAccount());
      EXPECT_EQ(a.GetAuthRequire(), "addr");
    }
  }
}

TEST(AccountTest, FailedSetKeepsEarlierContractAccount) {
  Account a;
  ASSERT_TRUE(a.SetContractAccount("XC1111111111111111@xuper"));
  // Fifteen digits and an x: the refused text must not overwrite or clear the account stored just
  // before.
  EXPECT_FALSE(a.SetContractAccount("XC111111111111111x"));
  EXPECT_EQ(a.GetContractAccount(), "XC1111111111111111@xuper");
}

// The mnemonic is generated on the spot, so there are no fixed keys to compare with. The expected
// account comes from asking the crypto suite directly with the same words.
TEST(AccountTest, RetrieveAccountUsesTheConfiguredSuite) {
  ResetInstanceForTesting(std::optional<CommConfig>(std::in_place));
  auto mnemonic = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageEnglish);
  ASSERT_TRUE(mnemonic);
  auto acc = RetrieveAccount(*mnemonic, crypto::kLanguageEnglish);
  ASSERT_TRUE(acc) << acc.error().text();
  auto direct = crypto::NewXchainCryptoClient()->RetrieveAccountByMnemonic(
      *mnemonic, crypto::kLanguageEnglish);
  ASSERT_TRUE(direct);
  EXPECT_EQ(acc->Address, direct->Address);
  EXPECT_EQ(acc->PrivateKey, direct->JsonPrivateKey);
  EXPECT_EQ(acc->PublicKey, direct->JsonPublicKey);
  EXPECT_EQ(acc->Mnemonic, *mnemonic);
  EXPECT_FALSE(acc->HasContractAccount());

  // The suite's own error text must come through without a prefix, so it is compared with a direct
  // call on the same bad words.
  auto bad = RetrieveAccount("not a mnemonic at all", crypto::kLanguageEnglish);
  ASSERT_FALSE(bad);
  auto bad_direct = crypto::NewXchainCryptoClient()->RetrieveAccountByMnemonic(
      "not a mnemonic at all", crypto::kLanguageEnglish);
  ASSERT_FALSE(bad_direct);
  EXPECT_EQ(bad.error().text(), bad_direct.error().text());
  ResetInstanceForTesting(std::nullopt);
}

TEST(RequestTest, NewInvokeContractRequestChecksInOrder) {
  Account acc;
  acc.Address = "addr";
  // This call breaks both rules, a null account and three empty names; getting "invalid initiator"
  // proves that the account is checked first.
  auto no_from = NewInvokeContractRequest(nullptr, "", "", "", {});
  ASSERT_FALSE(no_from);
  EXPECT_EQ(no_from.error().text(), "invalid initiator");

  auto empty = NewInvokeContractRequest(&acc, "", "", "", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrInvalidParam()));

  // Module, name and method are filled one at a time to show that the request is refused only when
  // all three are empty.
  for (auto [m, n, me] : {std::tuple{"wasm", "", ""}, {"", "c", ""}, {"", "", "m"}}) {
    EXPECT_TRUE(NewInvokeContractRequest(&acc, m, n, me, {})) << m << n << me;
  }

  auto req = NewInvokeContractRequest(&acc, "wasm", "trovexacon", "queryRecords", {{"id", "7"}});
  ASSERT_TRUE(req);
  // Compares addresses: the request refers to the caller's account and holds no copy.
  EXPECT_EQ(req->initiatorAccount, &acc);
  EXPECT_EQ(req->module, "wasm");
  EXPECT_EQ(req->contractName, "trovexacon");
  EXPECT_EQ(req->methodName, "queryRecords");
  EXPECT_EQ(req->args, (std::map<std::string, std::string>{{"id", "7"}}));
  EXPECT_EQ(req->transferTo, "");
  EXPECT_EQ(req->transferAmount, "");
}

TEST(RequestTest, ArgumentsForWasmAndEvm) {
  // The keys are given out of order so that the EVM result shows the sorting, with "a" before "b".
  // The angle brackets show JSON escaping, while the wasm form leaves the same bytes untouched.
  std::map<std::string, std::string> args{{"b", "2"}, {"a", "<x>"}};
  auto wasm = generateInvokeArgs(args, "wasm");
  ASSERT_TRUE(wasm);
  EXPECT_EQ(*wasm, args);
  auto evm = generateInvokeArgs(args, "evm");
  ASSERT_TRUE(evm);
  EXPECT_EQ(*evm, (std::map<std::string, std::string>{{"input", R"({"a":"\u003cx\u003e","b":"2"})"},
                                                      {"jsonEncoded", "true"}}));
  auto tricky = convertToEvmArgs({{"k&", "\xff\"\n"}});
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->at("input"), R"({"k\u0026":"\ufffd\"\n"})");
  auto none = convertToEvmArgs({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("input"), "{}");
  EXPECT_EQ(generateInvokeArgs({}, "wasm")->size(), 0u);
  // Only exactly "evm" takes the JSON form.
  EXPECT_EQ(*generateInvokeArgs(args, "EVM"), args);
}

TEST(RequestTest, OptionsSetEveryField) {
  auto opts = initOpts({WithOnlyFeeFromAccount(), WithFee("5"), WithBcname("chain2"),
                        WithContractInvokeAmount("9"), WithDesc("d"),
                        WithOtherAuthRequire({"x", "y"}), WithNotPost()});
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->onlyFeeFromAccount);
  EXPECT_EQ(opts->fee, "5");
  EXPECT_EQ(opts->bcname, "chain2");
  EXPECT_EQ(opts->contractInvokeAmount, "9");
  EXPECT_EQ(opts->desc, "d");
  EXPECT_EQ(opts->otherAuthRequire, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(opts->notPost);

  auto empty = initOpts({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->onlyFeeFromAccount);
  EXPECT_TRUE(empty->fee.empty() && empty->bcname.empty() && empty->otherAuthRequire.empty());

  // A failing option sits between a good one and one that records whether it ran. The expected
  // result is the wrapped error text, with the last option never called.
  RequestOption failing = [](requestOptions&) -> common::Status { return common::Fail("nope"); };
  bool later_ran = false;
  RequestOption later = [&later_ran](requestOptions&) -> common::Status {
    later_ran = true;
    return {};
  };
  auto bad = initOpts({WithFee("1"), failing, later});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "option failed: nope");
  EXPECT_FALSE(later_ran);
}

TEST(RequestTest, NewRequestNeedsContractAccountForFeeFromAccount) {
  auto none = NewRequest(nullptr, "wasm", "c", "m", {}, "", "", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "initiator can not be nil");

  Account acc;
  acc.Address = "addr";
  auto bad = NewRequest(&acc, "wasm", "c", "m", {}, "", "", {WithOnlyFeeFromAccount()});
  ASSERT_FALSE(bad);
  // The text joins the message and its cause with a colon, and Is must still find the cause inside
  // the wrapped error.
  EXPECT_EQ(bad.error().text(),
            "initiator contract account can not be nil when set fee from account.: "
            "invalid account");
  EXPECT_TRUE(bad.error().Is(ErrInvalidAccount()));

  // The same account and option are accepted once a contract account is set, so its absence was
  // the sole reason for the refusal above.
  ASSERT_TRUE(acc.SetContractAccount("XC1234567890123456@xuper"));
  auto ok =
      NewRequest(&acc, "wasm", "c", "m", {{"k", "v"}}, "to", "12", {WithOnlyFeeFromAccount()});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transferTo, "to");
  EXPECT_EQ(ok->transferAmount, "12");
  EXPECT_TRUE(ok->opt.onlyFeeFromAccount);
}

}  // namespace
}  // namespace chainclient
