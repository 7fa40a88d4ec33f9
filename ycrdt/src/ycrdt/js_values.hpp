// The JavaScript value rules Yjs's behaviour depends on: truthiness, strict
// and shallow equality of attribute values, String(value) as a template
// literal writes it, and the default sort order of strings. Everything that
// must decide as JavaScript would asks here.
#pragma once

#include <cstdint>
#include <string>

#include "ycrdt/any.hpp"

namespace ycrdt::internal {

// Boolean(v).
bool js_truthy(const Any& v);
// a === b. `ia`/`ib`: identities of object values (see
// FormatContent::ident); 0 means a value with no identity, equal to
// nothing but itself by content.
bool js_strict_eq(const Any& a, const Any& b, std::uint64_t ia = 0, std::uint64_t ib = 0);
// typeof v === 'object' for a non-null value (objects, arrays, typed arrays).
bool is_js_object(const Any& a);
// Yjs's equalAttrs: strict equality, or a shallow comparison of two objects.
bool equal_attrs(const Any& a, const Any& b, std::uint64_t ia = 0, std::uint64_t ib = 0);
// String(value) as JavaScript writes it in a template literal.
std::string js_string_of(const Any& v);
// Array.prototype.join(',').
std::string js_join(const AnyArray& a);
// String.prototype.toLowerCase for ASCII letters (element names).
std::string ascii_lower(std::string s);
// JavaScript's default sort compares UTF-16 code units; for the BMP below
// the surrogates that is byte order of UTF-8, which we use.
inline bool js_less(const std::string& a, const std::string& b) { return a < b; }

}  // namespace ycrdt::internal
