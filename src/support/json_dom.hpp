// A parsed simdjson element turned into a generic JSON value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "support/json.hpp"

namespace varnel::support::json {

// The element as a `json` or `ojson` value. The members of every object come out in ascending
// byte order of their keys; of a repeated key the last value is kept.
template <class J>
J from_element(simdjson::dom::element e) {
    namespace dom = simdjson::dom;
    switch (e.type()) {
        case dom::element_type::ARRAY: {
            J a = J::array();
            auto& arr = a.template get_ref<typename J::array_t&>();
            for (auto x : dom::array(e)) arr.push_back(from_element<J>(x));
            return a;
        }
        case dom::element_type::OBJECT: {
            J o = J::object();
            if constexpr (std::is_same_v<J, varnel::json>) {
                // The map keeps its keys sorted, and a later assignment replaces an earlier one.
                for (auto f : dom::object(e)) o[std::string(f.key)] = from_element<J>(f.value);
            } else {
                static_assert(std::is_same_v<J, varnel::ojson>);
                std::vector<std::pair<std::string_view, dom::element>> fields;
                for (auto f : dom::object(e)) fields.emplace_back(f.key, f.value);
                std::stable_sort(fields.begin(), fields.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                auto& m = o.template get_ref<typename J::object_t&>();
                m.reserve(fields.size());
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
                    m.J::object_t::Container::emplace_back(std::string(fields[i].first),
                                                           from_element<J>(fields[i].second));
                }
            }
            return o;
        }
        case dom::element_type::INT64:
            return int64_t(e);
        case dom::element_type::UINT64:
            return uint64_t(e);
        case dom::element_type::DOUBLE:
            return double(e);
        case dom::element_type::STRING:
            return std::string(std::string_view(e));
        case dom::element_type::BOOL:
            return bool(e);
        case dom::element_type::NULL_VALUE:
            return nullptr;
    }
    return nullptr;
}

// Append the element as compact JSON text: exactly compact(from_element<ojson>(e)), written
// straight from the parsed element without building the value (for large answers).
void write_compact(std::string& out, simdjson::dom::element e);
// Append the element as compact JSON text with every object's members in the order the text gave
// them: exactly compact(parse_ordered(text)) of the text the element was parsed from (of a
// repeated key, the first one's place and the last one's value).
void write_compact_in_order(std::string& out, simdjson::dom::element e);
// A string as a quoted JSON string, escaped as compact() escapes it.
void write_compact_string(std::string& out, std::string_view s);
// A finite double as compact() writes it (shortest form, always a fraction or exponent); null
// when it is not finite.
void write_compact_double(std::string& out, double d);

// A quick look before a full reading: false only when `text` is an object none of whose top-level
// keys is one of `keys`, for certain. Every key is compared as written; a key written with escapes,
// or text that is not a well-formed object at its top level, answers true (the full reading
// decides). Nested objects and strings are passed over, not read.
bool may_have_top_level_key(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace varnel::support::json
