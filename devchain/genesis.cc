/*
 * Turns YAML text into a Genesis record and hashes such a record to a SHA-256 fingerprint in hex.
 * LoadGenesisFile reads a file and hands its text to ParseGenesis, which has FromYaml build the
 * record through small checking helpers. These throw on bad input, and ParseGenesis turns the
 * throw into a failed Result, so a caller gets a whole record or an error. The fingerprint is
 * taken from the record and not from the YAML, so layout and comments in the file do not change
 * it, while the order of list entries does.
 */
#include "devchain/genesis.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "common/hex.h"

namespace devchain {
namespace {

// yaml-cpp reports bad files by throwing; everything below runs inside one try block in
// ParseGenesis, so a throw here becomes an error value there.
std::string Text(const YAML::Node& n, const char* what) {
  // A missing key gives an invalid node whose type query would throw yaml-cpp's own error, so that
  // is tested first. Numbers pass too, as they are scalars: 5 gives "5".
  if (!n || !n.IsScalar()) throw std::runtime_error(std::string(what) + " must be a text");
  return n.as<std::string>();
}

Amount ParseAmount(const YAML::Node& n, const char* what) {
  auto v = AmountFromDecimal(Text(n, what));
  if (!v) throw std::runtime_error(std::string(what) + " must be a non-negative whole number");
  return *v;
}

std::vector<std::string> TextList(const YAML::Node& n, const char* what) {
  std::vector<std::string> out;
  // An absent key means an empty list, but a key written without a value is a null node and is
  // refused below.
  if (!n) return out;
  if (!n.IsSequence()) throw std::runtime_error(std::string(what) + " must be a list");
  for (const auto& item : n) out.push_back(Text(item, what));
  return out;
}

Genesis FromYaml(const YAML::Node& root) {
  // An empty document loads as a null node and is refused here too.
  if (!root.IsMap()) throw std::runtime_error("the top level must be a mapping");
  Genesis g;
  if (root["chain"]) g.chain = Text(root["chain"], "chain");
  if (const auto funds = root["funds"]) {
    if (!funds.IsSequence()) throw std::runtime_error("funds must be a list");
    for (const auto& f : funds) {
      GenesisFunding fund;
      fund.to = Text(f["to"], "funds.to");
      fund.amount = ParseAmount(f["amount"], "funds.amount");
      if (f["utxos"]) fund.utxos = f["utxos"].as<int>();
      // Without a utxos key the struct's default is what gets checked. 0 and 100001 are refused, 1
      // and 100000 pass.
      if (fund.to.empty() || fund.amount == 0 || fund.utxos < 1 || fund.utxos > 100000) {
        throw std::runtime_error("funds entry for '" + fund.to + "' is not usable");
      }
      g.funds.push_back(std::move(fund));
    }
  }
  if (const auto accounts = root["accounts"]) {
    if (!accounts.IsSequence()) throw std::runtime_error("accounts must be a list");
    for (const auto& a : accounts) {
      GenesisContractAccount acct;
      acct.name = Text(a["name"], "accounts.name");
      acct.signers = TextList(a["signers"], "accounts.signers");
      if (acct.name.empty()) throw std::runtime_error("accounts.name must not be empty");
      g.accounts.push_back(std::move(acct));
    }
  }
  g.admins = TextList(root["admins"], "admins");
  if (const auto e = root["endorser"]) {
    if (!e.IsMap()) throw std::runtime_error("endorser must be a mapping");
    GenesisEndorser end;
    // The only required key of an endorser; the others keep the struct's defaults when absent.
    end.mnemonic = Text(e["mnemonic"], "endorser.mnemonic");
    if (e["crypto"]) end.gm = Text(e["crypto"], "endorser.crypto") == "gm";
    if (e["language"]) end.language = e["language"].as<int>();
    if (e["address"]) end.address = Text(e["address"], "endorser.address");
    if (e["fee"]) end.fee = ParseAmount(e["fee"], "endorser.fee");
    if (e["feeAddress"]) end.fee_address = Text(e["feeAddress"], "endorser.feeAddress");
    g.endorser = std::move(end);
  }
  return g;
}

}  // namespace

common::Result<Genesis> ParseGenesis(std::string_view text) {
  try {
    return FromYaml(YAML::Load(std::string(text)));
  } catch (const std::exception& e) {
    return common::Fail("bad genesis file", common::Error(e.what()));
  }
}

common::Result<Genesis> LoadGenesisFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("cannot read genesis file " + path);
  std::ostringstream buf;
  // An empty file leaves buf empty, and ParseGenesis then reports that the top level is not a
  // mapping.
  buf << in.rdbuf();
  return ParseGenesis(buf.str());
}

namespace {

// Each field as its length, ':' and its bytes, so that no two genesis records encode alike.
void Field(std::string& out, std::string_view text) {
  // The lists "ab", "c" and "a", "bc" would both join to "abc"; here they give "2:ab1:c" and
  // "1:a2:bc".
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

std::string GenesisFingerprint(const Genesis& g) {
  std::string text = "trovexacon-devchain genesis 1\n";
  Field(text, g.chain);
  text += "\nfunds";
  for (const auto& f : g.funds) {
    Field(text, f.to);
    Field(text, AmountToDecimal(f.amount));
    Field(text, std::to_string(f.utxos));
  }
  text += "\naccounts";
  for (const auto& a : g.accounts) {
    Field(text, a.name);
    for (const auto& s : a.signers) Field(text, s);
    // Marks the end of the signers, so the next account's name cannot be read as one more signer;
    // a field starts with a digit, never with ';'.
    text += ';';
  }
  text += "\nadmins";
  for (const auto& a : g.admins) Field(text, a);
  if (g.endorser) {
    const auto& e = *g.endorser;
    text += "\nendorser";
    Field(text, e.mnemonic);
    Field(text, e.gm ? "gm" : "xchain");
    Field(text, std::to_string(e.language));
    Field(text, e.address);
    Field(text, AmountToDecimal(e.fee));
    Field(text, e.fee_address);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, so only that part of the larger buffer is encoded.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  return common::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace devchain
