/*
 * Tests reading an update manifest and filling the endpoint address. read_manifest turns JSON text
 * into version, url, signature and optional notes, or into one error string naming the problem,
 * and the cases fix both the checks and their wording. fill_endpoint and replace_origin are
 * checked on plain address strings.
 */
#include <gtest/gtest.h>

#include "wexel/updater.h"

namespace {

TEST(Manifest, ReadsTheRequiredAndOptionalKeys) {
  // Unknown keys such as "extra" are ignored rather than refused.
  auto r = wexel::read_manifest(
      R"({"version":"1.2.3","url":"https://h/p.tar.gz","signature":"sig","notes":"n","extra":[1]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "1.2.3");
  EXPECT_EQ(r->url, "https://h/p.tar.gz");
  EXPECT_EQ(r->signature, "sig");
  EXPECT_EQ(r->notes, "n");
  // A null notes is read as absent, while a null signature below is refused.
  EXPECT_FALSE(wexel::read_manifest(R"({"version":"1","url":"https://h/","signature":"s","notes":null})")->notes);
}

TEST(Manifest, RefusesMissingMistypedAndRepeatedKeys) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid manifest: not JSON"},
      {"[]", "invalid manifest: not a JSON object"},
      {R"({"url":"https://h/","signature":"s"})", "invalid manifest: missing key version"},
      {R"({"version":1,"url":"https://h/","signature":"s"})", "invalid manifest: version is not a string"},
      {R"({"version":"1","signature":"s"})", "invalid manifest: missing key url"},
      {R"({"version":"1","url":"http://h/","signature":"s"})", "invalid manifest: url is not https"},
      {R"({"version":"1","url":"https://h/"})", "invalid manifest: missing key signature"},
      {R"({"version":"1","url":"https://h/a\u0000b","signature":"s"})", "invalid manifest: url holds a NUL byte"},
      {R"({"version":"1","url":"https://h/","signature":null})", "invalid manifest: signature is not a string"},
      {R"({"version":"1","url":"https://h/","signature":"s","notes":3})", "invalid manifest: notes is not a string"},
      {R"({"version":"1","version":"2","url":"https://h/","signature":"s"})", "invalid manifest: a key is given twice"},
  };
  for (const auto& c : cases) {
    auto r = wexel::read_manifest(c.json);
    // ASSERT stops the loop at a text that was accepted, because reading error() of a success
    // would be invalid.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // The same key in two different objects is no repetition.
  EXPECT_TRUE(wexel::read_manifest(R"({"x":{"version":1},"version":"1","url":"https://h/","signature":"s"})"));
}

TEST(Manifest, EndpointTemplateAndOrigin) {
  // {{target}} becomes linux on this platform, but {{arch}} depends on the build machine, so only
  // the prefix is compared.
  std::string url = wexel::fill_endpoint("https://r.example/ostine/latest/wexel/{{target}}-{{arch}}.json");
  EXPECT_TRUE(url.starts_with("https://r.example/ostine/latest/wexel/linux-")) << url;
  // No placeholder may survive the filling.
  EXPECT_EQ(url.find("{{"), std::string::npos);
  // Only the scheme, host and port are swapped, and the path /a/b.json is kept.
  EXPECT_EQ(wexel::replace_origin("https://r.example/a/b.json", "https://127.0.0.1:4443"),
            "https://127.0.0.1:4443/a/b.json");
}

}  // namespace
