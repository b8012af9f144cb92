// Keys and signatures in the minisign tool's formats (Ed25519 through
// libsodium): a public key, a secret key (plain or scrypt-encrypted), and the
// signature file with its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using KeyId = std::array<uint8_t, 8>;

// The key id as minisign prints it: upper-case hex, without leading zeros.
std::string KeyIdHex(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<uint8_t, 64> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the file's BLAKE2b-512
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};  // over signature + trusted comment
};

// Each parser returns nullopt and sets error to a short reason.
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string& error);
std::optional<Signature> ParseSignature(std::string_view text, std::string& error);

// True when the secret key file asks for a password.
bool SecretKeyEncrypted(std::string_view text);
// Decrypts with password where the key is encrypted (a wrong password fails
// its checksum).
std::optional<SecretKey> ParseSecretKey(std::string_view text, const std::string& password,
                                        std::string& error);

// "" when signature is key's valid signature of message (and of its trusted
// comment); else the reason.
std::string VerifySignature(const Signature& signature, const PublicKey& key,
                            std::string_view message);

// A signature file for message; legacy signs the message itself ("Ed")
// rather than its hash ("ED").
std::string SignMessage(const SecretKey& key, std::string_view message,
                        const std::string& trustedComment, bool legacy = false);

// A new key pair as minisign writes its files; with a non-empty password the
// secret key is encrypted with scrypt at the given limits (minisign's own are
// the default).
struct KeyPairFiles {
  std::string publicKey;
  std::string secretKey;
};
KeyPairFiles MakeKeyPair(const std::string& password, uint64_t opsLimit = 33554432,
                         uint64_t memLimit = 1073741824);
