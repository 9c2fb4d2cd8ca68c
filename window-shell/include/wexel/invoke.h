#pragma once
// The page side of the invoke channel and the wire form between the two sides.
//
// Page scripts call `window.__WEXEL__.invoke(command, args)`. That object lives in the page's
// own script world and cannot reach native code: it hands the call, as a DOM event, to a
// script of a private world injected into the same frame. Only that private world holds the
// native message handler, and it adds the address of its own frame to each call, so a frame
// of another origin cannot pass as the top-level page.
//
// On the wire a call is a head, one line of JSON naming the frame and the command, and the
// arguments exactly as the page's JSON.stringify wrote them: however large, they are neither
// quoted nor parsed again on the way, and the shell reads them once. The bridge posts the head,
// a line feed and the arguments as one string; arguments longer than kPieceChars it posts as an
// array of the head and the arguments cut into pieces of at most that many characters (never
// inside a surrogate pair), which the shell joins. Small pieces take the web engine less work
// to pass on and to convert than one very long string: its buffers for them are used again.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wexel::invoke {

/// The private script world that holds the native message handler.
inline constexpr std::string_view kWorld = "wexel-invoke";
inline constexpr std::string_view kHandler = "wexelInvoke";
/// The longest piece of arguments the bridge posts, in UTF-16 code units.
inline constexpr std::size_t kPieceChars = 256 * 1024;

/// The script for the page's world (every frame, at document start).
std::string page_script();
/// The script for the private world (every frame, at document start).
std::string bridge_script();

/// One call as the bridge posts it.
struct Message {
  std::string url;  ///< the calling frame's address
  std::string command;
  nlohmann::json payload;
};

/// Reads a call: `{"url":...,"command":...}`, a line feed, then the arguments as JSON text.
/// The refusals are the page's answers: "invoke message is not a JSON object", "invoke message
/// lacks url, command or payload", "invoke payload is not valid JSON".
std::expected<Message, std::string> parse_message(std::string_view text);
/// The same for a head and arguments that came apart (nullopt: no arguments at all).
std::expected<Message, std::string> parse_call(std::string_view head, std::optional<std::string_view> payload);

/// Parses the arguments of a call. Arguments are judged as nlohmann's reader judges them (any
/// nesting depth, a leading byte-order mark, the last of a repeated key); the common case takes
/// a faster reader that follows the same rules.
std::optional<nlohmann::json> parse_payload(std::string_view text);

/// The reply envelope the bridge turns into the page call's result.
std::string answer_ok(const nlohmann::json& value);
/// The same for a value given as JSON text.
std::string answer_ok_text(std::string_view value_text);
std::string answer_error(std::string_view error);

/// The script that dispatches an event to a page's listeners.
std::string event_script(std::string_view event, const nlohmann::json& payload);
/// The same for a payload given as JSON text.
std::string event_script_text(std::string_view event, std::string_view payload_text);

}  // namespace wexel::invoke
