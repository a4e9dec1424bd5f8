// The proposal's derived values and request building, without remote calls.
#include "chainclient/transaction/proposal.h"

#include <gtest/gtest.h>

#include "chainclient/testing/offline_client.h"
#include "chainclient/transaction/errors.h"

namespace chainclient {
namespace {

// Each row holds an input, whether it should parse, and either the value or the complete error
// text. The magnitude 9223372036854775808 is accepted with a minus sign and out of range without
// one. Input is judged from left to right: in "99999999999999999999x" the digits pass the 64-bit
// limit before the x is reached, so the error is about range and not syntax. Underscores, leading
// blanks and hex prefixes are refused.
TEST(ParseInt64Test, TextsOfTheIntegerParser) {
  struct {
    const char* text;
    bool ok;
    int64_t value;
    const char* error;
  } cases[] = {
      {"0", true, 0, ""},
      {"+15", true, 15, ""},
      {"-15", true, -15, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", false, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", false, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"abc", false, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"1_000", false, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {" 1", false, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"-", false, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"0x10", false, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1\"\n", false, 0, R"(strconv.ParseInt: parsing "1\"\n": invalid syntax)"},
      // Non-ASCII input: printable characters as they are, stray bytes as \xNN each,
      // non-printable characters as \uNNNN, even when mixed in one text.
      {"\xe4\xb8\xad", false, 0, "strconv.ParseInt: parsing \"\xe4\xb8\xad\": invalid syntax"},
      {"1\xe4\xb8\xad\xff", false, 0,
       "strconv.ParseInt: parsing \"1\xe4\xb8\xad\\xff\": invalid syntax"},
      {"1\xe2\x80\xa8", false, 0, R"(strconv.ParseInt: parsing "1\u2028": invalid syntax)"},
      {"\xc2\xa0\x31", false, 0, R"(strconv.ParseInt: parsing "\u00a01": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.text);
    // This has to stop the test on a mismatch: below, *r needs a result with a value and r.error()
    // one with an error.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Supplies an account, an offline client and short builders for requests and proposals. Proposals
// and requests keep raw pointers, so the fixture's members must stay alive for the whole test
// body.
class ProposalTest : public ::testing::Test {
 protected:
  // The default configuration is put in place before the client is constructed, and TearDown
  // resets it so that the next test does not start from this one's settings.
  void SetUp() override {
    ResetInstanceForTesting(CommConfig{});
    client_ = std::make_unique<testing_support::OfflineClient>();
    account_.Address = "addrA";
  }
  void TearDown() override { ResetInstanceForTesting(std::nullopt); }

  // The proposal keeps the addresses of req and cfg, so pass named objects that live longer than
  // the result; a temporary CommConfig would leave it dangling. If creation fails, the expectation
  // is recorded and nullptr comes back.
  std::unique_ptr<Proposal> Make(const Request& req, const CommConfig& cfg) {
    auto p = Proposal::NewProposal(client_.get(), &req, &cfg);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
  // The request points at account_ and does not copy it, so a contract account set later is also
  // seen through requests built earlier. The defaults describe a contract call with one argument
  // and no transfer.
  Request Req(std::vector<RequestOption> opts = {}, std::string module = "wasm",
              std::string contract = "trovexacon") {
    auto r = NewRequest(&account_, module, contract, "m", {{"k", "v"}}, "", "", opts);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }

  std::unique_ptr<testing_support::OfflineClient> client_;
  // Starts with an address and no contract account; tests that need one call SetContractAccount
  // themselves.
  Account account_;
};

TEST_F(ProposalTest, NewProposalNeedsAllThree) {
  Request req = Req();
  CommConfig cfg;
  // The first row names the tuple type and the other two braced rows take theirs from it. Each row
  // nulls a different pointer, and the same error text is expected for all three.
  for (auto [x, r, c] :
       {std::tuple<ChainAccess*, const Request*, const CommConfig*>{nullptr, &req, &cfg},
        {client_.get(), nullptr, &cfg},
        {client_.get(), &req, nullptr}}) {
    auto p = Proposal::NewProposal(x, r, c);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "new proposal failed, parameters can not be nil");
  }
}

TEST_F(ProposalTest, VersionAndDerivedValues) {
  Request req = Req();
  CommConfig off;
  // The 9 is there to be ignored: with compliance checks off the version stays 3 whatever is
  // configured. With checks on it comes from the configuration, giving 0 when left unset and 9
  // when set.
  off.TxVersion = 9;
  auto p = Make(req, off);
  EXPECT_EQ(p->txVersion, 3);
  EXPECT_EQ(p->getChainName(), "xuper");
  EXPECT_EQ(p->getInitiator(), "addrA");

  CommConfig on;
  on.ComplianceCheck.IsNeedComplianceCheck = true;
  EXPECT_EQ(Make(req, on)->txVersion, 0);
  on.TxVersion = 9;
  EXPECT_EQ(Make(req, on)->txVersion, 9);

  // req was built before this call but still sees the contract account through its pointer. With
  // checks off the initiator becomes that account; with checks on it stays addrA.
  ASSERT_TRUE(account_.SetContractAccount("XC1234567890123456@xuper"));
  EXPECT_EQ(Make(req, off)->getInitiator(), "XC1234567890123456@xuper");
  EXPECT_EQ(Make(req, on)->getInitiator(), "addrA");
  // This request can be built only now, because NewRequest refuses fee-from-account while the
  // account has no contract account. Although checks are off, that option brings the initiator
  // back to the plain address.
  Request fee_from = Req({WithOnlyFeeFromAccount(), WithBcname("side")});
  auto pf = Make(fee_from, off);
  EXPECT_EQ(pf->getInitiator(), "addrA");
  EXPECT_EQ(pf->getChainName(), "side");
}

// The total adds transfer amount, fee, invoke amount and endorser fee, with empty text counting as
// 0: 100 + 20 + 3 = 123 in "all_parts". Fee-from-account drops the 20 and leaves 0. The endorser
// fee of 10 joins only when both compliance switches are on, so a transfer of 1 gives 11 or stays
// 1. A sum beyond the 64-bit range is reported as "invalid amount" and does not wrap.
TEST_F(ProposalTest, TotalAmount) {
  struct {
    const char* name;
    std::string transfer;
    std::vector<RequestOption> opts;
    bool compliance, compliance_fee;
    int64_t fee_setting;
    bool ok;
    int64_t total;
    const char* error;
  } cases[] = {
      {"nothing", "", {}, false, false, 10, true, 0, ""},
      {"all_parts",
       "100",
       {WithFee("20"), WithContractInvokeAmount("3")},
       false,
       false,
       10,
       true,
       123,
       ""},
      {"fee_from_account_leaves_fee_out",
       "",
       {WithFee("20"), WithOnlyFeeFromAccount()},
       false,
       false,
       10,
       true,
       0,
       ""},
      {"endorser_fee", "1", {}, true, true, 10, true, 11, ""},
      {"endorser_fee_needs_both_switches", "1", {}, false, true, 10, true, 1, ""},
      {"endorser_fee_switch_off", "1", {}, true, false, 10, true, 1, ""},
      {"negative_parts_add", "-5", {WithFee("2")}, false, false, 10, true, -3, ""},
      {"bad_transfer",
       "1.5",
       {},
       false,
       false,
       10,
       false,
       0,
       R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"bad_invoke_amount",
       "",
       {WithContractInvokeAmount("x")},
       false,
       false,
       10,
       false,
       0,
       R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"sum_overflows",
       "9223372036854775807",
       {WithFee("1")},
       false,
       false,
       10,
       false,
       0,
       "invalid amount"},
  };
  // Needed by the fee-from-account row, whose request would otherwise be refused before a total
  // could be computed.
  ASSERT_TRUE(account_.SetContractAccount("XC1234567890123456@xuper"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest(&account_, "wasm", "trovexacon", "m", {}, c.transfer.empty() ? "" : "to",
                        c.transfer, c.opts);
    // Rows with bad amounts pass this point too: NewRequest stores "1.5" and "x" as text, and
    // parsing fails later in calcTotalAmount.
    ASSERT_TRUE(r);
    CommConfig cfg;
    cfg.ComplianceCheck.IsNeedComplianceCheck = c.compliance;
    cfg.ComplianceCheck.IsNeedComplianceCheckFee = c.compliance_fee;
    cfg.ComplianceCheck.ComplianceCheckEndorseServiceFee = c.fee_setting;
    auto total = Make(*r, cfg)->calcTotalAmount();
    ASSERT_EQ(total.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*total, c.total);
    } else {
      EXPECT_EQ(total.error().text(), c.error);
    }
  }
}

TEST_F(ProposalTest, InvokeRequests) {
  CommConfig cfg;
  Request plain = Req({WithContractInvokeAmount("42")});
  auto list = Make(plain, cfg)->genInvokeRequests();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].module_name(), "wasm");
  EXPECT_EQ((*list)[0].contract_name(), "trovexacon");
  EXPECT_EQ((*list)[0].method_name(), "m");
  EXPECT_EQ((*list)[0].args().at("k"), "v");
  EXPECT_EQ((*list)[0].amount(), "42");
  EXPECT_EQ((*list)[0].resource_limits_size(), 0);

  // Module and contract are both empty, which marks a plain transfer. The method name "m" is still
  // set, yet the result is an empty list and not an error, and the RPC request built from it
  // carries no invocations.
  Request transfer = Req({}, "", "");
  auto none = Make(transfer, cfg)->genInvokeRequests();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto env = Make(transfer, cfg)->genInvokeRPCRequest();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->requests_size(), 0);

  // An invoke amount with no contract name to receive it is an error even though the module is
  // set. It is checked through genPreExecUtxoRequest to show that the failure reaches the outer
  // builder.
  Request no_contract = Req({WithContractInvokeAmount("1")}, "wasm", "");
  auto refused = Make(no_contract, cfg)->genPreExecUtxoRequest();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "can not set contract invoke amount");
}

// Signers must appear in a fixed order: the endorser service, then the initiator's account as
// "contract account/address", then the extra ones as the caller listed them. The initiator field
// is still the plain address, because compliance checks are on.
TEST_F(ProposalTest, AuthRequireOrder) {
  ASSERT_TRUE(account_.SetContractAccount("XC1234567890123456@xuper"));
  Request req = Req({WithOtherAuthRequire({"o1", "o2"}), WithBcname("b")});
  CommConfig cfg;
  cfg.ComplianceCheck.IsNeedComplianceCheck = true;
  cfg.ComplianceCheck.ComplianceCheckEndorseServiceAddr = "svc";
  auto env = Make(req, cfg)->genInvokeRPCRequest();
  ASSERT_TRUE(env);
  EXPECT_EQ(std::vector<std::string>(env->auth_require().begin(), env->auth_require().end()),
            (std::vector<std::string>{"svc", "XC1234567890123456@xuper/addrA", "o1", "o2"}));
  EXPECT_EQ(env->bcname(), "b");
  EXPECT_EQ(env->initiator(), "addrA");
  EXPECT_FALSE(env->has_header());

  auto pre = Make(req, cfg)->genPreExecUtxoRequest();
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->bcname(), "b");
  EXPECT_EQ(pre->address(), "addrA");
  EXPECT_FALSE(pre->has_signinfo());
  EXPECT_FALSE(pre->needlock());
  // The nested request must match the one built separately above. Protobuf messages have no
  // equality operator in C++, so their debug texts are compared, which covers the fields that are
  // set without naming them.
  EXPECT_EQ(pre->request().DebugString(), env->DebugString());
}

}  // namespace
}  // namespace chainclient
