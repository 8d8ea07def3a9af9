// Authentication pieces that need no server: the SASL mechanisms' responses
// (SCRAM-SHA-256 against RFC 7677's example), base64, the choice of mechanism,
// the password file, fingerprints and the shared connection options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/uKitConnectOptions.h"
#include "common/uKitSasl.h"
#include "common/uKitSaslPrep.h"
#include "support/Raised.h"
#include "support/TempDir.h"

namespace {

using kittest::Raised;

// RFC 7677, section 3: user "user", password "pencil".
const std::string kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// In the server's first message, the nonce is ours extended by the server's part, followed by the
// salt and the 4096 iterations.
const std::string kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The client's final message that the user name, password, nonce and kServerFirst must produce,
// ending in the proof p.
const std::string kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const std::string kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The first message carries "n,,", the user name and the nonce, and is not secret. The answer to
// the server's first message is the client's final message with the proof. Complete stays false
// until the server's signature checks out; then Respond returns empty data and Complete turns
// true.
TEST(Scram, ComputesTheExampleOfRfc7677) {
  auto scram = MakeScramSha256("user", "pencil", kClientNonce);
  auto first = scram->Initial();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "n,,n=user,r=" + kClientNonce);
  EXPECT_FALSE(first->secret);
  tSaslResponse final = scram->Respond(kServerFirst);
  EXPECT_EQ(final.data, kClientFinal);
  EXPECT_TRUE(final.secret);  // the proof lets a listener guess passwords offline
  EXPECT_FALSE(scram->Complete());
  EXPECT_EQ(scram->Respond(kServerFinal).data, "");
  EXPECT_TRUE(scram->Complete());
}

// Each row must raise the given message from one of the two Respond calls and leave Complete
// false. In the three nonce and iteration rows the first Respond already raises, so the empty
// server-final is never used.
TEST(Scram, RefusesAServerThatCannotProveItself) {
  struct Row {
    const char* what;
    std::string serverFirst, serverFinal, raised;
  } rows[] = {
      {"wrong signature", kServerFirst, "v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
       "eAuth: SCRAM: the server could not prove that it knows the password"},
      {"error instead", kServerFirst, "e=invalid-proof",
       "eAuth: SCRAM: the server says invalid-proof"},
      {"nonce not ours", "r=someoneElse123,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
       "eAuth: SCRAM: the server's first message makes no sense"},
      {"nonce not extended", "r=" + kClientNonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
       "eAuth: SCRAM: the server's first message makes no sense"},
      {"no iterations", "r=" + kClientNonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==", "",
       "eAuth: SCRAM: the server's first message makes no sense"},
  };
  for (const Row& row : rows) {
    auto scram = MakeScramSha256("user", "pencil", kClientNonce);
    scram->Initial();
    std::string raised = Raised([&] {
      scram->Respond(row.serverFirst);
      scram->Respond(row.serverFinal);
    });
    EXPECT_EQ(raised, row.raised) << row.what;
    EXPECT_FALSE(scram->Complete()) << row.what;
  }
}

// RFC 4013, section 3, and a few more forms.
TEST(SaslPrep, TheExamplesOfRfc4013) {
  // nullopt marks input that SaslPrep refuses: a prohibited character, a failed bidirectional
  // check, bytes that are not UTF-8, or a NUL.
  struct Row {
    const char* what;
    std::string input;
    std::optional<std::string> prepared;
  } rows[] = {
      {"soft hyphen mapped to nothing",
       "I\xC2\xAD"
       "X",
       "IX"},
      {"no transformation", "user", "user"},
      {"case preserved", "USER", "USER"},
      {"output is NFKC (feminine ordinal)", "\xC2\xAA", "a"},
      {"output is NFKC (roman numeral nine)", "\xE2\x85\xA8", "IX"},
      {"prohibited character", "\x07", std::nullopt},
      {"bidirectional check",
       "\xD8\xA7"
       "1",
       std::nullopt},
      {"no-break space mapped to a space",
       "a\xC2\xA0"
       "b",
       "a b"},
      {"already in NFC, kept", "p\xC3\xA4ssw\xC3\xB6rd", "p\xC3\xA4ssw\xC3\xB6rd"},
      {"not UTF-8", "p\xE4ss", std::nullopt},
      {"a NUL", std::string("a\0b", 3), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SaslPrep(row.input), row.prepared) << row.what;
  }
}

