/*
 * Implements the client side of PLAIN, LOGIN, XOAUTH2 and SCRAM-SHA-256 behind tSaslMechanism,
 * along with base64, the choice of mechanism, and reading the secret from a file or a command.
 * MakeSaslMechanism builds a mechanism that holds its own tSecret. The caller sends Initial() if
 * it gives anything, feeds each decoded challenge to Respond(), and after the server reports
 * success asks Complete(). Only SCRAM keeps state across challenges: its first message, the
 * expected server signature and whether that was verified. Key material derived from the password
 * is wiped once the proof is made.
 */
#include "common/uKitSasl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/uKitConsole.h"
#include "common/uKitSaslPrep.h"
#include "common/uKitStrings.h"
#include "platform/uKitFiles.h"
#include "platform/uKitProcess.h"

namespace {

// The base64 alphabet; a character's index in it is its 6-bit value, used by Base64Into and by the
// strchr lookup in Base64Decode.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Password and token files are small; anything bigger is not one.
constexpr std::size_t kSecretFileMax = 64 * 1024;

// SCRAM iteration counts beyond this would keep the client busy for minutes.
constexpr long kScramMaxIterations = 10'000'000;

// PLAIN sends everything in its initial response, so any challenge after it is refused.
class tPlain : public tSaslMechanism {
 public:
  tPlain(std::string user, std::string_view password)
      : user_(std::move(user)), password_(password) {}
  std::string Name() const override { return "PLAIN"; }
  std::optional<tSaslResponse> Initial() override {
    tSaslResponse response{tSecret(), true};
    // The leading NUL leaves the authorization identity empty, so the server takes the user name
    // as the identity; the whole response is marked secret.
    response.data.Append('\0').Append(user_).Append('\0').Append(password_.View());
    return response;
  }
  tSaslResponse Respond(const std::string&) override {
    throw eAuth("AUTH PLAIN: the server asked for more than the credentials");
  }

 private:
  std::string user_;
  tSecret password_;
};

// LOGIN gives no initial response and waits for the server's prompts.
class tLogin : public tSaslMechanism {
 public:
  tLogin(std::string user, std::string_view password)
      : user_(std::move(user)), password_(password) {}
  std::string Name() const override { return "LOGIN"; }
  std::optional<tSaslResponse> Initial() override { return std::nullopt; }
  // The server asks for the user name, then for the password.
  tSaslResponse Respond(const std::string&) override {
    // The challenge text is ignored; only the order counts. The first prompt gets the user name
    // (not masked), the second the password (masked), and a third raises eAuth.
    switch (step_++) {
      case 0:
        return {tSecret(user_), false};
      case 1:
        return {password_, true};
      default:
        throw eAuth("AUTH LOGIN: the server asked for more than user name and password");
    }
  }

 private:
  std::string user_;
  tSecret password_;
  int step_ = 0;
};

// XOAUTH2 sends user and bearer token at once, with 0x01 bytes separating the fields and two
// ending the message.
class tXOAuth2 : public tSaslMechanism {
 public:
  tXOAuth2(std::string user, std::string_view token) : user_(std::move(user)), token_(token) {}
  std::string Name() const override { return "XOAUTH2"; }
  std::optional<tSaslResponse> Initial() override {
    tSaslResponse response{tSecret(), true};
    response.data.Append("user=").Append(user_).Append("\x01").Append("auth=Bearer ");
    response.data.Append(token_.View()).Append("\x01\x01");
    return response;
  }
  // A challenge after the token is the server's error report: it wants an
  // empty response before it answers with its refusal.
  tSaslResponse Respond(const std::string&) override { return {tSecret(), false}; }

 private:
  std::string user_;
  tSecret token_;
};

// HMAC-SHA-256 of data under key (32 bytes). The stack copy is cleansed because every key used
// here derives from the password.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  std::string result(reinterpret_cast<const char*>(out), length);
  OPENSSL_cleanse(out, sizeof out);  // a key derived from the password
  return result;
}

// Plain SHA-256 (32 bytes); its caller in ServerFirst wipes the derived key that goes into it.
std::string Sha256(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The attributes "a=value" of a SCRAM message, by their letter.
std::optional<std::string> Attribute(const std::string& message, char name) {
  // Splits on commas and returns the first part whose letter matches. For example,
  // "r=xy,s=QUJD,i=4096" with name 'i' gives "4096".
  std::stringstream parts(message);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return part.substr(2);
  }
  return std::nullopt;
}

