// The line scanner with simdjson's portable kernels, for processors without AVX2.
#include <cstring>
#include <string>
#include <utility>

#include <simdjson.h>

#include "commands/usage/line_scan.hpp"

// Must precede the include, whose factory is then reached as generic_impl::make_scanner().
#define VARNEL_USAGE_SCAN_NS generic_impl
#include "commands/usage/line_scan_impl.inc"

namespace varnel::commands::usage::detail {

LineScanner::~LineScanner() = default;

bool LineInfo::has_message_record() const noexcept {
    // A missing optional field passes and only a wrongly typed one fails; the states of usage,
    // model and message id play no part.
    return timestamp.state == FieldState::Ok && message == FieldState::Ok && cwd.state != FieldState::Bad &&
           session_id.state != FieldState::Bad && request_id.state != FieldState::Bad && cost_state != FieldState::Bad;
}

std::unique_ptr<LineScanner> make_generic_line_scanner() {
    return generic_impl::make_scanner();
}

bool haswell_supported() {
    // Worked out once, on the first call. The factory is tried too because it returns null in a
    // build without AVX2 kernels.
    static const bool supported = [] {
        const auto* impl = simdjson::get_available_implementations()["haswell"];
        return impl != nullptr && impl->supported_by_runtime_system() && make_haswell_line_scanner() != nullptr;
    }();
    return supported;
}

std::unique_ptr<LineScanner> make_line_scanner() {
    return haswell_supported() ? make_haswell_line_scanner() : make_generic_line_scanner();
}

}  // namespace varnel::commands::usage::detail
