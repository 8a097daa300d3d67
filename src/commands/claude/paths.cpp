/*
 * Forwards each home and `.claude` lookup to shared helpers, so code using these functions
 * resolves the folders by the helpers' rules.
 */
#include "commands/claude/paths.hpp"

#include "cli_files/claude_files.hpp"
#include "support/home.hpp"

namespace varnel::commands::claude {

std::string get_home_dir() {
    return support::files::home_var();
}

std::optional<std::filesystem::path> user_home_folder() {
    return support::files::user_home();
}

std::filesystem::path get_claude_dir() {
    return cli_files::get_claude_dir();
}

}  // namespace varnel::commands::claude