// The password as SCRAM takes it: in its SASLprep form. Raises eAuth, before
// anything is sent, for one that has none.
tSecret Prepared(std::string_view password) {
  // SaslPrep either fails with a reason in why or yields a form that may be empty; both raise
  // before any response is built.
  std::string why;
  std::optional<tSecret> prepared = SaslPrep(password, &why);
  if (!prepared || prepared->Empty()) {
    throw eAuth("SCRAM-SHA-256 cannot use this password (SASLprep: " +
                (prepared ? std::string("nothing is left of it") : why) +
                "); nothing was sent. Choose another mechanism with -A, e.g. -APLAIN");
  }
  return std::move(*prepared);
}

// Two rounds: Initial sends the client-first message, the first challenge gets the proof, and the
// second must carry the server's signature before Complete() turns true.
class tScram : public tSaslMechanism {
 public:
  tScram(const std::string& user, std::string_view password, std::string nonce)
      : password_(Prepared(password)), nonce_(std::move(nonce)) {
    // '=' and ',' in the user name are escaped so they cannot break the attribute list; for
    // example "a,b" becomes "a=2Cb".
    std::string name;
    for (char c : user) {
      if (c == '=') {
        name += "=3D";
      } else if (c == ',') {
        name += "=2C";
      } else {
        name += c;
      }
    }
    // The bare client-first message is kept because it begins the AuthMessage that both proof and
    // server signature are computed over.
    clientFirstBare_ = "n=" + name + ",r=" + nonce_;
  }
  std::string Name() const override { return "SCRAM-SHA-256"; }
  std::optional<tSaslResponse> Initial() override {
    // The "n,," header means no channel binding and no separate authorization identity. Nothing
    // secret is in it, so it is not masked.
    return tSaslResponse{tSecret("n,," + clientFirstBare_), false};
  }
  tSaslResponse Respond(const std::string& challenge) override {
    // The first challenge goes to ServerFirst and every later one to ServerFinal, which refuses
    // any step but the second.
    return ++step_ == 1 ? ServerFirst(challenge) : ServerFinal(challenge);
  }
  bool Complete() const override { return verified_; }

 private:
  tSaslResponse ServerFirst(const std::string& message) {
    // A leading "m=" marks an extension the server requires; none are supported.
    if (message.rfind("m=", 0) == 0) throw eAuth("SCRAM: the server wants an unknown extension");
    auto nonce = Attribute(message, 'r');
    auto salt = Attribute(message, 's');
    auto iterations = Attribute(message, 'i');
    std::optional<std::string> saltBytes = salt ? Base64Decode(*salt) : std::nullopt;
    // strtol yields 0 for a missing or non-numeric count, which the check below refuses.
    long count = iterations ? std::strtol(iterations->c_str(), nullptr, 10) : 0;
    // The server's nonce must start with ours and add something of its own; the salt must decode,
    // and the count must be from 1 to 10,000,000.
    if (!nonce || nonce->rfind(nonce_, 0) != 0 || nonce->size() == nonce_.size() || !saltBytes ||
        count < 1 || count > kScramMaxIterations) {
      throw eAuth("SCRAM: the server's first message makes no sense");
    }
    // 32 bytes, the SHA-256 output size.
    unsigned char salted[32];
    PKCS5_PBKDF2_HMAC(password_.View().data(), static_cast<int>(password_.Size()),
                      reinterpret_cast<const unsigned char*>(saltBytes->data()),
                      static_cast<int>(saltBytes->size()), static_cast<int>(count), EVP_sha256(),
                      sizeof salted, salted);
    // The salted password and the client key stand for the password: every
    // copy is wiped once the proof is made.
    std::string saltedPassword(reinterpret_cast<const char*>(salted), sizeof salted);
    OPENSSL_cleanse(salted, sizeof salted);
    // The final message without its proof echoes the header's channel-binding attribute and the
    // combined nonce.
    const std::string withoutProof = "c=biws,r=" + *nonce;
    // AuthMessage joins client-first-bare, the server's first message and the final message
    // without proof, with commas, exactly as the server does.
    const std::string authMessage = clientFirstBare_ + "," + message + "," + withoutProof;
    std::string clientKey = Hmac(saltedPassword, "Client Key");
    // The client signature is the HMAC of AuthMessage under SHA-256(ClientKey). The proof is
    // ClientKey XOR that signature, 32 bytes each.
    std::string signature = Hmac(Sha256(clientKey), authMessage);
    tSecret proof;
    for (std::size_t i = 0; i < clientKey.size(); ++i)
      proof.Append(static_cast<char>(clientKey[i] ^ signature[i]));
    // The expected server signature is kept for ServerFinal to compare against.
    serverSignature_ = Hmac(Hmac(saltedPassword, "Server Key"), authMessage);
    WipeText(saltedPassword);
    WipeText(clientKey);
    WipeText(signature);
    // The password is no longer needed: ServerFirst runs only for the first challenge.
    password_.Wipe();  // not needed any more
    // Masked because the proof is derived from the password.
    tSaslResponse response{tSecret(withoutProof), true};
    response.data.Append(",p=").Append(Base64Encode(proof).View());
    return response;
  }

