// The code-index server's settings file, ~/.zorvik/config.toml: the four keys the pages edit,
// read and written line by line so that everything else in the file is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace varnel::commands::code_index {

struct ZorvikConfigData {
    std::string baseUrl;
    std::string token;
    std::optional<std::uint32_t> batchSize;
    std::optional<std::uint32_t> maxLinesPerBlob;
};
VARNEL_RECORD(ZorvikConfigData, baseUrl, token, batchSize, maxLinesPerBlob)

// The value of a `KEY = "text"` line: the text between the outer double quotes, with TOML's
// backslash escapes undone; nullopt when the line has no "=" or the value is not quoted.
std::optional<std::string> parse_config_string(std::string_view line);
// The value of a `KEY = 123` line as an unsigned 32-bit integer ("+" accepted); nullopt otherwise.
std::optional<std::uint32_t> parse_config_number(std::string_view line);
// A TOML basic string: quotes around, backslash, quote and control characters escaped.
std::string toml_string(std::string_view value);

// The commands' work: load moves an older settings.toml to config.toml first.
ZorvikConfigData load_zorvik_config();
void save_zorvik_config(const ZorvikConfigData& config);

}  // namespace varnel::commands::code_index
