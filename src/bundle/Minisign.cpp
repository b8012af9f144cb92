/*
 * Turns minisign key and signature files into fixed-size structs and back, and signs and verifies
 * messages with libsodium. The parsers cut the text into lines, decode the base64 and check sizes
 * and algorithm letters before copying fields from fixed offsets. An encrypted secret key takes
 * one more step: a password stream is XORed over its key part, and a checksum then tells whether
 * the password was right. Parsers and verification report a reason in words, while signing and key
 * making give empty strings on failure. Calls share nothing but the one-time start of libsodium.
 */
#include "bundle/Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// minisign's own scrypt limits; a key file asking for more is refused
// rather than let it take the machine's memory.
constexpr uint64_t kMaxMemLimit = 1073741824;
constexpr uint64_t kMaxOpsLimit = 33554432ULL * 4;
constexpr size_t kSecretKeyBytes = 158;
// The part of a secret key file that encryption covers: key id, secret key and checksum, 104
// bytes. It starts at offset 54, and 54 + 104 gives the 158 of kSecretKeyBytes.
constexpr size_t kKeynumBytes = 8 + 64 + 32;

bool SodiumReady() {
  // sodium_init gives 1 when the library was already started, so only a negative result is a
  // failure. The static keeps the first answer for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into text, which must outlive them. A final newline adds no empty line, but a
// blank line in the middle is kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::vector<uint8_t>> FromBase64(std::string_view text) {
  // An empty line is no key or signature (and libsodium takes no null buffer).
  if (text.empty()) return std::nullopt;
  // Base64 never decodes to more bytes than it has characters, so this buffer is large enough;
  // length trims it afterwards.
  std::vector<uint8_t> bytes(text.size());
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success. The comparison with the text's end is what refuses trailing characters, a space
  // included.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

std::string ToBase64(const uint8_t* bytes, size_t count) {
  // The length macro counts the closing NUL: 42 bytes need 56 characters and a buffer of 57, which
  // the resize below cuts back to 56.
  std::string text(sodium_base64_ENCODED_LEN(count, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, count, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The key's base64 line: the first line that is not a comment.
std::string_view KeyLine(std::string_view text) {
  for (std::string_view line : Lines(text))
    if (!line.empty() && line.substr(0, kUntrusted.size()) != kUntrusted) return line;
  // FromBase64 turns the empty view into nullopt, so a file of comments alone fails like a
  // malformed key.
  return {};
}

uint64_t LoadLe64(const uint8_t* bytes) {
  uint64_t value = 0;
  // Starting from the last byte makes the first one the lowest, whatever the machine's byte order:
  // bytes 01 02 and six zeros give 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void StoreLe64(uint8_t* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// BLAKE2b-256 of the algorithm, key id and secret key: tells a wrong
// password from a right one.
std::array<uint8_t, 32> SecretKeyChecksum(const uint8_t* keynumAndSecret) {
  // The sum is over plain bytes, so MakeKeyPair calls this before ScryptXor and ParseSecretKey
  // after it.
  std::array<uint8_t, 32> sum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>("Ed"), 2);
  crypto_generichash_update(&state, keynumAndSecret, 8 + 64);
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

// XORs the key id, secret key and checksum with the scrypt stream of password.
bool ScryptXor(uint8_t* keynum, const std::string& password, const uint8_t* salt, uint64_t ops,
               uint64_t mem) {
  // XOR undoes itself, so the same call encrypts for MakeKeyPair and decrypts for ParseSecretKey,
  // in place. When the derivation fails, keynum is left as it was.
  std::array<uint8_t, kKeynumBytes> stream{};
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                         password.size(), salt, ops, static_cast<size_t>(mem)) != 0)
    return false;
  for (size_t i = 0; i < stream.size(); ++i) keynum[i] ^= stream[i];
  sodium_memzero(stream.data(), stream.size());
  return true;
}

std::array<uint8_t, 64> Blake2b512(std::string_view message) {
  std::array<uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(message.data()),
                     message.size(), nullptr, 0);
  return hash;
}

}  // namespace

std::string KeyIdHex(const KeyId& id) {
  // Without leading zeros, as minisign writes it in its files and messages.
  char text[17];
  // The id is stored lowest byte first: 34 12 and six zeros read as 1234. Sixteen digits and the
  // NUL fill text at most.
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(LoadLe64(id.data())));
  return text;
}

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string& error) {
  const auto bytes = FromBase64(KeyLine(text));
  // 42 bytes are two algorithm letters, 8 bytes of key id and 32 of key.
  if (!bytes || bytes->size() != 42) {
    error = "not a minisign public key";
    return std::nullopt;
  }
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    error = "a public key of an unknown algorithm";
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::optional<Signature> ParseSignature(std::string_view text, std::string& error) {
  const auto lines = Lines(text);
  // The count is tested first so that the indexing stays in bounds. Lines after the fourth are
  // ignored.
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    error = "the signature is not in minisign's format";
    return std::nullopt;
  }
  const auto main = FromBase64(lines[1]);
  const auto global = FromBase64(lines[3]);
  // The main part is two letters, 8 bytes of key id and a 64-byte signature, 74 in all; the global
  // part is a bare signature.
  if (!main || main->size() != 74 || !global || global->size() != 64) {
    error = "the signature is not in minisign's format";
    return std::nullopt;
  }
  Signature signature;
  const uint8_t* bytes = main->data();
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.prehashed = true;
  } else if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.prehashed = false;
  } else {
    error = "a signature of an unknown algorithm";
    return std::nullopt;
  }
  std::memcpy(signature.keyId.data(), bytes + 2, 8);
  std::memcpy(signature.signature.data(), bytes + 10, 64);
  signature.trustedComment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.globalSignature.data(), global->data(), 64);
  return signature;
}