  tSaslResponse ServerFinal(const std::string& message) {
    // An "e=" attribute is the server's own refusal and is reported as such.
    if (auto error = Attribute(message, 'e')) throw eAuth("SCRAM: the server says " + *error);
    auto verifier = Attribute(message, 'v');
    std::optional<std::string> signature = verifier ? Base64Decode(*verifier) : std::nullopt;
    // CRYPTO_memcmp compares without stopping at the first differing byte. Checking step_ refuses
    // a final message arriving out of order.
    if (step_ != 2 || !signature || signature->size() != serverSignature_.size() ||
        CRYPTO_memcmp(signature->data(), serverSignature_.data(), signature->size()) != 0) {
      throw eAuth("SCRAM: the server could not prove that it knows the password");
    }
    // Only now does Complete() report true, so a success reply from a server that did not prove
    // itself is not accepted.
    verified_ = true;
    return {tSecret(), false};
  }

  tSecret password_;
  std::string nonce_, clientFirstBare_, serverSignature_;
  int step_ = 0;
  bool verified_ = false;
};

// 18 random bytes give 24 base64 characters with no padding, since 18 is a multiple of 3.
std::string RandomNonce() {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw eAuth("SCRAM: no random numbers to be had");
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

namespace {

// Rounds up to whole groups of four: 1 to 3 bytes give 4 characters, 4 bytes give 8.
std::size_t Base64Length(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Writes the base64 form of bytes to out, which has room for it.
void Base64Into(std::string_view bytes, char* out) {
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  // Each full group of three bytes becomes a 24-bit value, cut into four 6-bit indexes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned value = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = kBase64[value >> 18];
    *out++ = kBase64[(value >> 12) & 63];
    *out++ = kBase64[(value >> 6) & 63];
    *out++ = kBase64[value & 63];
  }
  // A tail of one byte gives two characters and "=="; a tail of two bytes gives three characters
  // and "=".
  if (i < bytes.size()) {
    unsigned value = byte(i) << 16;
    if (i + 1 < bytes.size()) value |= byte(i + 1) << 8;
    *out++ = kBase64[value >> 18];
    *out++ = kBase64[(value >> 12) & 63];
    *out++ = i + 1 < bytes.size() ? kBase64[(value >> 6) & 63] : '=';
    *out = '=';
  }
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64Length(bytes.size()), '\0');
  Base64Into(bytes, out.data());
  return out;
}

// Encodes straight into a tSecret, so the encoded secret never sits in a plain string.
tSecret Base64Encode(const tSecret& bytes) {
  tSecret out;
  out.Resize(Base64Length(bytes.Size()));
  Base64Into(bytes.View(), out.Data());
  return out;
}

// Any number of trailing '=' is dropped first, which makes padding optional.
std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    // NUL is excluded because strchr would match the alphabet's terminating NUL.
    const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
    if (at == nullptr) return std::nullopt;
    // Six bits are added per character, and a byte is emitted whenever eight are available.
    value = (value << 6) | static_cast<unsigned>(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  // Six leftover bits mean a lone character after complete groups, which encodes no whole byte;
  // for example, five characters give three bytes plus six bits.
  if (bits >= 6) return std::nullopt;  // one character too many
  return out;
}

// The name must already be in capitals. The SCRAM constructor and RandomNonce may raise eAuth.
std::unique_ptr<tSaslMechanism> MakeSaslMechanism(const std::string& name, const std::string& user,
                                                  std::string_view secret) {
  if (name == "PLAIN") return std::make_unique<tPlain>(user, secret);
  if (name == "LOGIN") return std::make_unique<tLogin>(user, secret);
  if (name == "XOAUTH2") return std::make_unique<tXOAuth2>(user, secret);
  if (name == "SCRAM-SHA-256") return std::make_unique<tScram>(user, secret, RandomNonce());
  return nullptr;
}

// The same SCRAM as MakeSaslMechanism builds, but with the caller's nonce instead of a random one.
std::unique_ptr<tSaslMechanism> MakeScramSha256(const std::string& user, std::string_view password,
                                                const std::string& clientNonce) {
  return std::make_unique<tScram>(user, password, clientNonce);
}

std::string ChooseSaslMechanism(const std::string& offered, const std::string& forced) {
  std::vector<std::string> names;
  std::stringstream words(UpperCase(offered));
  for (std::string word; words >> word;) names.push_back(word);
  auto isOffered = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // A forced mechanism the server does not offer gives empty; there is no fallback to the
  // preferred list.
  if (!forced.empty()) return isOffered(UpperCase(forced)) ? UpperCase(forced) : std::string();
  // XOAUTH2 is not in this list, so it is chosen only when forced.
  for (const char* preferred : {"SCRAM-SHA-256", "PLAIN", "LOGIN"}) {
    if (isOffered(preferred)) return preferred;
  }
  return std::string();
}

tSecret ReadSecretFile(const std::string& name) {
  // Read straight into a buffer that is wiped when done with: no other copy.
  tSecret content;
  // The buffer's size caps the file: ReadSmallFile fills at most kSecretFileMax bytes and reports
  // how many in size.
  content.Resize(kSecretFileMax);
  std::size_t size = 0;
  bool othersMayRead = false;
  kit::platform::FileStatus status =
      kit::platform::ReadSmallFile(name, content.Data(), content.Size(), size, othersMayRead);
  if (!status.Ok()) throw Exception("cannot read the password file " + name + ": " + status.text);
  content.Resize(size);
  if (othersMayRead) {
    WriteLn("Warning: other users may read the password file " + name +
            " (make it private: chmod 600 " + name + ")");
  }
  // Every trailing CR and LF is dropped; for example "secret\r\n" becomes "secret". A line end
  // left inside is refused below.
  while (size > 0 && (content.View()[size - 1] == '\n' || content.View()[size - 1] == '\r')) {
    --size;
  }
  content.Resize(size);
  if (content.Empty()) throw Exception("the password file " + name + " is empty");
  if (content.View().find_first_of("\r\n") != std::string_view::npos) {
    throw Exception("the password file " + name + " holds more than one line");
  }
  return content;
}

tSecret ReadSecretCommand(const std::string& command, int timeoutMs) {
  // Read straight into a buffer that is wiped when done with: no other copy.
  tSecret output;
  // The command's output is captured up to kSecretFileMax bytes, straight into the secret buffer.
  output.Resize(kSecretFileMax);
  std::size_t size = 0;
  const kit::platform::CommandOutcome run =
      kit::platform::RunCommandOutput(command, timeoutMs, output.Data(), output.Size(), size);
  output.Resize(size);
  const std::string what = "the password command (-E)";
  if (!run.started) throw Exception("cannot run " + what + ": " + run.error);
  if (run.timedOut) {
    // The message gives whole seconds, for example 30000 ms as "30 seconds".
    const int seconds = timeoutMs / 1000;
    throw Exception(what + " did not finish within " + std::to_string(seconds) +
                    (seconds == 1 ? " second" : " seconds") + "; nothing was sent");
  }
  if (run.signal != 0) {
    throw Exception(what + " was ended by signal " + std::to_string(run.signal) +
                    "; nothing was sent");
  }
  if (run.exitStatus != 0) {
    throw Exception(what + " failed with exit status " + std::to_string(run.exitStatus) +
                    "; nothing was sent");
  }
  // Its first line, without the line end.
  const std::size_t end = output.View().find('\n');
  // Only the first line is kept, and one CR before its LF is dropped; for example "pw\r\nmore"
  // gives "pw".
  std::size_t length = end == std::string_view::npos ? size : end;
  // length > 0 guards an output that starts with its line end, which then ends up empty and is
  // refused.
  if (length > 0 && output.View()[length - 1] == '\r') --length;
  output.Resize(length);
  if (output.Empty()) throw Exception(what + " printed nothing; nothing was sent");
  return output;
}
