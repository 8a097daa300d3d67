// Typed JSON reading and writing shared by every command.
//
// Generic values (`json`) keep object members sorted by key; records (`ojson`) keep their declared
// field order. Reading a value into a C++ type reports mismatches in the wording the pages and
// tests rely on ("missing field `x`", "invalid type: string \"a\", expected u32", ...).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel {

using json = nlohmann::json;           // generic values: object keys in ascending byte order
using ojson = nlohmann::ordered_json;  // records: declared field order

// A failure whose message is shown to the page as it stands.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace varnel

namespace varnel::support::json {

using varnel::json;
using varnel::ojson;

// A mismatch between a JSON value and the type it was read into; what() is the detail text.
struct ReadError : varnel::Error {
    using varnel::Error::Error;
};

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map"
template <class J>
std::string describe_unexpected(const J& v);
template <>
std::string describe_unexpected<json>(const json& v);
template <>
std::string describe_unexpected<ojson>(const ojson& v);

// Parse text strictly (one JSON value, nothing after it). Errors are worded with the reader's
// position, e.g. "expected value at line 1 column 1", "EOF while parsing an object at line 3 column 0".
// With reject_duplicates, an object that names a key twice fails with "duplicate field `k` ...".
// Every reader refuses nesting deeper than kMaxDepth ("recursion limit exceeded at line L column
// C") before it goes any deeper, so hostile input can neither exhaust the stack here nor build a
// value that later copies, comparisons or writers would recurse through.
inline constexpr int kMaxDepth = 128;
json parse(std::string_view text, bool reject_duplicates = false);
ojson parse_ordered(std::string_view text, bool reject_duplicates = false);
// As parse, but a value of type discarded instead of an error (for lines that may be skipped).
json try_parse(std::string_view text);

// The arguments of a command call: the parsed object, and for each top-level member in which
// (or as which) some object names a key twice, the detail "duplicate field `k`" that reading
// that argument fails with. Syntax errors and too deep nesting throw ReadError.
struct CallArgs {
    json value;
    std::map<std::string, std::string> duplicates;
};
CallArgs parse_call_args(std::string_view text);

// Writers following the project's conventions: pretty uses two spaces and `"key": value`,
// compact has no spaces. Floats always carry a fraction or exponent. No trailing newline.
std::string pretty(const json& v);
std::string pretty(const ojson& v);
std::string compact(const json& v);
std::string compact(const ojson& v);

// ---- typed reading -------------------------------------------------------------------------

template <class T, class Enable = void>
struct Read;  // specialised below: static T from(const J&); static std::string expected();

template <class T, class J>
T read(const J& v) {
    return Read<T>::from(v);
}

// Read a record or value from text (a file's content); on failure the message carries the
// position for syntax errors: "<detail> at line L column C".
template <class T>
T read_text(std::string_view text, bool reject_duplicates = true) {
    return read<T>(parse_ordered(text, reject_duplicates));
}

template <class T>
std::string expected_name() {
    return Read<T>::expected();
}

[[noreturn]] void fail_type(const std::string& unexpected, const std::string& expected);
[[noreturn]] void fail_value(const std::string& unexpected, const std::string& expected);

template <>
struct Read<std::string> {
    static std::string expected() { return "a string"; }
    template <class J>
    static std::string from(const J& v) {
        if (!v.is_string()) fail_type(describe_unexpected(v), expected());
        return v.template get<std::string>();
    }
};

template <>
struct Read<bool> {
    static std::string expected() { return "a boolean"; }
    template <class J>
    static bool from(const J& v) {
        if (!v.is_boolean()) fail_type(describe_unexpected(v), expected());
        return v.template get<bool>();
    }
};

template <class T>
constexpr const char* int_type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else
        return "integer";
}

