// The page's argument records and the refusal texts the page sees, as one table.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "commands/command_table.h"
#include "commands/commands.h"
#include "commands/json_reader.h"
#include "permissions.h"
#include "wexel/json.h"

namespace shell {
namespace {

using nlohmann::json;

// Reads the one argument of `command` from `p` the way the table does; "ok" when the record
// was read, else the refusal. From a payload that is not const, as a task's, the large texts
// are taken out of it.
template <class Json>
std::string refusal_from(std::string_view command, Json& p) {
  std::expected<void, std::string> out;
  auto check = [&](auto read) { out = read.has_value() ? std::expected<void, std::string>() : std::unexpected(read.error()); };
  if (command == "host_select_directory") {
    check(read_arg<SelectDirectoryOptions>(std::as_const(p), command, "options", read_select_directory_options));
  } else if (command == "host_save_text_file") {
    auto read = [](auto&& v) { return read_save_text_file_options(std::forward<decltype(v)>(v)); };
    check(read_arg<SaveTextFileOptions>(p, command, "options", read));
  } else if (command == "host_capture_screenshot") {
    auto read = [](auto&& v) { return read_screenshot_image(std::forward<decltype(v)>(v)); };
    check(read_arg<ScreenshotImage>(p, command, "image", read));
  } else if (command == "ui_set_zoom") {
    check(read_arg<double>(p, command, "scale", json_reader::read_f64));
  } else if (command == "ui_set_locale") {
    check(read_arg<std::string>(p, command, "locale", json_reader::read_string));
  }
  return out ? "ok" : out.error();
}

// The same through both readers, which must answer alike.
std::string refusal(std::string_view command, const char* payload) {
  const json shared = json::parse(payload);
  json owned = json::parse(payload);
  const std::string copied = refusal_from(command, shared);
  EXPECT_EQ(refusal_from(command, owned), copied) << command << " " << payload << " taken from the payload";
  return copied;
}

TEST(CommandArgs, RefusalTexts) {
  struct Case {
    const char* command;
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {"ui_set_zoom", R"({"scale": 2})", "ok"},
      {"ui_set_zoom", R"({})", "invalid args `scale` for command `ui_set_zoom`: command ui_set_zoom missing required key scale"},
      {"ui_set_zoom", R"([1.5])", "invalid args `scale` for command `ui_set_zoom`: command ui_set_zoom missing required key scale"},
      {"ui_set_zoom", R"({"scale": true})", "invalid args `scale` for command `ui_set_zoom`: invalid type: boolean `true`, expected f64"},
      {"ui_set_zoom", R"({"scale": "1.5"})", "invalid args `scale` for command `ui_set_zoom`: invalid type: string \"1.5\", expected f64"},
      {"ui_set_locale", R"({"locale": null})", "invalid args `locale` for command `ui_set_locale`: invalid type: null, expected a string"},
      {"ui_set_locale", R"({"locale": ""})", "ok"},
      {"ui_set_locale", R"({"locale": {"a": 1}})", "invalid args `locale` for command `ui_set_locale`: invalid type: map, expected a string"},
      {"host_select_directory", R"({"options": {}})", "ok"},
      {"host_select_directory", R"({"options": [null]})", "ok"},
      {"host_select_directory", R"({"options": []})", "invalid args `options` for command `host_select_directory`: invalid length 0, expected struct SelectDirectoryOptions with 1 element"},
      {"host_select_directory", R"({})", "invalid args `options` for command `host_select_directory`: command host_select_directory missing required key options"},
      {"host_select_directory", R"({"options": {"title": 7}})", "invalid args `options` for command `host_select_directory`: invalid type: integer `7`, expected a string"},
      {"host_select_directory", R"({"options": "x"})", "invalid args `options` for command `host_select_directory`: invalid type: string \"x\", expected struct SelectDirectoryOptions"},
      {"host_save_text_file", R"({"options": [null, null, "abc"]})", "ok"},
      {"host_save_text_file", R"({"options": {"content": "", "extra": 1}})", "ok"},
      {"host_save_text_file", R"({"options": ["t", "n.md"]})", "invalid args `options` for command `host_save_text_file`: invalid length 2, expected struct SaveTextFileOptions with 3 elements"},
      {"host_save_text_file", R"({"options": ["t", "n.md", "c", 1]})", "invalid args `options` for command `host_save_text_file`: invalid length 4, expected fewer elements in array"},
      {"host_save_text_file", R"({"options": {"title": "t"}})", "invalid args `options` for command `host_save_text_file`: missing field `content`"},
      {"host_save_text_file", R"({"options": {"defaultPath": "a\u0000/../b", "content": ""}})", "invalid args `options` for command `host_save_text_file`: invalid value: string \"a\\0/../b\", expected a path without NUL"},
      {"host_save_text_file", R"({"options": {"content": null}})", "invalid args `options` for command `host_save_text_file`: invalid type: null, expected a string"},
      {"host_save_text_file", R"({"options": [1, "n", "c"]})", "invalid args `options` for command `host_save_text_file`: invalid type: integer `1`, expected a string"},
      {"host_save_text_file", R"({"options": {"content": [], "title": 2}})", "invalid args `options` for command `host_save_text_file`: invalid type: sequence, expected a string"},
      {"host_capture_screenshot", R"({"image": {"pngBase64": "", "width": 0, "height": 4294967295}})", "ok"},
      {"host_capture_screenshot", R"({"image": {"pngBase64": "", "width": -1, "height": 1}})", "invalid args `image` for command `host_capture_screenshot`: invalid value: integer `-1`, expected u32"},
      {"host_capture_screenshot", R"({"image": {"pngBase64": "", "width": 4294967296, "height": 1}})", "invalid args `image` for command `host_capture_screenshot`: invalid value: integer `4294967296`, expected u32"},
      {"host_capture_screenshot", R"({"image": {"pngBase64": "", "width": 100.0, "height": 1}})", "invalid args `image` for command `host_capture_screenshot`: invalid type: floating point `100.0`, expected u32"},
      {"host_capture_screenshot", R"({"image": {"pngBase64": "", "width": 1e2, "height": 1}})", "invalid args `image` for command `host_capture_screenshot`: invalid type: floating point `100.0`, expected u32"},
      {"host_capture_screenshot", R"({"image": {"pngBase64": "", "width": 1}})", "invalid args `image` for command `host_capture_screenshot`: missing field `height`"},
      {"host_capture_screenshot", R"({"image": {}})", "invalid args `image` for command `host_capture_screenshot`: missing field `pngBase64`"},
      {"host_capture_screenshot", R"({"image": null})", "invalid args `image` for command `host_capture_screenshot`: invalid type: null, expected struct ScreenshotImage"},
      {"host_capture_screenshot", R"({"image": ["QQ==", 1, 2.5]})", "invalid args `image` for command `host_capture_screenshot`: invalid type: floating point `2.5`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST(CommandArgs, RecordsReadAlikeFromObjectAndArray) {
  auto from_object = read_save_text_file_options(json::parse(R"({"title": "T", "defaultPath": "notes.md", "content": "abc"})"));
  auto from_array = read_save_text_file_options(json::parse(R"(["T", "notes.md", "abc"])"));
  ASSERT_TRUE(from_object && from_array);
  for (const auto* o : {&*from_object, &*from_array}) {
    EXPECT_EQ(o->title, "T");
    EXPECT_EQ(o->default_path, "notes.md");
    EXPECT_EQ(o->content, "abc");
  }
  auto image = read_screenshot_image(json::parse(R"(["QQ==", 100, 50])"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->png_base64, "QQ==");
  EXPECT_EQ(image->width, 100u);
  EXPECT_EQ(image->height, 50u);
}

// A task's large argument reaches its body whole, and the payload no longer holds a copy.
TEST(CommandArgs, TasksTakeLargeTextsOutOfThePayload) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "line \u00e9\U0001F600 \"quoted\"\n";
  json payload = {{"options", {{"title", "T"}, {"content", content}}}};
  auto take = [](json&& v) { return read_save_text_file_options(std::move(v)); };
  auto options = read_arg<SaveTextFileOptions>(payload, "host_save_text_file", "options", take);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->content, content);
  EXPECT_EQ(options->title, "T");
  EXPECT_TRUE(payload["options"]["content"].get_ref<const std::string&>().empty());

  json shot = {{"image", json::array({std::string(1 << 20, 'A'), 1, 2})}};
  auto take_image = [](json&& v) { return read_screenshot_image(std::move(v)); };
  auto image = read_arg<ScreenshotImage>(shot, "host_capture_screenshot", "image", take_image);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->png_base64, std::string(1 << 20, 'A'));
  EXPECT_TRUE(shot["image"][0].get_ref<const std::string&>().empty());
}

TEST(CommandArgs, FoundValuesAreNamedLikeTheirJsonType) {
  EXPECT_EQ(wexel::json::describe(json::parse("false")), "boolean `false`");
  EXPECT_EQ(wexel::json::describe(json::parse("1e300")).substr(0, 20), "floating point `1000");
  EXPECT_EQ(wexel::json::describe(json::parse(R"("a\"b\\c\nd")")), R"(string "a\"b\\c\nd")");
  EXPECT_EQ(wexel::json::describe(json::parse("-0.5")), "floating point `-0.5`");
}

TEST(CommandResults, KeysInRecordOrderAndAbsentNotNull) {
  EXPECT_EQ(to_json(SelectDirectoryResult{true, {}}), R"({"canceled":true,"filePaths":[]})");
  EXPECT_EQ(to_json(SaveTextFileResult{true, std::nullopt}), R"({"canceled":true,"filePath":null})");
  EXPECT_EQ(to_json(CaptureScreenshotResult{true, 100, 50, {}}), R"({"success":true,"width":100,"height":50})");
  EXPECT_EQ(to_json(CaptureScreenshotResult{false, 0, 0, "Screenshot dimensions changed during transfer"}),
            R"({"success":false,"error":"Screenshot dimensions changed during transfer"})");
}

TEST(CommandTable, AnswersExactlyTheCommandsTheAccessListKnows) {
  std::set<std::string_view> listed;
  for (const auto& row : appctx::command_table()) {
    if (row.manifest == appctx::kAppManifestKey) listed.insert(row.command);
  }
  // The zoom and locale commands have a body but no permission: no page is ever let through.
  for (std::string_view ungranted : {"ui_get_zoom", "ui_set_locale", "ui_set_zoom"}) {
    EXPECT_FALSE(listed.contains(ungranted)) << ungranted;
    listed.insert(ungranted);
  }
  const auto names = command_names();
  const std::set<std::string_view> answered(names.begin(), names.end());
  EXPECT_EQ(answered.size(), names.size()) << "a command is in the table twice";
  EXPECT_EQ(answered, listed);
}

}  // namespace
}  // namespace shell