// The proof for RFC 7677's exchange with "pencil" written in other Unicode
// forms (full-width letters, a soft hyphen inside) is the one for "pencil".
TEST(Scram, TakesThePasswordInItsPreparedForm) {
  // Both spellings must give exactly the example's client-final and accept its server signature.
  // So the password is prepared before the key is derived.
  for (const std::string password :
       {"\xEF\xBD\x90\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x83\xEF\xBD\x89\xEF\xBD\x8C",
        "pen\xC2\xAD"
        "cil"}) {
    auto scram = MakeScramSha256("user", password, kClientNonce);
    scram->Initial();
    EXPECT_EQ(scram->Respond(kServerFirst).data, kClientFinal);
    EXPECT_EQ(scram->Respond(kServerFinal).data, "");
    EXPECT_TRUE(scram->Complete());
  }
  // A password with a prohibited character is refused when the mechanism is made, before anything
  // is sent. The message gives SASLprep's reason and points to -A.
  EXPECT_EQ(Raised([] { MakeScramSha256("user", "bell\x07", kClientNonce); }),
            "eAuth: SCRAM-SHA-256 cannot use this password (SASLprep: Prohibited code points in "
            "input); nothing was sent. Choose another mechanism with -A, e.g. -APLAIN");
}

// In the user name '=' becomes "=3D" and ',' becomes "=2C", so "a=b,c" is sent as "a=3Db=2Cc".
TEST(Scram, EscapesCommaAndEqualsInTheUserName) {
  auto scram = MakeScramSha256("a=b,c", "pw", "nonce");
  EXPECT_EQ(scram->Initial()->data, "n,,n=a=3Db=2Cc,r=nonce");
}

// PLAIN sends everything in its 8-byte, secret initial response: NUL, user, NUL, password. LOGIN
// has no initial response and answers the first two challenges with the user name, then the
// password, which alone is secret; a third challenge raises. A name the factory does not know
// gives nullptr.
TEST(SaslMechanisms, ResponsesAndWhichOfThemCarryTheSecret) {
  auto plain = MakeSaslMechanism("PLAIN", "kite", "pw");
  ASSERT_TRUE(plain->Initial());
  EXPECT_EQ(plain->Initial()->data, std::string("\0kite\0pw", 8));
  EXPECT_TRUE(plain->Initial()->secret);

  auto login = MakeSaslMechanism("LOGIN", "kite", "pw");
  EXPECT_FALSE(login->Initial());
  tSaslResponse user = login->Respond("Username:");
  tSaslResponse password = login->Respond("Password:");
  EXPECT_EQ(user.data, "kite");
  EXPECT_FALSE(user.secret);
  EXPECT_EQ(password.data, "pw");
  EXPECT_TRUE(password.secret);
  EXPECT_EQ(Raised([&] { login->Respond("More:"); }),
            "eAuth: AUTH LOGIN: the server asked for more than user name and password");

  // XOAUTH2 puts the user and the bearer token in its initial response, separated by \x01 bytes,
  // and that response is secret.
  auto oauth = MakeSaslMechanism("XOAUTH2", "kite@example.org", "ya29.token");
  EXPECT_EQ(oauth->Initial()->data,
            "user=kite@example.org\x01"
            "auth=Bearer ya29.token\x01\x01");
  EXPECT_TRUE(oauth->Initial()->secret);
  // The server's error report is answered with an empty response.
  tSaslResponse afterError = oauth->Respond("{\"status\":\"401\"}");
  EXPECT_EQ(afterError.data, "");
  EXPECT_FALSE(afterError.secret);

  EXPECT_EQ(MakeSaslMechanism("CRAM-MD5", "kite", "pw"), nullptr);
}

