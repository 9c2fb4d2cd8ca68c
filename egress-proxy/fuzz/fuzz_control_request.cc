// Control requests: the head parse and the body parse never crash, and the parsed
// header names are lower case.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find("\r\n\r\n");
    std::string_view head = split == std::string_view::npos ? input : input.substr(0, split + 4);
    std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 4);
    if (auto req = egress::parse_control_head(head)) {
        for (const auto& [name, value] : req->headers)
            for (char c : name)
                if (c >= 'A' && c <= 'Z') std::abort();
    }
    (void)egress::parse_allow_body(body);
    return 0;
}
