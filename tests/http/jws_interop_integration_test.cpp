// Tokens are exchanged with an independent implementation (Debian's python3-jwt) in both
// directions, so a fault shared by our signer and our checker cannot hide.
#include <gtest/gtest.h>

#include "http/Http.Jws.h"

#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// Inside single quotes the shell expands nothing, so scripts with newlines and double quotes pass
// through whole. A single quote has to close the string, add an escaped quote and open it again:
// a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command and returns its standard output, or nothing when it exits non-zero.
std::optional<std::string> Run(const std::string& command) {
  // popen hands the text to a shell, which is why callers quote their arguments. The pipe carries
  // standard output alone unless the command redirects more into it.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The pipe is read to its end first, so the child can finish writing. Death by a signal gives a
  // non-zero status too, and so yields nothing.
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// The first Python that has the jwt module: Debian's package lives under /usr/bin/python3,
// which need not be the python3 found first on PATH.
const std::string& PythonWithJwt() {
  // A static local is initialised once, so the candidates are probed once per process and later
  // calls reuse the answer.
  static const std::string found = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // The import prints nothing, but the optional still holds a string, so success is told by
      // its presence and not by its text.
      if (Run(std::string(candidate) + " -c 'import jwt' 2>/dev/null")) return std::string(candidate);
    }
    return std::string();
  }();
  return found;
}

// The arguments reach the script as sys.argv[1] onwards, because -c itself takes sys.argv[0].
std::optional<std::string> Python(const std::string& script, const std::vector<std::string>& args) {
  std::string command = PythonWithJwt() + " -c " + ShellQuote(script);
  for (const auto& a : args) command += " " + ShellQuote(a);
  return Run(command + " 2>&1");
}

class JwtInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so Python() is not called without an
    // interpreter.
    if (PythonWithJwt().empty()) GTEST_SKIP() << "no python3 with the jwt module";
  }
  // 40 bytes, above the 32 that HS256 needs. The two-byte é shows that both sides key the HMAC
  // with the same UTF-8 bytes.
  const std::string FSecret = "interop secret: 32 bytes or more, \xc3\xa9 too";
  // The real time is needed because PyJWT compares exp with its own clock.
  const std::int64_t FNow = static_cast<std::int64_t>(std::time(nullptr));
};

TEST_F(JwtInterop, LoginTokenVerifiesWithPyJwt) {
  // A character outside the 16-bit range, a quote, a backslash and a newline each need correct
  // escaping to survive two different JSON libraries.
  const std::vector<std::pair<std::string, std::string>> claims = {
      {"user_id", "U1"}, {"user_fullname", "Zo\xc3\xab \xf0\x9f\x98\x80"}, {"last_name", "a\"b\\c\n"}};
  const std::string token = Jws::BuildLoginToken(claims, FNow, FSecret);
  const auto out = Python(
      "import jwt, json, sys\n"
      "claims = jwt.decode(sys.argv[1], sys.argv[2].encode(), algorithms=['HS256'])\n"
      "print(json.dumps({'header': jwt.get_unverified_header(sys.argv[1]), 'claims': claims}))\n",
      {token, FSecret});
  ASSERT_TRUE(out) << "python3-jwt refused the token";
  const auto doc = boost::json::parse(*out).as_object();
  EXPECT_EQ(boost::json::serialize(doc.at("header")), R"({"typ":"JWT","alg":"HS256"})");
  const auto& got = doc.at("claims").as_object();
  EXPECT_EQ(got.at("exp").as_int64(), FNow + 86400);
  for (const auto& [name, value] : claims) EXPECT_EQ(got.at(name).as_string(), value) << name;
}

TEST_F(JwtInterop, WrongSecretRefusedByPyJwt) {
  const std::string token = Jws::BuildLoginToken({{"user_id", "U1"}}, FNow, FSecret);
  // PyJWT raises on a bad signature, Python then exits non-zero, and Run turns that into an empty
  // optional.
  EXPECT_FALSE(Python("import jwt, sys\njwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])",
                      {token, FSecret + "x"}));
}

struct PyTokenCase {
  const char* alg;
  std::size_t secretBytes;
  // Seconds added to FNow for exp. JwsVerify is given the same FNow, so 0 is the last accepted
  // second and -1 is already expired.
  std::int64_t expOffset;
  const char* failureStart;  // empty when the token must pass
};

class JwtInteropFromPython : public JwtInterop, public ::testing::WithParamInterface<PyTokenCase> {};

TEST_P(JwtInteropFromPython, JwsVerifyAgrees) {
  const auto& c = GetParam();
  const std::string secret(c.secretBytes, 'k');
  // PyJWT releases differ in returning str or bytes, so both are handled. The end='' matters: a
  // trailing newline would become part of the signature text.
  const auto token = Python(
      "import jwt, sys\n"
      "t = jwt.encode({'sub': 'x', 'name': 'Zo\\u00eb', 'iat': int(sys.argv[3]),\n"
      "                'exp': int(sys.argv[3]) + int(sys.argv[4])}, sys.argv[2], algorithm=sys.argv[1])\n"
      "print(t if isinstance(t, str) else t.decode(), end='')\n",
      {c.alg, secret, std::to_string(FNow), std::to_string(c.expOffset)});
  ASSERT_TRUE(token) << "python3-jwt could not sign";
  const auto r = Jws::JwsVerify(*token, secret, FNow);
  // This checks just the beginning, since the claims text that follows varies with FNow.
  EXPECT_TRUE(r.Failure.starts_with(c.failureStart)) << r.Failure;
  if (*c.failureStart == 0) {
    ASSERT_TRUE(r.IsValid());
    EXPECT_EQ(r.Claims.at("name").as_string(), "Zo\xc3\xab");
  }
}

// The last case signs with 48 bytes, 384 bits, which PyJWT allows but JwsVerify refuses for HS512,
// where 512 are expected.
INSTANTIATE_TEST_SUITE_P(Algorithms, JwtInteropFromPython,
                         ::testing::Values(PyTokenCase{"HS256", 32, 60, ""},
                                           PyTokenCase{"HS384", 48, 60, ""},
                                           PyTokenCase{"HS512", 64, 0, ""},
                                           PyTokenCase{"HS256", 32, -1, "JWT (claims: {"},
                                           PyTokenCase{"HS512", 48, 60, "Key is too short"}));

}  // namespace
