// Digest, ID and message JSON form of a typical write transaction, beside a bare double
// SHA-256 over as many bytes as its version-3 digest stream.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/message_json.h"
#include "wire/txhash/encode.h"
#include "wire/txhash/txhash.h"

namespace wire {
namespace {

// 2 inputs, 3 outputs, one contract call with 3 args, read and write sets of 2, 2 signatures.
pb::Transaction TypicalTx(int32_t version) {
  const std::string addr = "TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY";
  pb::Transaction tx;
  for (int i = 0; i < 2; ++i) {
    pb::TxInput* in = tx.add_tx_inputs();
    // Each input gets its own 32-byte filler, so the two references differ.
    in->set_ref_txid(std::string(32, static_cast<char>(0x40 + i)));
    in->set_ref_offset(i);
    in->set_from_addr(addr);
    // The explicit length keeps the two trailing zero bytes, which a plain C string would lose.
    in->set_amount(std::string("\x0d\xe0\xb6\xb3\xa7\x64\x00\x00", 8));
  }
  for (const char* to : {"XC1111111111111111@xuper", "$", addr.c_str()}) {
    pb::TxOutput* out = tx.add_tx_outputs();
    out->set_amount(std::string("\x27\x10", 2));
    out->set_to_addr(to);
  }
  tx.set_desc("create goods");
  tx.set_nonce("1703117000123456789012345");
  tx.set_timestamp(1703117000123456789LL);
  tx.set_version(version);
  for (int i = 0; i < 2; ++i) {
    pb::TxInputExt* r = tx.add_tx_inputs_ext();
    r->set_bucket("trovexacon");
    r->set_key("goods_" + std::to_string(i));
    r->set_ref_txid(std::string(32, static_cast<char>(0x50 + i)));
    pb::TxOutputExt* w = tx.add_tx_outputs_ext();
    w->set_bucket("trovexacon");
    w->set_key("goods_" + std::to_string(i));
    w->set_value("{\"id\":\"42\",\"desc\":\"a box of tea\"}");
  }
  pb::InvokeRequest* req = tx.add_contract_requests();
  req->set_module_name("wasm");
  req->set_contract_name("trovexacon");
  req->set_method_name("createGoods");
  (*req->mutable_args())["id"] = "42";
  (*req->mutable_args())["desc"] = "a box of tea";
  (*req->mutable_args())["owner"] = addr;
  pb::ResourceLimit* lim = req->add_resource_limits();
  lim->set_type(pb::CPU);
  lim->set_limit(1000);
  tx.set_initiator(addr);
  tx.add_auth_require("XC1111111111111111@xuper/" + addr);
  // The two raw literals join into one JSON object with a quoted curve name and bare decimal
  // coordinates. Its quotes have to be escaped wherever the key is written as a JSON string.
  const std::string pub =
      R"({"Curvname":"P-256","X":74695617477160058757747208220371236837474210247114418775262229497812962582435,)"
      R"("Y":51348715319124770392993866417088542497927816017012182211244120852620959209571})";
  // Walks pointers to the lists, so Add() changes the transaction itself and each list ends up
  // with one signature.
  for (auto* list : {tx.mutable_initiator_signs(), tx.mutable_auth_require_signs()}) {
    pb::SignatureInfo* s = list->Add();
    s->set_publickey(pub);
    // Filler of a fixed size: the measured code hashes or prints signatures but does not verify
    // them.
    s->set_sign(std::string(71, '\x30'));
  }
  return tx;
}

// The transaction is built before the loop, so the time covers the text check, the encoding and
// the hashing. The byte counter is worked out after the loop, outside the timing.
void BM_DigestV3(benchmark::State& state) {
  const pb::Transaction tx = TypicalTx(3);
  for (auto _ : state) benchmark::DoNotOptimize(MakeTxDigestHash(tx));
  state.counters["stream_bytes"] = static_cast<double>(EncodeTxDigestStream(tx, false).size());
}
BENCHMARK(BM_DigestV3);

void BM_BareDoubleSha256OfV3Stream(benchmark::State& state) {
  // With the stream encoded up front, only hashing is timed. Set against BM_DigestV3, the gap
  // shows what the text check and the encoding cost.
  const std::string stream = EncodeTxDigestStream(TypicalTx(3), false);
  for (auto _ : state) benchmark::DoNotOptimize(DoubleSha256(stream));
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_BareDoubleSha256OfV3Stream);

// Adds the signature lists and xuper_sign to the stream, so it hashes more bytes than BM_DigestV3
// for the same transaction.
void BM_TxIdV3(benchmark::State& state) {
  const pb::Transaction tx = TypicalTx(3);
  for (auto _ : state) benchmark::DoNotOptimize(MakeTxId(tx));
}
BENCHMARK(BM_TxIdV3);

// Version 1 takes the text path, where the whole text is built in memory before it is hashed.
void BM_DigestV1(benchmark::State& state) {
  const pb::Transaction tx = TypicalTx(1);
  for (auto _ : state) benchmark::DoNotOptimize(MakeTxDigestHash(tx));
  state.counters["text_bytes"] = static_cast<double>(EncodeTxData(tx, false).size());
}
BENCHMARK(BM_DigestV1);

// The text path again, now with both signature lists written as JSON arrays.
void BM_TxIdV1(benchmark::State& state) {
  const pb::Transaction tx = TypicalTx(1);
  for (auto _ : state) benchmark::DoNotOptimize(MakeTxId(tx));
}
BENCHMARK(BM_TxIdV1);

// Times the JSON form of the whole message without any hashing. The counter reads the size through
// the result, so the conversion has to succeed for this transaction.
void BM_MessageJson(benchmark::State& state) {
  const pb::Transaction tx = TypicalTx(3);
  for (auto _ : state) benchmark::DoNotOptimize(ToMessageJson(tx));
  state.counters["json_bytes"] = static_cast<double>(ToMessageJson(tx)->size());
}
BENCHMARK(BM_MessageJson);

}  // namespace
}  // namespace wire

// Supplies main(), which runs the benchmarks registered above.
BENCHMARK_MAIN();