template <class T>
struct Read<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string expected() { return int_type_name<T>(); }
    template <class J>
    static T from(const J& v) {
        if (v.is_number_unsigned()) {
            auto u = v.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                fail_value("integer `" + std::to_string(u) + "`", expected());
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.template get<std::int64_t>();
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (std::is_signed_v<T> && i > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
                fail_value("integer `" + std::to_string(i) + "`", expected());
            return static_cast<T>(i);
        }
        fail_type(describe_unexpected(v), expected());
    }
};

template <class T>
struct Read<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string expected() { return std::is_same_v<T, float> ? "f32" : "f64"; }
    template <class J>
    static T from(const J& v) {
        if (!v.is_number()) fail_type(describe_unexpected(v), expected());
        return v.template get<T>();
    }
};

template <class T>
struct Read<std::optional<T>> {
    static std::string expected() { return "option"; }
    template <class J>
    static std::optional<T> from(const J& v) {
        if (v.is_null()) return std::nullopt;
        return Read<T>::from(v);
    }
};

template <class T>
struct Read<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    template <class J>
    static std::vector<T> from(const J& v) {
        if (!v.is_array()) fail_type(describe_unexpected(v), expected());
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(Read<T>::from(e));
        return out;
    }
};

template <class T>
struct Read<std::map<std::string, T>> {
    static std::string expected() { return "a map"; }
    template <class J>
    static std::map<std::string, T> from(const J& v) {
        if (!v.is_object()) fail_type(describe_unexpected(v), expected());
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Read<T>::from(it.value()));
        return out;
    }
};

template <>
struct Read<json> {
    static std::string expected() { return "any valid JSON value"; }
    template <class J>
    static json from(const J& v) {
        return json(v);
    }
};

template <>
struct Read<ojson> {
    static std::string expected() { return "any valid JSON value"; }
    template <class J>
    static ojson from(const J& v) {
        return ojson(v);
    }
};

// ---- typed writing -------------------------------------------------------------------------

template <class T, class Enable = void>
struct Write {
    static ojson to(const T& v) { return ojson(v); }  // strings, numbers, bools
};

template <class T>
ojson write(const T& v) {
    return Write<T>::to(v);
}

template <class T>
struct Write<std::optional<T>> {
    static ojson to(const std::optional<T>& v) { return v ? Write<T>::to(*v) : ojson(nullptr); }
};

template <class T>
struct Write<std::vector<T>> {
    static ojson to(const std::vector<T>& v) {
        ojson a = ojson::array();
        for (const auto& e : v) a.push_back(Write<T>::to(e));
        return a;
    }
};

template <class T>
struct Write<std::map<std::string, T>> {
    static ojson to(const std::map<std::string, T>& m) {
        ojson o = ojson::object();
        for (const auto& [k, e] : m) o[k] = Write<T>::to(e);
        return o;
    }
};

template <>
struct Write<json> {
    static ojson to(const json& v) { return ojson(v); }
};

// ---- records ---------------------------------------------------------------------------------
//
// VARNEL_RECORD(Type, field, ...) declares a record: read by declared field names (or as an
// array in field order), written with its fields in declared order. std::optional fields may be
// missing or null when read and are written as null when absent. Declare it in the same
// namespace as Type.

template <class Rec, class M>
struct Field {
    const char* name;
    M Rec::*member;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(const char* name, M Rec::*member) {
    return {name, member};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(varnel_record_fields(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T>
struct Read<T, std::enable_if_t<is_record<T>::value>> {
    static std::string expected() {
        return std::string("struct ") + varnel_record_name(static_cast<const T*>(nullptr));
    }
    template <class J>
    static T from(const J& v) {
        T out{};
        constexpr auto fields = varnel_record_fields(static_cast<const T*>(nullptr));
        constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
        if (v.is_object()) {
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            using M = std::remove_reference_t<decltype(out.*(f.member))>;
                            auto it = v.find(f.name);
                            if (it == v.end()) {
                                if constexpr (is_optional<M>::value)
                                    return;
                                else
                                    throw ReadError(std::string("missing field `") + f.name + "`");
                            } else {
                                out.*(f.member) = Read<M>::from(*it);
                            }
                        }(),
                        ...);
                },
                fields);
            return out;
        }
        if (v.is_array()) {
            if (v.size() != n)
                throw ReadError("invalid length " + std::to_string(v.size()) + ", expected " + expected() + " with " +
                                std::to_string(n) + (n == 1 ? " element" : " elements"));
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    ((out.*(f.member) = Read<std::remove_reference_t<decltype(out.*(f.member))>>::from(v[i++])), ...);
                },
                fields);
            return out;
        }
        fail_type(describe_unexpected(v), expected());
    }
};

