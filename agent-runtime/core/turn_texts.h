// Every text the turn shows the model, and the marks that providers and executors use to
// talk to the loop. Changing any of them changes what the model reads or what a peer
// must send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostine::agent::texts {

// ----- marks ----------------------------------------------------------------------

/// An execution error text that begins with this reports an approval abort.
inline constexpr std::string_view kApprovalAbortPrefix = "__approval_abort__:";
/// Reserved finish reasons a provider sends to cut a reply short.
inline constexpr std::string_view kSoftCutMark = "__soft_timeout_cut__";
inline constexpr std::string_view kWrapCutMark = "__wrap_stream_cut__";
/// Followed by "trigger:chars:stale_chars".
inline constexpr std::string_view kIdleCutPrefix = "__idle_stream_cut__:";
/// Found in a transcript that already holds the idle-cut notice.
inline constexpr std::string_view kIdleCutMarker = "was cut off mid-reasoning";

// ----- notices appended as the user's --------------------------------------------

inline constexpr std::string_view kIdleCutNotice =
    "[system notice] The previous reply was cut off mid-reasoning because it ran on without "
    "issuing a tool call. Do not resume that train of thought and do not re-derive it. Issue "
    "the next concrete tool call now \u2014 write the file, run the command, or check the "
    "result.";
inline constexpr std::string_view kSoftTimeoutNotice =
    "[system notice] The time budget for this task is exhausted. Do NOT call any more tools. "
    "Summarize what you have done so far and produce the final answer now.";
inline constexpr std::string_view kSoftTimeoutNoticeKeepTools =
    "[system notice] The time budget for this task is nearly exhausted. Wait for background "
    "jobs (`wait`). Write the required output files now with bash, write_file, or edit_file. "
    "If you already drafted those contents in this chat, write_file them to the named paths. "
    "If those files already exist and look complete, verify them \u2014 do not overwrite with "
    "a truncated copy. Hidden tests score those files, not this chat. Do not keep exploring.";
inline constexpr std::string_view kReadImagesIntro =
    "Pixels from the files just read. The tool JSON is an ASCII preview; look at these images "
    "for the actual contents.";

// ----- results of calls that did not run -----------------------------------------

inline constexpr std::string_view kSkipApproval =
    "[not executed: the turn was stopped by an approval abort. Do not claim this call produced "
    "a result.]";
inline constexpr std::string_view kSkipCancel =
    "[not executed: the turn was cancelled before this call ran. Do not claim this call "
    "produced a result.]";
inline constexpr std::string_view kSkipInterrupt =
    "[not executed: the user sent a mid-turn message and this call was skipped so the model can "
    "respond to it. Do not claim this call produced a result.]";
inline constexpr std::string_view kSkipTerminal =
    "[not executed: an earlier tool ended the turn. Do not claim this call produced a result.]";
inline constexpr std::string_view kSkipToolErrors =
    "[not executed: the turn stopped after too many consecutive tool errors. Do not claim this "
    "call produced a result.]";
inline constexpr std::string_view kSkipBarrier = "[not executed: an earlier barrier stopped this tool call.]";

// ----- results that stand in for a call's own ------------------------------------

inline constexpr std::string_view kDuplicateError = "duplicate_call";
inline std::string duplicate_call_message(std::string_view tool_name) {
  std::string text = "You already called `";
  text += tool_name;
  text +=
      "` with identical arguments in this turn; the result will not change. Continue from the "
      "existing tool result: use different arguments or a different tool, or reply to the user "
      "directly with your conclusion \u2014 do not repeat the same call.";
  return text;
}

inline constexpr std::string_view kTimeoutError = "tool_timeout";
inline std::string tool_timeout_message(std::string_view tool_name, std::uint64_t timeout_ms) {
  std::string text = "`";
  text += tool_name;
  text += "` produced no result within " + std::to_string(timeout_ms) +
          "ms and was cancelled. Do not claim it succeeded; retry with different arguments, use a "
          "different tool, or continue without it.";
  return text;
}

/// What a folded tool message holds instead of its output.
inline std::string folded_tool_output(std::string_view tool_name) {
  std::string text = "[tool output folded: ";
  text += tool_name;
  text += ']';
  return text;
}

}  // namespace ostine::agent::texts