// SCRAM-SHA-256 wins over PLAIN and LOGIN, and PLAIN wins over LOGIN. Offered names match
// regardless of case, so "login plain" gives PLAIN. XOAUTH2 is chosen only when forced and
// offered. A forced LOGIN overrides the usual preference, and an empty offer chooses nothing.
TEST(SaslMechanisms, ChoiceFromWhatTheServerOffers) {
  struct Row {
    std::string offered, forced, chosen;
  } rows[] = {
      {"PLAIN LOGIN SCRAM-SHA-256", "", "SCRAM-SHA-256"},
      {"login plain", "", "PLAIN"},
      {"LOGIN CRAM-MD5", "", "LOGIN"},
      {"CRAM-MD5 XOAUTH2", "", ""},  // a token is never sent unasked
      {"PLAIN XOAUTH2", "XOAUTH2", "XOAUTH2"},
      {"PLAIN LOGIN", "xoauth2", ""},
      {"PLAIN LOGIN SCRAM-SHA-256", "LOGIN", "LOGIN"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ChooseSaslMechanism(row.offered, row.forced), row.chosen)
        << "[" << row.offered << "] forced [" << row.forced << "]";
  }
}

// Inputs of 0 to 4 bytes cover every padding case, plus NUL and high bytes. Decoding returns
// nothing for a blank, a character outside the alphabet, or a length of 1 more than a multiple of
// 4 ("Z", "Zm9vY").
TEST(Base64, EncodesAndDecodesExactly) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\0kite\0pw", 8), "AGtpdGUAcHc="},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
  EXPECT_EQ(Base64Decode("Zm9vYg"), "foob");  // padding may be left out
  for (const char* bad : {"Zm9v YQ==", "Zm9v!", "Z", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

// One trailing LF or CR LF is removed, and other blanks are kept. A file others can read (0644) is
// still read but gives a warning on stdout. An empty secret or a second line raises. Only the
// start of the raised text and the warning is compared.
TEST(PasswordFile, ReadOnceWithoutItsLineEnd) {
  kittest::TempDir dir;
  struct Row {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::string secret, raised, warning;
  } rows[] = {
      {"lf", "s3cret\n", 0600, "s3cret", "", ""},
      {"crlf", "s3cret\r\n", 0600, "s3cret", "", ""},
      {"none", "  with blanks  ", 0400, "  with blanks  ", "", ""},
      {"shared", "s3cret\n", 0644, "s3cret", "", "Warning: other users may read the password file"},
      {"empty", "\n", 0600, "", "Exception: the password file", ""},
      {"two", "one\ntwo\n", 0600, "", "Exception: the password file", ""},
  };
  for (const Row& row : rows) {
    const std::string path = (dir / row.name).string();
    kittest::WriteFile(path, row.bytes);
    ::chmod(path.c_str(), row.mode);
    testing::internal::CaptureStdout();
    std::string secret;  // a copy, to compare
    // View is copied into secret inside the lambda, while the returned object still exists.
    std::string raised = Raised([&] { secret = std::string(ReadSecretFile(path).View()); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(secret, row.secret) << row.name;
    EXPECT_EQ(raised.substr(0, row.raised.size()), row.raised) << row.name;
    EXPECT_EQ(out.substr(0, row.warning.size()), row.warning) << row.name;
    if (row.warning.empty()) {
      EXPECT_EQ(out, "") << row.name;
    }
  }
  // For a file that cannot be read, the message carries the path and the system's error text.
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(Raised([&] { ReadSecretFile(missing); }),
            "Exception: cannot read the password file " + missing + ": No such file or directory");
}

// Accepted: exactly 64 hex digits, or 32 colon-separated pairs, and the result is lowercased. 62
// or 66 digits, or a non-hex digit, give "". FingerprintText writes bytes as uppercase pairs
// joined by colons.
TEST(Fingerprint, HexWithOrWithoutColons) {
  const std::string hex(64, 'a');
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "AA";
  EXPECT_EQ(NormalizeFingerprint(hex), hex);
  EXPECT_EQ(NormalizeFingerprint(colons), hex);
  EXPECT_EQ(NormalizeFingerprint(hex.substr(2)), "");
  EXPECT_EQ(NormalizeFingerprint(hex + "aa"), "");
  EXPECT_EQ(NormalizeFingerprint(std::string(63, 'a') + "g"), "");
  EXPECT_EQ(FingerprintText(std::string("\x01\xab", 2)), "01:AB");
}

// ParseConnectOption returns whether the letter is an option it handles: 'U' only when withUser is
// true, 'Z' never. A bad value leaves taken true and puts its message in Problem. -T takes
// seconds: "30" gives 30000 and "0" gives -1. -F is lowercased, and -A is uppercased.
TEST(ConnectOptions, EachOptionValue) {
  struct Row {
    char letter;
    std::string value;
    bool withUser;
    bool taken;
    std::string problem;
    std::function<bool(const tConnectOptions&)> check;
  } rows[] = {
      {'S', "starttls", false, true, "",
       [](auto& o) { return o.Security == tSecurity::kStartTls; }},
      {'S', "TLS", false, true, "", [](auto& o) { return o.Security == tSecurity::kTls; }},
      {'S', "ssl", false, true, "-S takes starttls or tls, not \"ssl\"",
       [](auto& o) { return o.Security == tSecurity::kNone; }},
      {'C', "ca.pem", false, true, "", [](auto& o) { return o.Tls.CaFile == "ca.pem"; }},
      {'C', "", false, true, "-C needs the name of a CA file: -C<file>", nullptr},
      {'F', std::string(64, 'B'), false, true, "",
       [](auto& o) { return o.Tls.Fingerprint == std::string(64, 'b'); }},
      {'F', "ABCD", false, true,
       "-F takes a SHA-256 fingerprint: 64 hex digits, with or without colons", nullptr},
      {'A', "xoauth2", false, true, "", [](auto& o) { return o.Mechanism == "XOAUTH2"; }},
      {'A', "CRAM-MD5", false, true,
       "-A takes PLAIN, LOGIN, SCRAM-SHA-256 or XOAUTH2, not \"CRAM-MD5\"", nullptr},
      {'K', "pw.txt", false, true, "", [](auto& o) { return o.KeyFile == "pw.txt"; }},
      {'T', "30", false, true, "", [](auto& o) { return o.TimeoutMs == 30000; }},
      {'T', "0", false, true, "", [](auto& o) { return o.TimeoutMs == -1; }},
      {'T', "", false, true, "", nullptr},
      {'T', "-5", false, true, "", nullptr},
      {'T', "9999999", false, true, "", nullptr},
      {'U', "kite", true, true, "", [](auto& o) { return o.User == "kite"; }},
      {'U', "kite", false, false, "", [](auto& o) { return o.User.empty(); }},
      {'Z', "x", true, false, "", nullptr},
  };
  for (const Row& row : rows) {
    tConnectOptions options;
    std::string what = std::string(1, row.letter) + "[" + row.value + "]";
    EXPECT_EQ(ParseConnectOption(row.letter, row.value, row.withUser, options), row.taken) << what;
    // The -T rows with no check are the refused values; only the start of their message is pinned.
    if (row.letter == 'T' && row.check == nullptr) {
      EXPECT_EQ(options.Problem.substr(0, 8), "-T takes") << what;
    } else {
      EXPECT_EQ(options.Problem, row.problem) << what;
    }
    if (row.check) {
      EXPECT_TRUE(row.check(options)) << what;
    }
  }
}

}  // namespace