template <class T>
struct Write<T, std::enable_if_t<is_record<T>::value>> {
    static ojson to(const T& v) {
        ojson o = ojson::object();
        constexpr auto fields = varnel_record_fields(static_cast<const T*>(nullptr));
        std::apply(
            [&](const auto&... f) {
                ((o[f.name] =
                      Write<std::remove_cv_t<std::remove_reference_t<decltype(v.*(f.member))>>>::to(v.*(f.member))),
                 ...);
            },
            fields);
        return o;
    }
};

// ---- enumerations without data ---------------------------------------------------------------
//
// VARNEL_ENUM(Type, A, B, C): read from and written as the variant's name; an unknown spelling
// fails with "unknown variant `x`, expected one of `A`, `B`, `C`".

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& names);

template <class T, class = void>
struct is_enum_record : std::false_type {};
template <class T>
struct is_enum_record<T, std::void_t<decltype(varnel_enum_names(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T>
struct Read<T, std::enable_if_t<is_enum_record<T>::value>> {
    static std::string expected() { return "variant identifier"; }
    template <class J>
    static T from(const J& v) {
        const auto& names = varnel_enum_names(static_cast<const T*>(nullptr));
        if (!v.is_string()) fail_type(describe_unexpected(v), "variant identifier");
        const auto& s = v.template get_ref<const typename J::string_t&>();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == s) return static_cast<T>(i);
        throw ReadError(unknown_variant(s, names));
    }
};

template <class T>
struct Write<T, std::enable_if_t<is_enum_record<T>::value>> {
    static ojson to(const T& v) {
        return ojson(std::string(varnel_enum_names(static_cast<const T*>(nullptr))[static_cast<std::size_t>(v)]));
    }
};

template <class T>
std::string_view enum_name(T v) {
    return varnel_enum_names(static_cast<const T*>(nullptr))[static_cast<std::size_t>(v)];
}

}  // namespace varnel::support::json

// ---- macro plumbing ----------------------------------------------------------------------------
#define VARNEL_PP_CAT_(a, b) a##b
#define VARNEL_PP_CAT(a, b) VARNEL_PP_CAT_(a, b)
#define VARNEL_PP_NARG(...) VARNEL_PP_NARG_(__VA_ARGS__, VARNEL_PP_RSEQ())
#define VARNEL_PP_NARG_(...) VARNEL_PP_ARG_N(__VA_ARGS__)
#define VARNEL_PP_ARG_N(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20,     \
                        _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, \
                        _40, N, ...)                                                                                   \
    N
#define VARNEL_PP_RSEQ()                                                                                            \
    40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, \
        12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0
