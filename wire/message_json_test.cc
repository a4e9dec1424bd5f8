/*
 * Pins the message JSON form from both sides. Writing is checked against exact expected texts,
 * because one changed byte would change the digests computed over them. Reading is checked by a
 * round trip, by name matching and null handling, and by tables of inputs that must fail or must
 * yield a given integer. Tests build their own messages and share only the small Json helper.
 */
#include "wire/message_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wire/proto/xchain.pb.h"
#include "wire/proto/xendorser.pb.h"
#include "wire/proto/xledger.pb.h"

namespace wire {
namespace {

// A failed write is reported here and yields "", so the caller's comparison runs on without
// touching a missing value.
std::string Json(const google::protobuf::Message& m) {
  auto j = ToMessageJson(m);
  EXPECT_TRUE(j.has_value());
  return j.value_or("");
}

// Each row builds its message in a lambda that runs in the loop at the end, where the row's name
// labels a mismatch.
TEST(MessageJsonWrite, Cases) {
  struct Case {
    const char* name;
    std::function<std::string()> render;
    std::string want;
  };
  const Case cases[] = {
      {"zero amount output left out",
       [] {
         // The amount is never set and so is missing from the text. The address is a bytes field:
         // "$" is the byte 0x24, which encodes as "JA==".
         pb::TxOutput o;
         o.set_to_addr("$");
         return Json(o);
       },
       R"({"to_addr":"JA=="})"},
      {"bytes as padded base64",
       [] {
         // The bits of 01 02 split into the six-bit values 0, 16 and 8, giving A, Q and I, with
         // one '=' to fill the group.
         pb::TxOutput o;
         o.set_amount("\x01\x02");
         return Json(o);
       },
       R"({"amount":"AQI="})"},
      {"resource limit CPU 0 is empty", [] { return Json(pb::ResourceLimit()); }, "{}"},
      {"resource limit DISK 5",
       [] {
         pb::ResourceLimit l;
         l.set_type(pb::DISK);
         l.set_limit(5);
         return Json(l);
       },
       R"({"type":2,"limit":5})"},
      {"present empty nested message",
       [] {
         // Touching the mutable accessor is enough to make the message present, so {} appears
         // although nothing inside it is set.
         pb::Transaction tx;
         tx.mutable_hd_info();
         return Json(tx);
       },
       R"({"HD_info":{}})"},
      {"capitalised signature names",
       [] {
         // The generated accessors are lower case, but the text must carry the names as declared,
         // PublicKey and Sign.
         pb::SignatureInfo s;
         s.set_publickey(R"({"X":1})");
         s.set_sign("\xff");
         return Json(s);
       },
       R"({"PublicKey":"{\"X\":1}","Sign":"/w=="})"},
      {"escaping in strings",
       [] {
         pb::Transaction tx;
         tx.set_nonce(std::string("a<b\x01\xff\n", 6));
         return Json(tx);
       },
       R"({"nonce":"a\u003cb\u0001\ufffd\n"})"},
      {"int64 bare, negatives, bools",
       [] {
         pb::Transaction tx;
         tx.set_coinbase(true);
         // INT64_MIN is written as a subtraction because 9223372036854775808 does not fit a long
         // long before the minus sign is applied.
         tx.set_timestamp(-9223372036854775807LL - 1);
         tx.set_version(3);
         return Json(tx);
       },
       R"({"coinbase":true,"timestamp":-9223372036854775808,"version":3})"},
      {"args sorted byte-wise, empty value is empty string",
       [] {
         // Inserted out of order on purpose. The expected order follows the bytes 0x3c, 0x42,
         // 0x61, 0x62, so capital B precedes a.
         pb::InvokeRequest r;
         auto& args = *r.mutable_args();
         args["b"] = "2";
         args["a"] = "";
         args["B"] = "1";
         args["<"] = "x";
         return Json(r);
       },
       R"({"args":{"\u003c":"eA==","B":"MQ==","a":"","b":"Mg=="}})"},
      {"declaration order, not field-number order",
       [] {
         // The setters run in nearly the reverse of the expected order, showing that the
         // descriptor decides it. The zero total amount is left out.
         pb::PreExecWithSelectUTXORequest q;
         q.mutable_request()->set_bcname("xuper");
         q.set_needlock(true);
         q.set_totalamount(0);
         q.set_address("addr");
         q.set_bcname("xuper");
         return Json(q);
       },
       R"({"bcname":"xuper","address":"addr","needLock":true,"request":{"bcname":"xuper"}})"},
      {"repeated fields, strings and messages",
       [] {
         pb::InvokeRPCRequest r;
         r.add_auth_require("a");
         r.add_auth_require("XC1234567890123456@xuper/b");
         pb::InvokeRequest* call = r.add_requests();
         call->set_module_name("wasm");
         call->set_amount("10");
         // An element with nothing set still appears as {}, since dropping it would change the
         // length of the array.
         r.add_requests();
         return Json(r);
       },
       R"({"requests":[{"module_name":"wasm","amount":"10"},{}],)"
       R"("auth_require":["a","XC1234567890123456@xuper/b"]})"},
      {"enum as number",
       [] {
         pb::TxStatus s;
         s.set_status(pb::UNCONFIRM);
         s.mutable_tx()->set_version(1);
         return Json(s);
       },
       R"({"status":4,"tx":{"version":1}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.render(), c.want) << c.name;
}

TEST(MessageJsonRead, EndorserReplyRoundTrip) {
  pb::PreExecWithSelectUTXOResponse want;
  want.set_bcname("xuper");
  pb::InvokeResponse* r = want.mutable_response();
  // Needs more than 32 bits, so a reader that narrowed the value would fail the comparison.
  r->set_gas_used(1234567890123LL);
  pb::ContractResponse* cr = r->add_responses();
  cr->set_status(200);
  cr->set_body("ok\x00\xff");
  pb::InvokeRequest* call = r->add_requests();
  (*call->mutable_args())["id"] = "7";
  pb::ResourceLimit* lim = call->add_resource_limits();
  lim->set_type(pb::XFEE);
  lim->set_limit(-3);
  pb::Utxo* u = want.mutable_utxooutput()->add_utxolist();
  // The bytes 27 10 are 10000 in big-endian order, the same amount as the total selected below.
  u->set_amount("\x27\x10");
  u->set_refoffset(2);
  want.mutable_utxooutput()->set_totalselected("10000");

  const std::string json = ToMessageJson(want).value();
  pb::PreExecWithSelectUTXOResponse got;
  ASSERT_TRUE(FromMessageJson(json, &got).has_value());
  // Equal encodings show that no field was lost or altered; the second comparison shows that
  // writing the decoded message gives the same text again.
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(ToMessageJson(got).value(), json);
}

TEST(MessageJsonRead, MatchingAndKinds) {
  pb::PreExecWithSelectUTXOResponse m;
  // Mixes the lenient rules: names in the wrong case, an unknown member with nested content, a
  // null string, and a base64 value broken by an escaped newline.
  const std::string json = R"({
    "Response": {"GAS_USED": 5, "responses": [{"status": 400, "message": "no", "body": "Y\nm9k"}]},
    "unknown": [1, {"x": null}], "bcname": null,
    "utxooutput": {"utxoList": [{"REFTXID": "AAEC", "refOffset": -2147483648}]}
  })";
  auto st = FromMessageJson(json, &m);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(m.response().gas_used(), 5);
  ASSERT_EQ(m.response().responses_size(), 1);
  EXPECT_EQ(m.response().responses(0).status(), 400);
  EXPECT_EQ(m.response().responses(0).message(), "no");
  EXPECT_EQ(m.response().responses(0).body(), "bod");
  EXPECT_EQ(m.bcname(), "");
  ASSERT_EQ(m.utxooutput().utxolist_size(), 1);
  // The explicit length is needed because the first byte is NUL, which would end a plain literal
  // at once.
  EXPECT_EQ(m.utxooutput().utxolist(0).reftxid(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m.utxooutput().utxolist(0).refoffset(), -2147483648);
  EXPECT_FALSE(m.has_header());
}

// Presence is visible to the writer, so null and {} must not be treated alike: null leaves the
// message absent, while {} creates it.
TEST(MessageJsonRead, NullAndEmptyObjectsKeepPresenceApart) {
  pb::EndorserResponse a;
  ASSERT_TRUE(FromMessageJson(R"({"EndorserSign":null})", &a).has_value());
  EXPECT_FALSE(a.has_endorsersign());
  pb::EndorserResponse b;
  ASSERT_TRUE(FromMessageJson(R"({"EndorserSign":{}})", &b).has_value());
  EXPECT_TRUE(b.has_endorsersign());
  pb::EndorserResponse c;
  ASSERT_TRUE(
      FromMessageJson(R"({"endorsersign":{"publickey":"k","SIGN":"AQI="}})", &c).has_value());
  EXPECT_EQ(c.endorsersign().publickey(), "k");
  EXPECT_EQ(c.endorsersign().sign(), "\x01\x02");
}

TEST(MessageJsonRead, Failures) {
  struct Case {
    const char* why;
    const char* json;
  };
  // The oversized numbers fail at different points. 1e19 fits uint64 and becomes an integer, then
  // exceeds the int64 limit. 18446744073709551616 stays a float and is refused by ReadInteger.
  // 1e400 overflows a double and already fails in the parse. Only the failure is asserted, not its
  // message.
  const Case cases[] = {
      {"not JSON", R"({"bcname":)"},
      {"not an object", R"([1,2])"},
      {"trailing garbage", R"({} x)"},
      {"string for int", R"({"response":{"gas_used":"5"}})"},
      {"fraction", R"({"response":{"gas_used":1.5}})"},
      {"fraction in exponent form", R"({"response":{"gas_used":1e-1}})"},
      {"fraction below double precision", R"({"response":{"gas_used":5.000000000000000001}})"},
      {"whole but beyond int64", R"({"response":{"gas_used":1e19}})"},
      {"whole but far beyond int64", R"({"response":{"gas_used":1e400}})"},
      {"whole but beyond int32", R"({"utxoOutput":{"utxoList":[{"refOffset":3e9}]}})"},
      {"int64 overflow", R"({"response":{"gas_used":9223372036854775808}})"},
      {"beyond uint64", R"({"response":{"gas_used":18446744073709551616}})"},
      {"int32 overflow", R"({"utxoOutput":{"utxoList":[{"refOffset":2147483648}]}})"},
      {"int32 underflow", R"({"utxoOutput":{"utxoList":[{"refOffset":-2147483649}]}})"},
      {"enum out of range", R"({"header":{"error":4294967296}})"},
      {"bad base64 char", R"({"utxoOutput":{"utxoList":[{"amount":"AB*D"}]}})"},
      {"unpadded base64", R"({"utxoOutput":{"utxoList":[{"amount":"AQI"}]}})"},
      {"url-safe base64", R"({"utxoOutput":{"utxoList":[{"amount":"-_-_"}]}})"},
      {"padding inside", R"({"utxoOutput":{"utxoList":[{"amount":"AQ==AQ=="}]}})"},
      {"number for string", R"({"bcname":5})"},
      {"bool for int", R"({"response":{"gas_used":true}})"},
      {"object for array", R"({"response":{"responses":{}}})"},
      {"array for object", R"({"response":[]})"},
      {"string for bool", R"({"header":{"error":0},"utxoOutput":{"header":{"logid":1}}})"},
  };
  for (const Case& c : cases) {
    // A fresh message per row, since a failed read may leave some fields set.
    pb::PreExecWithSelectUTXOResponse m;
    EXPECT_FALSE(FromMessageJson(c.json, &m).has_value()) << c.why;
  }
}

// Integer fields take numbers whose value is whole, in whatever notation: the value of
// the text is read exactly, so 5.0 and 1e2 are 5 and 100 while 5.000000000000000001 is not
// whole (a double would round it to 5).
TEST(MessageJsonRead, WholeNumbersInAnyNotation) {
  struct Case {
    const char* text;
    int64_t gas_used;
  };
  // The last two rows are the int64 limits. Going through a double would round 9223372036854775807
  // up to 2^63, which int64 cannot hold, so they pass only if the digits are read exactly.
  const Case cases[] = {
      {"5.0", 5},         {"1e2", 100},
      {"1E+2", 100},      {"2.5e1", 25},
      {"1000e-3", 1},     {"0.0", 0},
      {"-0.0", 0},        {"-7.00e1", -70},
      {"9223372036854775807.0", INT64_MAX}, {"-9.223372036854775808e18", INT64_MIN},
  };
  for (const Case& c : cases) {
    pb::PreExecWithSelectUTXOResponse m;
    auto st = FromMessageJson(std::string(R"({"response":{"gas_used":)") + c.text + "}}", &m);
    ASSERT_TRUE(st.has_value()) << c.text << ": " << st.error().text();
    EXPECT_EQ(m.response().gas_used(), c.gas_used) << c.text;
  }
  pb::PreExecWithSelectUTXOResponse m;
  // The same rule for a 32-bit field at its lower limit: the exponent 9 cancels the nine fraction
  // digits and leaves -2147483648.
  ASSERT_TRUE(FromMessageJson(R"({"utxoOutput":{"utxoList":[{"refOffset":-2.147483648e9}]}})", &m)
                  .has_value());
  EXPECT_EQ(m.utxooutput().utxolist(0).refoffset(), INT32_MIN);
}

TEST(MessageJsonRead, ArgsMapFromObject) {
  pb::InvokeRequest r;
  ASSERT_TRUE(FromMessageJson(R"({"args":{"b":"Mg==","a":"","c":null}})", &r).has_value());
  // The null entry counts too: its key is kept with an empty value instead of being skipped.
  ASSERT_EQ(r.args().size(), 3u);
  EXPECT_EQ(r.args().at("b"), "2");
  EXPECT_EQ(r.args().at("a"), "");
  EXPECT_EQ(r.args().at("c"), "");
  // The keys were read in the order b, a, c and come back sorted, with the null now written as an
  // empty string.
  EXPECT_EQ(ToMessageJson(r).value(), R"({"args":{"a":"","b":"Mg==","c":""}})");
}

}  // namespace
}  // namespace wire
