/*
 * Turns a transaction into the bytes that are hashed for its digest and its ID, in a binary form
 * and a text form. WriteTxDigestStream holds the field order of the binary form, and both
 * EncodeTxDigestStream overloads run it, so a string and a sink get the same bytes. EncodeTxData
 * builds the text form through Lines, whose writers end what they write with a line feed. In both
 * forms the signature parts sit before the last fields, so the bytes for the ID are not the
 * digest's bytes with a tail added.
 */
#include "wire/txhash/encode.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "common/json_string.h"
#include "wire/message_json.h"

namespace wire {

void Encoder::Encode(int64_t v) {
  // Shifting the unsigned form keeps the two's complement bits of a negative: -1 becomes eight
  // 0xff bytes, and 258 becomes six zero bytes, then 01 02.
  const auto u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(u >> (56 - 8 * i));
  out_->append(b, 8);
}

void Encoder::EncodeBytes(std::string_view b) {
  // The length goes into the buffer before the size test, so the flush below sends it ahead of the
  // value. An empty value is just a length of 0.
  Encode(static_cast<int64_t>(b.size()));
  if (sink_ && b.size() >= kDirectBytes) {
    // Buffered bytes must leave first, or the sink would see this value ahead of its own length
    // and the fields before it.
    Flush();
    sink_(b);
    return;
  }
  out_->append(b);
}

void Encoder::Flush() {
  if (!sink_ || out_->empty()) return;
  sink_(*out_);
  out_->clear();
}

void Encoder::EncodeMap(const google::protobuf::Map<std::string, std::string>& m) {
  Encode(static_cast<int64_t>(m.size()));
  std::vector<const google::protobuf::MapPair<std::string, std::string>*> sorted;
  sorted.reserve(m.size());
  // Protobuf map iteration order is unspecified, so pointers to the entries are sorted instead; no
  // key or value is copied. Keys are unique, so the sort meets no ties. Comparison is by byte: "A"
  // comes before "a".
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* kv : sorted) {
    EncodeString(kv->first);
    EncodeBytes(kv->second);
  }
}

namespace {

void WriteTxDigestStream(Encoder& e, const pb::Transaction& tx, bool include_signs) {
  // Lists carry their count even when it is 0, and strings their length, so moving a byte from one
  // field to its neighbour changes the stream.
  const auto count = [&](int n) { e.Encode(static_cast<int64_t>(n)); };

  count(tx.tx_inputs_size());
  for (const pb::TxInput& in : tx.tx_inputs()) {
    e.EncodeBytes(in.ref_txid());
    e.Encode(in.ref_offset());
    e.EncodeBytes(in.from_addr());
    e.EncodeBytes(in.amount());
    e.Encode(in.frozen_height());
  }
  count(tx.tx_outputs_size());
  for (const pb::TxOutput& out_ : tx.tx_outputs()) {
    e.EncodeBytes(out_.amount());
    e.EncodeBytes(out_.to_addr());
    e.Encode(out_.frozen_height());
  }
  e.EncodeBytes(tx.desc());
  e.Encode(tx.coinbase());
  e.EncodeString(tx.nonce());
  e.Encode(tx.timestamp());
  e.Encode(tx.version());
  e.Encode(tx.autogen());
  count(tx.tx_inputs_ext_size());
  for (const pb::TxInputExt& in : tx.tx_inputs_ext()) {
    e.EncodeString(in.bucket());
    e.EncodeBytes(in.key());
    e.EncodeBytes(in.ref_txid());
    e.Encode(in.ref_offset());
  }
  count(tx.tx_outputs_ext_size());
  for (const pb::TxOutputExt& o : tx.tx_outputs_ext()) {
    e.EncodeString(o.bucket());
    e.EncodeBytes(o.key());
    e.EncodeBytes(o.value());
  }
  count(tx.contract_requests_size());
  for (const pb::InvokeRequest& req : tx.contract_requests()) {
    e.EncodeString(req.module_name());
    e.EncodeString(req.contract_name());
    e.EncodeString(req.method_name());
    e.EncodeMap(req.args());
    count(req.resource_limits_size());
    for (const pb::ResourceLimit& l : req.resource_limits()) {
      e.Encode(static_cast<int32_t>(l.type()));
      e.Encode(l.limit());
    }
    e.EncodeString(req.amount());
  }
  e.EncodeString(tx.initiator());
  count(tx.auth_require_size());
  for (const std::string& a : tx.auth_require()) e.EncodeString(a);
  if (include_signs) {
    // Pointers let one loop walk both lists without copying them; the initiator's list comes
    // first.
    for (const auto* signs : {&tx.initiator_signs(), &tx.auth_require_signs()}) {
      count(signs->size());
      for (const pb::SignatureInfo& s : *signs) {
        e.EncodeString(s.publickey());
        e.EncodeBytes(s.sign());
      }
    }
    // An absent xuper_sign reads as an empty one: no keys, empty signature.
    const pb::XuperSignature& xs = tx.xuper_sign();
    count(xs.public_keys_size());
    for (const std::string& k : xs.public_keys()) e.EncodeBytes(k);
    e.EncodeBytes(xs.signature());
  }
  // An unset hd_info reads as the default message, so it still adds two zero lengths, 16 bytes.
  e.EncodeBytes(tx.hd_info().hd_public_key());
  e.EncodeBytes(tx.hd_info().original_hash());
}

}  // namespace

