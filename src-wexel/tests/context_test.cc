/*
 * Checks the context built from the built-in assets. It covers the compressed start page and its
 * asset table, the brotli decoder's refusals, the version ordering, the updater endpoint and
 * public key file, the plug-in settings, the window icon, and the identity and package fields.
 */
#include "context.h"
#include "wexel/origin.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>


namespace appctx {
namespace {

const char kStartPage[] =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <title>Ostine</title>\n"
    "  </head>\n"
    "  <body>\n"
    "    <p>Ostine host is starting.</p>\n"
    "  </body>\n"
    "</html>\n";

// Decodes standard base64 into a buffer as long as the text, which is always enough. It returns an
// empty vector when decoding fails or when `end` shows that decoding stopped before the last
// character.
std::vector<unsigned char> base64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return {};
  out.resize(len);
  return out;
}

class Context : public ::testing::Test {
 protected:
  // Built anew for each test, so no test sees another's changes to the context.
  ApplicationContext context_ = build_context(EmbeddedAssets::builtin());
};

TEST_F(Context, StartPageDecompressesToTheSourceFile) {
  std::ifstream in(WEXEL_INDEX_HTML_SOURCE, std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto page = context_.start_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, source);
  // The same bytes as the source file and as the inline copy, so a change to either one shows up
  // here.
  EXPECT_EQ(*page, kStartPage);
  // Stored compressed, not as plain text.
  auto stored = context_.assets.compressed("/index.html");
  ASSERT_TRUE(stored);
  // Only shows that the stored bytes differ from the plain text, not which compression was used.
  EXPECT_NE(std::string(stored->begin(), stored->end()), source);
}

TEST_F(Context, AssetTableHoldsOnlyTheStartPage) {
  ASSERT_EQ(context_.assets.entries().size(), 1u);
  EXPECT_TRUE(context_.assets.contains("/index.html"));
  // Keys match exactly: the root path, a key without the leading slash, another extension, other
  // letter case and the empty key all miss.
  for (const char* key : {"/", "index.html", "/index.htm", "/INDEX.HTML", ""})
    EXPECT_FALSE(context_.assets.get(key)) << key;
}

TEST(Brotli, RejectsCorruptAndTruncatedStreams) {
  auto stored = *EmbeddedAssets::builtin().compressed("/index.html");
  std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
  EXPECT_TRUE(brotli_decompress(bytes));
  // Dropping the last byte must fail, so the decoder needs a complete stream and does not accept a
  // prefix.
  EXPECT_FALSE(brotli_decompress(std::span(bytes).first(bytes.size() - 1)));
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  // A single extra byte after a valid stream is refused as well, so the stream must end exactly at
  // its final byte.
  EXPECT_FALSE(brotli_decompress(trailing));
  std::vector<std::uint8_t> garbage(64, 0xff);
  EXPECT_FALSE(brotli_decompress(garbage));
}

TEST_F(Context, VersionIsSemantic0_2_43) {
  const SemVer& v = context_.version();
  EXPECT_EQ(v, *SemVer::parse("0.2.43"));
  EXPECT_EQ(v.to_string(), "0.2.43");
  EXPECT_EQ(context_.config.version, "0.2.43");
  // Compares numerically, not as text: 43 < 100 even though "43" sorts after "100".
  EXPECT_LT(v, *SemVer::parse("0.2.100"));
  EXPECT_LT(v, *SemVer::parse("0.10.0"));
  EXPECT_GT(v, *SemVer::parse("0.2.5"));
  // A pre-release of the same version ranks below the release.
  EXPECT_GT(v, *SemVer::parse("0.2.43-rc.1"));
}

TEST_F(Context, UpdaterSettingsHoldOneEndpointAndAMinisignKey) {
  ASSERT_EQ(context_.updater.endpoints.size(), 1u);
  const std::string& endpoint = context_.updater.endpoints[0];
  auto origin = wexel::web_origin(endpoint);
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(origin->scheme, "https");
  EXPECT_FALSE(origin->host.empty());
  // The placeholders are left unexpanded in the stored endpoint.
  EXPECT_TRUE(endpoint.ends_with("/ostine/latest/wexel/{{target}}-{{arch}}.json")) << endpoint;

  const std::string& pubkey = context_.updater.pubkey;
  // 152 base64 characters decode to 152 / 4 × 3 = 114 bytes: a 56-byte comment line, a newline, a
  // 56-byte key line and a final newline.
  ASSERT_EQ(pubkey.size(), 152u);
  std::vector<unsigned char> file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 114u);
  std::string text(file.begin(), file.end());
  ASSERT_EQ(text.back(), '\n');
  std::size_t nl = text.find('\n');
  // The length size − nl − 2 drops the trailing newline from the key line.
  std::string comment = text.substr(0, nl), key_line = text.substr(nl + 1, text.size() - nl - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  const std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  std::string key_id = comment.substr(prefix.size());
  ASSERT_EQ(key_id.size(), 16u);
  // 56 base64 characters decode to 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a
  // 32-byte key.
  ASSERT_EQ(key_line.size(), 56u);
  std::vector<unsigned char> key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment names the key id, which the key stores little-endian after the algorithm.
  char hex[17];
  // Reads key[9] down to key[2], which turns the little-endian id into big-endian hex. Each call
  // writes two digits and a terminator, and the last terminator lands in hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", key[9 - i]);
  EXPECT_EQ(key_id, hex);
}

TEST_F(Context, PluginSettingsHoldOnlyTheUpdater) {
  ASSERT_EQ(context_.config.plugins.size(), 1u);
  const nlohmann::json& updater = context_.config.plugins.at("updater");
  EXPECT_EQ(updater.dump(), nlohmann::json({{"endpoints", context_.updater.endpoints},
                                            {"pubkey", context_.updater.pubkey}})
                                .dump());
  // Checks the key order in the dumped text as well as the content.
  EXPECT_LT(updater.dump().find("\"endpoints\""), updater.dump().find("\"pubkey\""));
}

TEST_F(Context, IconIs32By32Rgba) {
  const Icon& icon = context_.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Referred to in place: every build of the context points at the same pixels.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
  EXPECT_EQ(icon.rgba[3], 0) << "corner is transparent";
  // Pixel (16, 16) starts at byte (16 × 32 + 16) × 4 = 2112, so its alpha byte is 2115; rgba[3] is
  // the alpha of pixel (0, 0).
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "centre is opaque";
}

TEST_F(Context, IdentityAndPackageInformation) {
  const AppConfig& c = context_.config;
  EXPECT_EQ(c.product_name, "Ostine");
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_TRUE(context_.identifier().ends_with(".ostine")) << context_.identifier();
  // Exactly two dots, so the identifier has three segments.
  EXPECT_EQ(std::count(context_.identifier().begin(), context_.identifier().end(), '.'), 2);
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.dev_csp);
  EXPECT_FALSE(c.with_global_object);
  EXPECT_FALSE(c.asset_protocol_enabled);
  EXPECT_EQ(c.frontend_dist, "assets");
  EXPECT_FALSE(c.dev_url);
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"../resources/wexel-icons/32x32.png",
                                                      "../resources/wexel-icons/128x128.png",
                                                      "../resources/wexel-icons/128x128@2x.png"}));
  EXPECT_EQ(context_.package.name, "Ostine");
  EXPECT_EQ(context_.package.description, "Ostine Wexel desktop host");
  EXPECT_EQ(context_.package.package_name, "ostine-desktop");
  EXPECT_FALSE(context_.package.authors.empty());
  EXPECT_TRUE(context_.authority.has_app_manifest());
}

}  // namespace
}  // namespace appctx
