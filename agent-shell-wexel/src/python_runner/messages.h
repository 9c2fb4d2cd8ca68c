/*
 * Holds the runner's fixed texts as string_view constants, grouped as the event name and status
 * replies, path and URL validation errors, the picker and install prompt, and the failure notice.
 * User-facing texts are Chinese; log lines and most validation errors are English. Entries
 * containing {} are format templates taking one value each, so their placeholders must stay intact
 * for whatever formats them.
 */
#pragma once
// The runner's fixed texts that the page and the user see. They are part of the contract
// with the page and must not be reworded.

#include <string_view>

namespace python_runner::messages {

inline constexpr std::string_view kEvent = "python-runner-state";
inline constexpr std::string_view kStateUnavailable = "Python runner state is unavailable";
inline constexpr std::string_view kRestartToUse = "配置已保存，重启应用后即可使用 run_code。";
inline constexpr std::string_view kDefaultInUse = "当前会话已在使用默认 Python 运行器。";
inline constexpr std::string_view kLocalInUse = "当前会话已在使用这个 Python 运行器。";
inline constexpr std::string_view kNoDownloads = "当前产品不支持下载 Python 运行器";
inline constexpr std::string_view kBadScheme = "下载地址必须以 http:// 或 https:// 开头";
inline constexpr std::string_view kCancelled = "下载已取消";
inline constexpr std::string_view kInstalledRestart = "安装完成，重启应用后即可使用 run_code。";
inline constexpr std::string_view kInstalledReady = "Python 运行器已就绪。";
inline constexpr std::string_view kRunnerUnavailable = "Python 运行器不可用";
// Like the other templates here, the single {} must receive exactly one argument when formatted.
inline constexpr std::string_view kInstallerExited = "Python runner installer exited with {}";
inline constexpr std::string_view kStreamFailed = "[python-runner] progress stream failed: {}";

inline constexpr std::string_view kPathHoldsNul = "Python path must not contain a NUL character";
inline constexpr std::string_view kUrlHoldsNul = "Python runner URL must not contain a NUL character";
inline constexpr std::string_view kPathNotFile = "Python path must be an existing absolute file";
inline constexpr std::string_view kNotStarted = "Selected Python could not be started";
inline constexpr std::string_view kTooOld = "Python 3.9 or newer is required; found {}";
inline constexpr std::string_view kProbeTimedOut = "Selected Python did not answer within {} seconds";

inline constexpr std::string_view kPickTitle = "选择 Python 可执行文件";
inline constexpr std::string_view kPromptTitle = "安装 Python 代码运行器";
// The adjacent literals join into one constant, two paragraphs split by a blank line.
inline constexpr std::string_view kPromptBody =
    "Ostine 可以在后台下载独立的 Python 运行器来启用 run_code。\n\n"
    "下载期间不影响聊天和其他功能，安装完成后重启应用即可使用。";
inline constexpr std::string_view kPromptConfirm = "后台下载";
inline constexpr std::string_view kPromptDismiss = "稍后";

inline constexpr std::string_view kProblemTitle = "Python 运行器";
// The {} after a blank line puts the failure detail in its own paragraph below the fixed sentence.
inline constexpr std::string_view kProblemBody = "Python 运行器安装失败，run_code 本次不可用。\n\n{}";
inline constexpr std::string_view kProblemLine = "[python-runner] {}; run_code will be unavailable";

}  // namespace python_runner::messages