std::string EncodeTxDigestStream(const pb::Transaction& tx, bool include_signs) {
  std::string out;
  // Starting capacity to spare regrowth, not a limit.
  out.reserve(2048);
  Encoder e(&out);
  WriteTxDigestStream(e, tx, include_signs);
  return out;
}

void EncodeTxDigestStream(const pb::Transaction& tx, bool include_signs, const Sink& sink) {
  std::string pending;
  pending.reserve(2048);
  Encoder e(&pending, sink);
  WriteTxDigestStream(e, tx, include_signs);
  // Needed for whatever follows the last large value. Without any large value, this is the one
  // call that hands over the stream.
  e.Flush();
}

namespace {

// One line of the JSON digest text.
class Lines {
 public:
  explicit Lines(std::string* out) : out_(out) {}

  void Number(int64_t v) {
    // The longest int64_t text, -9223372036854775808, takes 20 characters, so the conversion
    // always fits and ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, end);
    End();
  }
  void Bool(bool v) {
    out_->append(v ? "true" : "false");
    End();
  }
  // Unlike BytesUnlessEmpty, an empty string still gets its line, written as "".
  void String(std::string_view s) {
    common::AppendJsonString(*out_, s);
    End();
  }
  // Bytes "skipped when empty" write nothing at all for an empty value.
  void BytesUnlessEmpty(std::string_view b) {
    if (b.empty()) return;
    AppendJsonBytes(*out_, b);
    End();
  }
  void Null() {
    out_->append("null");
    End();
  }
  void Message(const google::protobuf::Message& m) {
    AppendMessageJson(*out_, m);
    End();
  }
  template <typename List>
  void MessageList(const List& list) {
    // An empty list becomes null, not [], and the hashed text depends on that.
    if (list.empty()) return Null();
    out_->push_back('[');
    bool first = true;
    for (const auto& m : list) {
      if (!first) out_->push_back(',');
      first = false;
      AppendMessageJson(*out_, m);
    }
    out_->push_back(']');
    End();
  }
  void StringList(const google::protobuf::RepeatedPtrField<std::string>& list) {
    if (list.empty()) return Null();
    out_->push_back('[');
    bool first = true;
    for (const std::string& s : list) {
      if (!first) out_->push_back(',');
      first = false;
      common::AppendJsonString(*out_, s);
    }
    out_->push_back(']');
    End();
  }

 private:
  void End() { out_->push_back('\n'); }
  std::string* out_;
};

}  // namespace

std::string EncodeTxData(const pb::Transaction& tx, bool include_signs) {
  std::string out;
  out.reserve(2048);
  Lines w(&out);
  // Inputs are written as loose lines with no count or brackets, so an empty list leaves no trace.
  // Outputs below go into a single array line.
  for (const pb::TxInput& in : tx.tx_inputs()) {
    w.BytesUnlessEmpty(in.ref_txid());
    w.Number(in.ref_offset());
    w.BytesUnlessEmpty(in.from_addr());
    w.BytesUnlessEmpty(in.amount());
    w.Number(in.frozen_height());
  }
  w.MessageList(tx.tx_outputs());
  w.BytesUnlessEmpty(tx.desc());
  w.String(tx.nonce());
  w.Number(tx.timestamp());
  w.Number(tx.version());
  for (const pb::TxInputExt& in : tx.tx_inputs_ext()) {
    w.String(in.bucket());
    w.BytesUnlessEmpty(in.key());
    w.BytesUnlessEmpty(in.ref_txid());
    w.Number(in.ref_offset());
  }
  for (const pb::TxOutputExt& o : tx.tx_outputs_ext()) {
    w.String(o.bucket());
    w.BytesUnlessEmpty(o.key());
    w.BytesUnlessEmpty(o.value());
  }
  w.MessageList(tx.contract_requests());
  w.String(tx.initiator());
  w.StringList(tx.auth_require());
  if (include_signs) {
    w.MessageList(tx.initiator_signs());
    w.MessageList(tx.auth_require_signs());
    // When absent, xuper_sign adds no line, whereas the signature lists above write null when
    // empty.
    if (tx.has_xuper_sign()) w.Message(tx.xuper_sign());
  }
  w.Bool(tx.coinbase());
  w.Bool(tx.autogen());
  // Within this rule set only version 2 reaches here with version >= 2.
  if (tx.version() >= 2) {
    // From version 2 on, a missing hd_info is written as null; below that, the text ends with the
    // autogen line.
    if (tx.has_hd_info()) {
      w.Message(tx.hd_info());
    } else {
      w.Null();
    }
  }
  return out;
}

}  // namespace wire
