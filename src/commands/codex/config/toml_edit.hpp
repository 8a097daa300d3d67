// Edits of a TOML file that keep everything they do not own: lines are removed or added as they
// are, so comments, blank lines, the order of keys and every other table stay as the user wrote
// them. Only text that parses as TOML is edited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::commands::codex::toml_edit {

// A key's place from the top of the document, e.g. {"model_providers", "local"}.
using KeyPath = std::vector<std::string>;

// The statements of a document: table headers and key/value pairs, with their lines (from 0,
// inclusive; a value may run over several lines) and their full key paths.
struct Statement {
    bool header = false;
    std::size_t first_line = 0, last_line = 0;
    KeyPath path;
};
std::vector<Statement> statements(std::string_view text);

// The text without every key/value and table at or below one of `paths`. A removed table goes
// with its header and its key/value lines; comments stay.
std::string remove_keys(std::string_view text, const std::vector<KeyPath>& paths);

// The text with `fragment` (a TOML document) added: its top-level key/value lines after the
// document's own top-level ones, its tables at the end.
std::string add_fragment(std::string_view text, std::string_view fragment);

// The top-level keys a fragment sets, each table under `model_providers` as a key of its own (a
// provider switch replaces the providers it brings, not the user's others).
std::vector<KeyPath> owned_paths(std::string_view fragment);

}  // namespace varnel::commands::codex::toml_edit
