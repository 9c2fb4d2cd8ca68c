// Signatures are made by the minisign tool at test time, with a fresh key pair per test run.
#include "wexel/updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using wexel::minisign::parse_public_key;
using wexel::minisign::parse_public_key_base64;
using wexel::minisign::parse_signature;
using wexel::minisign::verify;

// Reads in binary mode, so signature text and package bytes come back unchanged.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The key pairs and signatures are made once for the whole suite and shared by its tests through
// the static dir_.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps parallel runs from sharing a directory.
    dir_ = fs::temp_directory_path() / ("minisign-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      // -W leaves the secret key without a password, so the tool can run unattended with its
      // output discarded.
      std::string cmd = "cd " + dir_.string() + " && minisign -G -W -p " + name + ".pub -s " + name +
                        ".key >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Every signature covers this file, and the tests read it back as the message bytes.
    std::ofstream(dir_ / "package") << "the package's bytes\n";
    // The tool signs pre-hashed by default; -l makes the legacy form.
    ASSERT_EQ(std::system(("cd " + dir_.string() +
                           " && minisign -S -s a.key -m package -x pre.sig -t 'release 9.9.9' >/dev/null 2>&1 &&"
                           " minisign -S -l -s a.key -m package -x legacy.sig -t 'legacy release' >/dev/null 2>&1 &&"
                           " minisign -S -s b.key -m package -x other.sig >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
  // void.
  static wexel::minisign::PublicKey key(const char* name) {
    auto k = parse_public_key(read_file(dir_ / (std::string(name) + ".pub")));
    EXPECT_TRUE(k) << k.error();
    return *k;
  }
  static std::string sig(const char* name) { return read_file(dir_ / name); }
  static std::vector<std::uint8_t> package() { return bytes(read_file(dir_ / "package")); }

  static fs::path dir_;
};
// The static member needs one definition outside the class.
fs::path MinisignTest::dir_;

TEST_F(MinisignTest, AcceptsBothFormsFromTheRightKey) {
  for (const char* name : {"pre.sig", "legacy.sig"}) {
    auto s = parse_signature(sig(name));
    ASSERT_TRUE(s) << s.error();
    // The algorithm is read from the signature itself, so each file must report the form it was
    // made in.
    EXPECT_EQ(s->algorithm,
              std::string(name) == "pre.sig" ? wexel::minisign::Algorithm::Prehashed : wexel::minisign::Algorithm::Legacy);
    auto ok = verify(key("a"), *s, package());
    EXPECT_TRUE(ok) << name << ": " << ok.error();
  }
  // The trusted comment is the text given to -t when signing.
  EXPECT_EQ(parse_signature(sig("pre.sig"))->trusted_comment, "release 9.9.9");
}

TEST_F(MinisignTest, TheBuildSettingFormIsTheWholeKeyFileInBase64) {
  std::string file = read_file(dir_ / "a.pub");
  // libsodium's encoded length includes the terminating NUL, so data() can be passed on as a C
  // string.
  std::vector<char> b64(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The setting holds the key file's full text, comment line included, as one base64 string.
  auto k = parse_public_key_base64(b64.data());
  ASSERT_TRUE(k) << k.error();
  // The same key bytes must come out as from the plain key file.
  EXPECT_EQ(k->key, key("a").key);
  // The comment line of the key file names the id as the tool prints it.
  EXPECT_NE(file.find(wexel::minisign::key_id_text(k->key_id)), std::string::npos);
}

TEST(MinisignKeyId, PrintedAsTheToolPrintsIt) {
  // Little-endian, upper-case hexadecimal, no leading zeros.
  EXPECT_EQ(wexel::minisign::key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "123456789ABCDEF");
  // Read little-endian, these bytes are 0xA000000000000010: zeros inside the number stay and only
  // leading ones are dropped.
  EXPECT_EQ(wexel::minisign::key_id_text({0x10, 0, 0, 0, 0, 0, 0, 0xA0}), "A000000000000010");
  EXPECT_EQ(wexel::minisign::key_id_text({}), "0");
}

TEST_F(MinisignTest, RefusesWrongKeyTamperedPackageAndTamperedComment) {
  // Both signatures were made with key a over the same package.
  auto pre = *parse_signature(sig("pre.sig"));
  auto legacy = *parse_signature(sig("legacy.sig"));

  // other.sig was made with key b, so its key id does not match key a's, and the error names that
  // mismatch.
  auto other_key = verify(key("a"), *parse_signature(sig("other.sig")), package());
  ASSERT_FALSE(other_key);
  EXPECT_NE(other_key.error().find("not with the trusted key"), std::string::npos) << other_key.error();

  // The right id with another key's bytes: the key id check passes, the signature does not.
  auto forged = key("b");
  forged.key_id = key("a").key_id;
  EXPECT_FALSE(verify(forged, pre, package()));

  auto tampered = package();
  // Flipping the lowest bit of the last byte changes the package by a single bit.
  tampered.back() ^= 1;
  // Both forms must fail on the altered package, with the same message.
  EXPECT_EQ(verify(key("a"), pre, tampered).error(), "signature verification failed");
  EXPECT_EQ(verify(key("a"), legacy, tampered).error(), "signature verification failed");

  auto comment = pre;
  // The package signature still matches, so only the separate signature over the trusted comment
  // can catch this change.
  comment.trusted_comment = "release 9.9.10";
  EXPECT_EQ(verify(key("a"), comment, package()).error(), "trusted comment signature verification failed");

  // A legacy signature relabelled as pre-hashed (and back) does not verify.
  auto relabelled = legacy;
  relabelled.algorithm = wexel::minisign::Algorithm::Prehashed;
  // The label decides which form is checked, so the wrong label must make the check fail.
  EXPECT_FALSE(verify(key("a"), relabelled, package()));
}

TEST(MinisignParse, RefusesMalformedText) {
  // Cases: no text, a comment with no signature line, signature lines of only four characters,
  // lines in the wrong order, and a well-formed line of an unknown algorithm.
  const char* sigs[] = {
      "",
      "untrusted comment: x\n",
      "untrusted comment: x\nRUR0\ntrusted comment: t\nAAAA\n",
      "trusted comment: t\nuntrusted comment: x\nAAAA\nAAAA\n",
      // a well-formed line of an unknown algorithm ("Xx")
      "untrusted comment: x\n"
      "WHgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
      "trusted comment: t\n"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n",
  };
  for (const char* s : sigs) EXPECT_FALSE(parse_signature(s)) << s;
  // Cases: no text, a comment without a key line, a key line that is not base64, and a key line
  // only eight characters long.
  const char* keys[] = {"", "untrusted comment: k\n", "untrusted comment: k\nnot base64!\n",
                        "untrusted comment: k\nRWQAAAAA\n"};
  for (const char* k : keys) EXPECT_FALSE(parse_public_key(k)) << k;
  // The base64 setting form is refused when the text cannot be decoded at all.
  EXPECT_FALSE(parse_public_key_base64("%%%"));
}

}  // namespace