bool SecretKeyEncrypted(std::string_view text) {
  const auto bytes = FromBase64(KeyLine(text));
  // A malformed file gives false too, so the caller asks for no password and ParseSecretKey names
  // the problem.
  return bytes && bytes->size() == kSecretKeyBytes && (*bytes)[2] == 'S' && (*bytes)[3] == 'c';
}

std::optional<SecretKey> ParseSecretKey(std::string_view text, const std::string& password,
                                        std::string& error) {
  auto bytes = FromBase64(KeyLine(text));
  // Layout of the 158 bytes: signature algorithm at 0, key derivation at 2, checksum algorithm at
  // 4, salt at 6, the two scrypt limits at 38 and 46, and the key part at 54.
  if (!SodiumReady() || !bytes || bytes->size() != kSecretKeyBytes || (*bytes)[0] != 'E' ||
      (*bytes)[1] != 'd' || (*bytes)[4] != 'B' || (*bytes)[5] != '2') {
    error = "not a minisign secret key";
    return std::nullopt;
  }
  uint8_t* raw = bytes->data();
  uint8_t* keynum = raw + 54;
  if (raw[2] == 'S' && raw[3] == 'c') {
    const uint64_t ops = LoadLe64(raw + 38), mem = LoadLe64(raw + 46);
    // Both numbers come from the file, so they are checked before scrypt allocates or computes
    // anything with them.
    if (ops > kMaxOpsLimit || mem > kMaxMemLimit) {
      error = "the secret key asks for a key derivation beyond minisign's limits";
      return std::nullopt;
    }
    // Decrypts inside bytes, where keynum points. A wrong password succeeds here as well and shows
    // only in the checksum.
    if (!ScryptXor(keynum, password, raw + 6, ops, mem)) {
      error = "could not derive the key from the password (out of memory?)";
      return std::nullopt;
    }
  } else if (raw[2] != 0 || raw[3] != 0) {
    error = "a secret key of an unknown key derivation";
    return std::nullopt;
  }
  const auto sum = SecretKeyChecksum(keynum);
  // minisign leaves the checksum of an unencrypted key (-W) zero.
  static const std::array<uint8_t, 32> zero{};
  // Only an unencrypted key may go without a checksum. An encrypted one whose sum decrypts to
  // zeros is still compared, so a wrong password cannot pass this way.
  const bool unchecked = raw[2] == 0 && std::memcmp(keynum + 72, zero.data(), zero.size()) == 0;
  std::optional<SecretKey> key;
  if (!unchecked && sodium_memcmp(sum.data(), keynum + 72, sum.size()) != 0) {
    error = raw[2] == 'S' ? "wrong password for the secret key" : "the secret key is damaged";
  } else {
    key.emplace();
    std::memcpy(key->id.data(), keynum, 8);
    std::memcpy(key->key.data(), keynum + 8, 64);
  }
  // Whether the checksum matched or not, the buffer now holds decrypted bytes, so it is wiped; key
  // has its own copy.
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

std::string VerifySignature(const Signature& signature, const PublicKey& key,
                            std::string_view message) {
  if (!SodiumReady()) return "the signature library could not start";
  // The id is only a label and gives the clearer message when the wrong key is tried. The proof is
  // the Ed25519 check below.
  if (signature.keyId != key.id)
    return "signed by key " + KeyIdHex(signature.keyId) + ", not by key " + KeyIdHex(key.id);
  const auto hash = Blake2b512(message);
  const uint8_t* signed_ =
      signature.prehashed ? hash.data() : reinterpret_cast<const uint8_t*>(message.data());
  const size_t length = signature.prehashed ? hash.size() : message.size();
  if (crypto_sign_verify_detached(signature.signature.data(), signed_, length, key.key.data()) != 0)
    return "bad signature: the manifest is not the one key " + KeyIdHex(key.id) + " signed";
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return "bad signature: the trusted comment was changed";
  return "";
}

std::string SignMessage(const SecretKey& key, std::string_view message,
                        const std::string& trustedComment, bool legacy) {
  if (!SodiumReady()) return "";
  std::array<uint8_t, 74> main{};
  main[0] = 'E';
  main[1] = legacy ? 'd' : 'D';
  std::memcpy(main.data() + 2, key.id.data(), 8);
  const auto hash = Blake2b512(message);
  if (legacy)
    crypto_sign_detached(main.data() + 10, nullptr,
                         reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                         key.key.data());
  else
    crypto_sign_detached(main.data() + 10, nullptr, hash.data(), hash.size(), key.key.data());
  // Must keep the order VerifySignature rebuilds: the signature without its letters and key id,
  // then the comment.
  std::vector<uint8_t> global(main.begin() + 10, main.end());
  global.insert(global.end(), trustedComment.begin(), trustedComment.end());
  std::array<uint8_t, 64> globalSignature{};
  crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(),
                       key.key.data());
  // trustedComment must hold no newline, since ParseSignature expects the global signature on the
  // fourth line.
  return "untrusted comment: signature from minisign secret key\n" +
         ToBase64(main.data(), main.size()) + "\n" + std::string(kTrusted) + trustedComment + "\n" +
         ToBase64(globalSignature.data(), globalSignature.size()) + "\n";
}