#define VARNEL_PP_FE_1(m, t, x) m(t, x)
#define VARNEL_PP_FE_2(m, t, x, ...) m(t, x), VARNEL_PP_FE_1(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_3(m, t, x, ...) m(t, x), VARNEL_PP_FE_2(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_4(m, t, x, ...) m(t, x), VARNEL_PP_FE_3(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_5(m, t, x, ...) m(t, x), VARNEL_PP_FE_4(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_6(m, t, x, ...) m(t, x), VARNEL_PP_FE_5(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_7(m, t, x, ...) m(t, x), VARNEL_PP_FE_6(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_8(m, t, x, ...) m(t, x), VARNEL_PP_FE_7(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_9(m, t, x, ...) m(t, x), VARNEL_PP_FE_8(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_10(m, t, x, ...) m(t, x), VARNEL_PP_FE_9(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_11(m, t, x, ...) m(t, x), VARNEL_PP_FE_10(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_12(m, t, x, ...) m(t, x), VARNEL_PP_FE_11(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_13(m, t, x, ...) m(t, x), VARNEL_PP_FE_12(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_14(m, t, x, ...) m(t, x), VARNEL_PP_FE_13(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_15(m, t, x, ...) m(t, x), VARNEL_PP_FE_14(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_16(m, t, x, ...) m(t, x), VARNEL_PP_FE_15(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_17(m, t, x, ...) m(t, x), VARNEL_PP_FE_16(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_18(m, t, x, ...) m(t, x), VARNEL_PP_FE_17(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_19(m, t, x, ...) m(t, x), VARNEL_PP_FE_18(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_20(m, t, x, ...) m(t, x), VARNEL_PP_FE_19(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_21(m, t, x, ...) m(t, x), VARNEL_PP_FE_20(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_22(m, t, x, ...) m(t, x), VARNEL_PP_FE_21(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_23(m, t, x, ...) m(t, x), VARNEL_PP_FE_22(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_24(m, t, x, ...) m(t, x), VARNEL_PP_FE_23(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_25(m, t, x, ...) m(t, x), VARNEL_PP_FE_24(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_26(m, t, x, ...) m(t, x), VARNEL_PP_FE_25(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_27(m, t, x, ...) m(t, x), VARNEL_PP_FE_26(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_28(m, t, x, ...) m(t, x), VARNEL_PP_FE_27(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_29(m, t, x, ...) m(t, x), VARNEL_PP_FE_28(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_30(m, t, x, ...) m(t, x), VARNEL_PP_FE_29(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_31(m, t, x, ...) m(t, x), VARNEL_PP_FE_30(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_32(m, t, x, ...) m(t, x), VARNEL_PP_FE_31(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_33(m, t, x, ...) m(t, x), VARNEL_PP_FE_32(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_34(m, t, x, ...) m(t, x), VARNEL_PP_FE_33(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_35(m, t, x, ...) m(t, x), VARNEL_PP_FE_34(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_36(m, t, x, ...) m(t, x), VARNEL_PP_FE_35(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_37(m, t, x, ...) m(t, x), VARNEL_PP_FE_36(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_38(m, t, x, ...) m(t, x), VARNEL_PP_FE_37(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_39(m, t, x, ...) m(t, x), VARNEL_PP_FE_38(m, t, __VA_ARGS__)
#define VARNEL_PP_FE_40(m, t, x, ...) m(t, x), VARNEL_PP_FE_39(m, t, __VA_ARGS__)
#define VARNEL_PP_FOR_EACH(m, t, ...) VARNEL_PP_CAT(VARNEL_PP_FE_, VARNEL_PP_NARG(__VA_ARGS__))(m, t, __VA_ARGS__)

#define VARNEL_PP_FIELD(T, f) ::varnel::support::json::field(#f, &T::f)
#define VARNEL_PP_NAME(T, n) std::string_view(#n)

#define VARNEL_RECORD(T, ...)                                                        \
    [[maybe_unused]] inline constexpr auto varnel_record_fields(const T*) {          \
        return std::make_tuple(VARNEL_PP_FOR_EACH(VARNEL_PP_FIELD, T, __VA_ARGS__)); \
    }                                                                                \
    [[maybe_unused]] inline constexpr const char* varnel_record_name(const T*) {     \
        return #T;                                                                   \
    }

#define VARNEL_ENUM(T, ...)                                                                                   \
    [[maybe_unused]] inline const std::vector<std::string_view>& varnel_enum_names(const T*) {                \
        static const std::vector<std::string_view> names{VARNEL_PP_FOR_EACH(VARNEL_PP_NAME, T, __VA_ARGS__)}; \
        return names;                                                                                         \
    }
