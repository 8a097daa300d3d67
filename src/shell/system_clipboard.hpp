// The system clipboard's plain text, as a desktop window host provides it. The desktop host
// registers one as managed state; without a desktop (headless, no display) none exists.
#pragma once

#include <optional>
#include <string>

#include "support/json.hpp"

namespace varnel::shell {

// The clipboard cannot be reached at all.
struct ClipboardUnavailable : varnel::Error {
    using varnel::Error::Error;
};

class SystemClipboard {
public:
    virtual ~SystemClipboard() = default;
    // Replace the clipboard's content with text. Throws ClipboardUnavailable when the clipboard
    // cannot be reached, varnel::Error when it refuses the text.
    virtual void set_text(const std::string& text) = 0;
    // The clipboard's text; nullopt when it holds none. Throws like set_text.
    virtual std::optional<std::string> text() = 0;
};

}  // namespace varnel::shell
