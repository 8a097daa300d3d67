// The line scanner built with AVX2 kernels. The whole translation unit is compiled for the
// Haswell instruction set so that simdjson's inline On-Demand code can be inlined into ours;
// it only runs after haswell_supported() has checked the processor. Everything here is local to
// the file or inlined (an optimised object exports only the two factory functions), so no code
// built for AVX2 is shared with the rest of the program through the linker.
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC target("avx2,bmi,bmi2,pclmul,lzcnt,popcnt")
#define SIMDJSON_BUILTIN_IMPLEMENTATION haswell
#define VARNEL_USAGE_HASWELL 1
#endif

#include <cstring>
#include <string>
#include <utility>

#include <simdjson.h>

#include "commands/usage/line_scan.hpp"

#if VARNEL_USAGE_HASWELL
#define VARNEL_USAGE_SCAN_NS haswell_impl
#include "commands/usage/line_scan_impl.inc"
#endif

namespace varnel::commands::usage::detail {

std::unique_ptr<LineScanner> make_haswell_line_scanner() {
#if VARNEL_USAGE_HASWELL
    return haswell_impl::make_scanner();
#else
    return nullptr;
#endif
}

}  // namespace varnel::commands::usage::detail
