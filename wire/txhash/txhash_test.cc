/*
 * Pins the digest and ID of a transaction to fixed hashes and exact encodings, so a change in
 * field order, framing or version choice fails here. WorkedExample is small enough to trace by
 * hand, TypicalTx adds an entry to the lists it leaves empty, and EveryField fills the odd cases.
 * Other tests compare results with each other: signatures may move only the ID, map order must not
 * matter, and pieces sent to a sink must equal the whole stream. The last group checks that
 * invalid text is refused.
 */
#include "wire/txhash/txhash.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"
#include "wire/txhash/encode.h"

namespace wire {
namespace {

// No inputs, one output of amount 0x0A to "$", nonce "1", timestamp 2, initiator and one
// auth_require entry "a".
pb::Transaction WorkedExample(int32_t version) {
  pb::Transaction tx;
  pb::TxOutput* out = tx.add_tx_outputs();
  out->set_amount("\x0a");
  out->set_to_addr("$");
  tx.set_nonce("1");
  tx.set_timestamp(2);
  tx.set_initiator("a");
  tx.add_auth_require("a");
  tx.set_version(version);
  return tx;
}

// Fixed hashes catch a change that alters the encoder and the hashing together, which comparing
// the two with each other would miss.
TEST(TxHash, WorkedExamples) {
  struct Case {
    int32_t version;
    const char* digest;
    const char* id;  // nullptr: not given for this version
  };
  const Case cases[] = {
      {1, "a8978516967266db611e07cb9278a60e296873337cb7b57a898c0e5222492d68",
       "6b54e19f5b98a0ca9114182e2be128640fd62c1dd9732466a98d95722eeb116b"},
      {2, "a8fbba5011863a4341b0c8cb6c74afb2d5d6723e95c71a1e26a71f56d94e406a", nullptr},
      {3, "4122fea6befa283373392e59cc90d55b956fb2c06c930395a3ac550de226eda2",
       "051d20619e7436fbc8ad718bf4ff2c7fcf78e629d62b286d715a4de2703caeb7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const pb::Transaction tx = WorkedExample(c.version);
    auto digest = MakeTxDigestHash(tx);
    // Stops before the dereference below when hashing failed, and prints the error.
    ASSERT_TRUE(digest.has_value()) << digest.error().text();
    EXPECT_EQ(common::Hex(*digest), c.digest);
    if (c.id != nullptr) {
      auto id = MakeTxId(tx);
      ASSERT_TRUE(id.has_value()) << id.error().text();
      EXPECT_EQ(common::Hex(*id), c.id);
    }
  }
}

TEST(TxHash, WorkedExampleEncodings) {
  // With no inputs, the text starts at the outputs array, where 0x0A is "Cg==" and "$" is "JA==".
  // The empty desc has no line. Then come nonce "1", timestamp 2, version 1, null for no contract
  // requests, the initiator, the auth_require array, and false for coinbase and autogen.
  EXPECT_EQ(EncodeTxData(WorkedExample(1), false),
            "[{\"amount\":\"Cg==\",\"to_addr\":\"JA==\"}]\n\"1\"\n2\n1\nnull\n\"a\"\n[\"a\"]\n"
            "false\nfalse\n");
  // The ID text gains two null lines, one for each empty signature list, placed before the
  // coinbase line. The absent xuper_sign adds nothing.
  EXPECT_EQ(EncodeTxData(WorkedExample(1), true),
            "[{\"amount\":\"Cg==\",\"to_addr\":\"JA==\"}]\n\"1\"\n2\n1\nnull\n\"a\"\n[\"a\"]\n"
            "null\nnull\nfalse\nfalse\n");
  // Version 2 changes the version line and adds a closing null for the missing hd_info.
  EXPECT_EQ(EncodeTxData(WorkedExample(2), false),
            "[{\"amount\":\"Cg==\",\"to_addr\":\"JA==\"}]\n\"1\"\n2\n2\nnull\n\"a\"\n[\"a\"]\n"
            "false\nfalse\nnull\n");

  // z is an encoded 0, which serves as an empty count, an empty length, a false or a zero number
  // alike. n(v) encodes a small value in the last of 8 bytes.
  const std::string z(8, '\0');
  const auto n = [](int v) { return std::string(7, '\0') + static_cast<char>(v); };
  // The leading z is the input count. The output part then runs: count 1, length 1 and 0x0A,
  // length 1 and "$", frozen height 0.
  const std::string digest_stream = z + n(1) + n(1) + "\x0a" + n(1) + "$" + z  // outputs
                                    + z + z + n(1) + "1" + n(2) + n(3) + z     // desc..autogen
                                    + z + z + z                                // ext, requests
                                    + n(1) + "a" + n(1) + n(1) + "a"           // identities
                                    + z + z;                                   // HD_info
  // Up to the identities the stream takes 141 bytes: 42 for inputs and outputs, 49 from desc to
  // autogen, 24 for three empty counts and 26 for the identities. The two empty hd_info lengths
  // add 16.
  EXPECT_EQ(digest_stream.size(), 157u);
  EXPECT_EQ(EncodeTxDigestStream(WorkedExample(3), false), digest_stream);
  // Cuts the digest stream before hd_info and adds six zeros: two signature counts, the xuper_sign
  // key count, its signature length, and the two hd_info lengths again. 141 + 48 = 189.
  const std::string id_stream = digest_stream.substr(0, 141) + z + z + z + z + z + z;
  EXPECT_EQ(id_stream.size(), 189u);
  EXPECT_EQ(EncodeTxDigestStream(WorkedExample(3), true), id_stream);
}

pb::Transaction TypicalTx(int32_t version) {
  // Starts from WorkedExample, so nonce "1" and timestamp 2 stay as they were;
  // VersionSelectsTheRuleSet searches for those lines. The first contract request and the first
  // entries of the ext lists must exist, as later tests change them by index 0.
  pb::Transaction tx = WorkedExample(version);
  pb::TxInput* in = tx.add_tx_inputs();
  in->set_ref_txid(std::string(32, '\x11'));
  in->set_ref_offset(1);
  in->set_from_addr("addr");
  // The length is given because the amount ends in a zero byte.
  in->set_amount(std::string("\x01\x00", 2));
  tx.set_desc("goods");
  pb::InvokeRequest* req = tx.add_contract_requests();
  req->set_module_name("wasm");
  req->set_contract_name("trovexacon");
  req->set_method_name("createGoods");
  (*req->mutable_args())["id"] = "1";
  (*req->mutable_args())["desc"] = "d";
  pb::ResourceLimit* lim = req->add_resource_limits();
  lim->set_type(pb::DISK);
  lim->set_limit(5);
  pb::TxInputExt* r = tx.add_tx_inputs_ext();
  r->set_bucket("b");
  r->set_key("k");
  pb::TxOutputExt* w = tx.add_tx_outputs_ext();
  w->set_bucket("b");
  w->set_key("k");
  w->set_value("v");
  return tx;
}

void AddSignature(pb::Transaction* tx, const std::string& sig) {
  // Puts the same signature in both lists. Calls append, so a second call leaves two entries in
  // each list.
  pb::SignatureInfo* s = tx->add_initiator_signs();
  s->set_publickey(R"({"Curvname":"P-256","X":1,"Y":2})");
  s->set_sign(sig);
  *tx->add_auth_require_signs() = *s;
}

TEST(TxHash, SignaturesChangeTheIdButNotTheDigest) {
  // Covers both rule sets and values around their border: -1 to 2 use the text, 3 and 4 the binary
  // stream.
  for (int32_t version : {-1, 0, 1, 2, 3, 4}) {
    SCOPED_TRACE(version);
    pb::Transaction tx = TypicalTx(version);
    const std::string digest = MakeTxDigestHash(tx).value();
    std::string id = MakeTxId(tx).value();

    // Each added signature must give a new ID while the digest stays as it was, so signers can
    // sign one after another over the same digest.
    AddSignature(&tx, "sig-1");
    EXPECT_EQ(MakeTxDigestHash(tx).value(), digest);
    const std::string id1 = MakeTxId(tx).value();
    EXPECT_NE(id1, id);

    AddSignature(&tx, "sig-2");
    EXPECT_EQ(MakeTxDigestHash(tx).value(), digest);
    const std::string id2 = MakeTxId(tx).value();
    EXPECT_NE(id2, id1);

    // Neither covers txid, blockid, received_timestamp or modify_block.
    tx.set_txid(id2);
    // The ID is stored in the transaction it was computed from, so computing it again with txid
    // set has to give the same value.
    tx.set_blockid("block");
    tx.set_received_timestamp(99);
    tx.mutable_modify_block()->set_marked(true);
    EXPECT_EQ(MakeTxDigestHash(tx).value(), digest);
    EXPECT_EQ(MakeTxId(tx).value(), id2);
  }
}

TEST(TxHash, ArgsOrderDoesNotMatter) {
  for (int32_t version : {1, 3}) {
    SCOPED_TRACE(version);
    pb::Transaction a = TypicalTx(version);
    pb::Transaction b = TypicalTx(version);
    auto* args_a = a.mutable_contract_requests(0)->mutable_args();
    auto* args_b = b.mutable_contract_requests(0)->mutable_args();
    args_a->clear();
    args_b->clear();
    // Both maps end up with the same five entries, inserted in different orders. Mixed case is
    // included because byte order puts "A" and "B" before "a".
    for (const char* k : {"b", "A", "a", "z", "B"}) (*args_a)[k] = k;
    for (const char* k : {"z", "a", "B", "A", "b"}) (*args_b)[k] = k;
    EXPECT_EQ(MakeTxDigestHash(a).value(), MakeTxDigestHash(b).value());
    EXPECT_EQ(MakeTxId(a).value(), MakeTxId(b).value());
  }
}

TEST(TxHash, VersionSelectsTheRuleSet) {
  // 0 and 1 differ only in the version line; a negative version is JSON too.
  std::string v0 = EncodeTxData(TypicalTx(0), false);
  std::string v1 = EncodeTxData(TypicalTx(1), false);
  ASSERT_NE(v0, v1);
  // Searches for three lines together because a lone 0 line also occurs earlier, for instance as
  // the input's frozen height.
  const size_t at = v0.find("\n\"1\"\n2\n0\n");  // nonce, timestamp, version
  ASSERT_NE(at, std::string::npos);
  // The nine characters matched are replaced by nine others that differ only in the version digit.
  v0.replace(at, 9, "\n\"1\"\n2\n1\n");
  EXPECT_EQ(v0, v1);

  // Expected values come from calling each encoder directly, so the test fails if a version is
  // sent to the wrong one. Versions 2 and 3 sit on either side of the border.
  EXPECT_EQ(MakeTxDigestHash(TypicalTx(-5)).value(),
            DoubleSha256(EncodeTxData(TypicalTx(-5), false)));
  EXPECT_EQ(MakeTxDigestHash(TypicalTx(2)).value(),
            DoubleSha256(EncodeTxData(TypicalTx(2), false)));
  EXPECT_EQ(MakeTxDigestHash(TypicalTx(3)).value(),
            DoubleSha256(EncodeTxDigestStream(TypicalTx(3), false)));
  EXPECT_EQ(MakeTxId(TypicalTx(7)).value(), DoubleSha256(EncodeTxDigestStream(TypicalTx(7), true)));
}

TEST(TxHash, LargeValuesAreHashedAsTheyStandInTheStream) {
  // Byte strings from the direct-hashing size on skip the stream's buffer; the digest and the
  // ID stay those of the whole stream, whichever fields hold them and wherever they fall.
  for (size_t size : {Encoder::kDirectBytes - 1, Encoder::kDirectBytes, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    pb::Transaction tx = TypicalTx(3);
    // Large values are spread over a plain field, a map value, a list entry and both signature
    // lists, with small fields between them, so the buffer has to be flushed at several points.
    tx.set_desc(std::string(size, 'd'));
    (*tx.mutable_contract_requests(0)->mutable_args())["desc"] = std::string(size, 'a');
    tx.mutable_tx_outputs_ext(0)->set_value(std::string(size, 'v'));
    AddSignature(&tx, std::string(size, 's'));
    EXPECT_EQ(MakeTxDigestHash(tx).value(), DoubleSha256(EncodeTxDigestStream(tx, false)));
    EXPECT_EQ(MakeTxId(tx).value(), DoubleSha256(EncodeTxDigestStream(tx, true)));

    // Joins the pieces to check their order and that none is missing. The hd_info lengths come
    // after the last large value, so they arrive only through the final flush.
    std::string pieces;
    EncodeTxDigestStream(tx, true, [&](std::string_view piece) { pieces.append(piece); });
    EXPECT_EQ(pieces, EncodeTxDigestStream(tx, true));
  }
}

TEST(TxHash, JsonLinesDetails) {
  pb::Transaction tx = WorkedExample(1);
  pb::TxInput* in = tx.add_tx_inputs();  // empty ref_txid: no line for it
  in->set_ref_offset(-1);
  in->set_from_addr("x");
  AddSignature(&tx, "\x01\x02");
  const std::string text = EncodeTxData(tx, true);
  // Everything before the outputs array belongs to the input: the offset -1, "x" as "eA==", then
  // frozen height 0. The empty amount leaves no line either.
  EXPECT_EQ(text.substr(0, text.find("[{")), "-1\n\"eA==\"\n0\n");
  // The public key is itself JSON, so its quotes are escaped inside the string, while the
  // signature bytes 01 02 appear as base64 "AQI=".
  EXPECT_NE(
      text.find(R"([{"PublicKey":"{\"Curvname\":\"P-256\",\"X\":1,\"Y\":2}","Sign":"AQI="}])"),
      std::string::npos);
  // Absent xuper_sign writes nothing; present, even empty, writes its object.
  EXPECT_EQ(text.find("\n{}\n"), std::string::npos);
  tx.mutable_xuper_sign();
  // The closing bracket ends the auth_require_signs array, which places the object between the
  // signatures and the coinbase line.
  EXPECT_NE(EncodeTxData(tx, true).find("]\n{}\nfalse\nfalse\n"), std::string::npos);
  // The binary stream still writes a length 0 for the empty ref_txid.
  tx.set_version(3);
  // The first 24 bytes are the input count 1, the zero length of ref_txid, and the offset -1 as
  // eight 0xff bytes.
  EXPECT_EQ(EncodeTxDigestStream(tx, false).substr(0, 24),
            std::string(7, '\0') + '\x01' + std::string(8, '\0') + std::string(8, '\xff'));
}

TEST(TxHash, HdInfoIsHashedInBothRuleSets) {
  pb::Transaction v2 = WorkedExample(2);
  v2.mutable_hd_info()->set_hd_public_key("k");
  // The object follows the autogen line and names just the field that was set; "k" is "aw==" in
  // base64.
  EXPECT_TRUE(EncodeTxData(v2, false).ends_with("false\n{\"hd_public_key\":\"aw==\"}\n"));
  pb::Transaction v3 = WorkedExample(3);
  const std::string before = MakeTxDigestHash(v3).value();
  v3.mutable_hd_info()->set_original_hash("h");
  EXPECT_NE(MakeTxDigestHash(v3).value(), before);
  // The hash stays the last field even with signatures included: length 1, then "h".
  EXPECT_TRUE(EncodeTxDigestStream(v3, true).ends_with(std::string(7, '\0') + '\x01' + "h"));
}

TEST(TxHash, InvalidUtf8IsConvertFailAndSilent) {
  // Each case damages a different string field with a different kind of invalid UTF-8: a byte that
  // never occurs, a lead byte with nothing after it, an encoded surrogate, a bad map key, and a
  // stray continuation byte.
  const auto corrupt = [](pb::Transaction& tx, int which) {
    switch (which) {
      case 0:
        tx.set_initiator("a\xff");
        break;
      case 1:
        tx.set_nonce("\xc3");
        break;
      case 2:
        tx.add_auth_require("\xed\xa0\x80");
        break;
      case 3:
        (*tx.mutable_contract_requests(0)->mutable_args())["\xff"] = "v";
        break;
      case 4:
        tx.mutable_tx_inputs_ext(0)->set_bucket("\x80");
        break;
    }
  };
  // The text check runs before the version is looked at, so both rule sets must fail alike.
  for (int32_t version : {1, 3}) {
    for (int which = 0; which < 5; ++which) {
      SCOPED_TRACE(testing::Message() << "version " << version << " case " << which);
      pb::Transaction tx = TypicalTx(version);
      corrupt(tx, which);
      // Capture spans both calls, so anything either one prints to stderr fails the test. It ends
      // before the assertions, since a failing ASSERT returns at once and would leave the capture
      // open.
      testing::internal::CaptureStderr();
      auto digest = MakeTxDigestHash(tx);
      auto id = MakeTxId(tx);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_FALSE(digest.has_value());
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(digest.error().text(), "tx convert fail");
      EXPECT_EQ(id.error().text(), "tx convert fail");
      EXPECT_EQ(err, "");
    }
  }
  // Invalid bytes in bytes fields are fine.
  pb::Transaction ok = TypicalTx(3);
  // desc is a bytes field, so these two bytes are hashed without a UTF-8 check.
  ok.set_desc("\xff\xfe");
  EXPECT_TRUE(MakeTxDigestHash(ok).has_value());
}

// Every field the digests read is filled, with negatives, empty list elements, an empty map
// value and fields neither digest covers. The expected values come from a separately written
// encoder, so a swapped line or a missing value in either rule set shows up here.
pb::Transaction EveryField(int32_t version) {
  pb::Transaction tx;
  tx.set_txid("TXID");
  tx.set_blockid("B");
  pb::TxInput* in = tx.add_tx_inputs();
  in->set_ref_txid("r1");
  in->set_ref_offset(-3);
  in->set_from_addr("fa");
  in->set_amount(std::string("\x01\x00", 2));
  in->set_frozen_height(-7);
  // An input with nothing set still leaves two 0 lines in the text, for its offset and frozen
  // height; its three bytes fields are skipped.
  tx.add_tx_inputs();
  pb::TxOutput* out = tx.add_tx_outputs();
  out->set_amount("\x05");
  out->set_to_addr("to");
  out->set_frozen_height(9);
  tx.add_tx_outputs();
  tx.set_desc("d<");
  tx.set_coinbase(true);
  // The quote inside the nonce shows that string lines are escaped.
  tx.set_nonce("n\"1");
  tx.set_timestamp(-123456789012LL);
  tx.set_version(version);
  tx.set_autogen(true);
  pb::TxInputExt* r = tx.add_tx_inputs_ext();
  r->set_bucket("bk");
  r->set_key("k");
  r->set_ref_offset(4);
  tx.add_tx_inputs_ext();
  // With bucket and value unset, the text gets "" for the bucket and "a2s=" for the key, but no
  // line for the value.
  tx.add_tx_outputs_ext()->set_key("kk");
  pb::InvokeRequest* req = tx.add_contract_requests();
  req->set_module_name("wasm");
  req->set_contract_name("c");
  req->set_method_name("m");
  (*req->mutable_args())["z"] = "1";
  (*req->mutable_args())["A"] = "";
  (*req->mutable_args())["a"] = "\xff";
  pb::ResourceLimit* lim = req->add_resource_limits();
  lim->set_type(pb::XFEE);
  lim->set_limit(-1);
  req->add_resource_limits();
  req->set_amount("12");
  tx.add_contract_requests();
  tx.set_initiator("ini");
  tx.add_auth_require("a1");
  // An empty list entry is kept as "" and so still counts; dropping it would change both
  // encodings.
  tx.add_auth_require("");
  pb::SignatureInfo* s = tx.add_initiator_signs();
  s->set_publickey(R"({"X":1})");
  s->set_sign("sg");
  tx.add_auth_require_signs();
  tx.set_received_timestamp(5);
  tx.mutable_xuper_sign()->add_public_keys("pk");
  tx.mutable_xuper_sign()->add_public_keys("");
  tx.mutable_xuper_sign()->set_signature("xs");
  tx.mutable_modify_block()->set_marked(true);
  tx.mutable_hd_info()->set_original_hash("oh");
  return tx;
}

TEST(TxHash, EveryFieldFilled) {
  // Empty messages inside arrays appear as {}, and the args come out as A, a, z although z was
  // inserted first. The txid, blockid, received_timestamp and modify_block set above must not
  // appear.
  EXPECT_EQ(EncodeTxData(EveryField(2), true),
            "\"cjE=\"\n-3\n\"ZmE=\"\n\"AQA=\"\n-7\n0\n0\n"
            "[{\"amount\":\"BQ==\",\"to_addr\":\"dG8=\",\"frozen_height\":9},{}]\n"
            "\"ZDw=\"\n\"n\\\"1\"\n-123456789012\n2\n"
            "\"bk\"\n\"aw==\"\n4\n\"\"\n0\n\"\"\n\"a2s=\"\n"
            "[{\"module_name\":\"wasm\",\"contract_name\":\"c\",\"method_name\":\"m\","
            "\"args\":{\"A\":\"\",\"a\":\"/w==\",\"z\":\"MQ==\"},"
            "\"resource_limits\":[{\"type\":3,\"limit\":-1},{}],\"amount\":\"12\"},{}]\n"
            "\"ini\"\n[\"a1\",\"\"]\n"
            "[{\"PublicKey\":\"{\\\"X\\\":1}\",\"Sign\":\"c2c=\"}]\n[{}]\n"
            "{\"public_keys\":[\"cGs=\",\"\"],\"signature\":\"eHM=\"}\n"
            "true\ntrue\n{\"original_hash\":\"b2g=\"}\n");
  struct Case {
    int32_t version;
    const char* digest;
    const char* id;
  };
  const Case cases[] = {
      {2, "6b5283d694aa6df022ea8d4e0645bb835292f307bac64c563585f539a6333216",
       "02a27e2a01e585439ffd33e83b19ad43b37b02038fbc838b5bf763d743220836"},
      {3, "aef23c53d6b6fd990514250f858d94f609a4e64bbe3dd1b43e41524fb99024bd",
       "9c86d17a16bfa89ee4484fc226dbdc0fb25515274636c3a93bc4489ac4c083f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const pb::Transaction tx = EveryField(c.version);
    EXPECT_EQ(common::Hex(MakeTxDigestHash(tx).value()), c.digest);
    EXPECT_EQ(common::Hex(MakeTxId(tx).value()), c.id);
  }
  // Signatures account for the 93 bytes between the two sizes: 33 for the initiator's list, 24 for
  // the list with one empty entry, and 36 for xuper_sign with its two keys.
  EXPECT_EQ(EncodeTxDigestStream(EveryField(3), false).size(), 567u);
  EXPECT_EQ(EncodeTxDigestStream(EveryField(3), true).size(), 660u);
}

}  // namespace
}  // namespace wire
