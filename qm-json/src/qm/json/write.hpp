// The compact JSON writer: no spaces or line breaks, object keys in ascending
// byte order (the order Object keeps), numbers as their stored text, and
// string escapes only for the quotation mark, the backslash and control
// characters (\b \f \n \r \t, and \u00xx in lower-case hex for the rest).
// Every other byte, DEL and non-ASCII included, is written as it is.
#pragma once

#include "qm/json/value.hpp"

#include <string>
#include <string_view>

namespace qm::json {

// The compact text of `v`.
std::string write(const Value& v);

// Appends the compact text of `v` to `out`.
void write_to(std::string& out, const Value& v);

// Appends `s` as a quoted JSON string to `out`.
void write_string(std::string& out, std::string_view s);
// Appends the escaped bytes of `s` without the quotes (a string written in
// pieces).
void write_escaped(std::string& out, std::string_view s);
// How many bytes write_escaped writes for `s`.
std::size_t escaped_size(std::string_view s);
// Escapes the bytes of `s` from `from` on where they stand, as write_escaped
// would have written them: for a long text gathered in place first (copying
// its pieces is cheaper than escaping each piece on its own), at the cost of
// one pass that reads it when nothing needs an escape.
void escape_in_place(std::string& s, std::size_t from);

// `s` as a quoted JSON string.
std::string quote(std::string_view s);

}  // namespace qm::json