KeyPairFiles MakeKeyPair(const std::string& password, uint64_t opsLimit, uint64_t memLimit) {
  KeyPairFiles files;
  if (!SodiumReady()) return files;
  std::array<uint8_t, 42> pub{};
  std::array<uint8_t, kSecretKeyBytes> raw{};
  uint8_t* keynum = raw.data() + 54;
  // The id is random, not derived from the key, so both files carry it to show that they belong
  // together.
  randombytes_buf(keynum, 8);
  crypto_sign_keypair(pub.data() + 10, keynum + 8);
  const auto sum = SecretKeyChecksum(keynum);
  std::memcpy(keynum + 72, sum.data(), sum.size());
  pub[0] = 'E', pub[1] = 'd';
  std::memcpy(pub.data() + 2, keynum, 8);
  raw[0] = 'E', raw[1] = 'd', raw[4] = 'B', raw[5] = '2';
  // Without a password the bytes from 2 to 3 and from 6 to 53 stay zero, and ParseSecretKey reads
  // the zero derivation letters as a plain key.
  if (!password.empty()) {
    raw[2] = 'S', raw[3] = 'c';
    randombytes_buf(raw.data() + 6, 32);
    StoreLe64(raw.data() + 38, opsLimit);
    StoreLe64(raw.data() + 46, memLimit);
    if (!ScryptXor(keynum, password, raw.data() + 6, opsLimit, memLimit)) return files;
  }
  // Taken from pub, because the id in keynum may be encrypted by now.
  KeyId id{};
  std::memcpy(id.data(), pub.data() + 2, 8);
  files.publicKey = "untrusted comment: minisign public key " + KeyIdHex(id) + "\n" +
                    ToBase64(pub.data(), pub.size()) + "\n";
  files.secretKey = "untrusted comment: minisign encrypted secret key\n" +
                    ToBase64(raw.data(), raw.size()) + "\n";
  sodium_memzero(raw.data(), raw.size());
  return files;
}
