// The system clipboard's text and a folder for images pasted into a page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace varnel::commands::clipboard {

struct SavedImageResult {
    bool success = false;
    std::optional<std::string> file_path;
    std::optional<std::string> error;
};
VARNEL_RECORD(SavedImageResult, success, file_path, error)

inline constexpr std::string_view kImagesFolder = "tolvern_clipboard_images";

struct ImageInput {
    std::string extension;
    std::string_view content;  // the base64 text (a view into the input)
};

// Split a data URL ("data:image/<media>,<base64>") or bare base64 into its base64 text and the
// file extension. Throws varnel::Error "Invalid data URL format: missing comma separator".
ImageInput split_image_input(std::string_view data, const std::optional<std::string>& format);

// Why a text is not strict standard base64 (padding required), or nullopt when it is.
std::optional<std::string> base64_fault(std::string_view text);

// TEMP, else TMP, else the system's temporary folder; canonical when it resolves.
std::filesystem::path temp_base_dir();

}  // namespace varnel::commands::clipboard
