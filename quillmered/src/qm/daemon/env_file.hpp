// The env file named by --env-file: KEY=VALUE lines, as shells write them.
//
// Each line is trimmed of Unicode white space; an "export " prefix is dropped;
// empty lines, lines starting with "#" and lines without "=" are skipped. Key
// and value are the trimmed texts around the first "="; one pair of matching
// single or double quotes around the value is removed, nothing else is
// unquoted or escaped. A later line replaces an earlier one with the same key.
// Decoding never throws: bytes that are not UTF-8 give an error.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "qm/daemon/config.hpp"

namespace qm::daemon {

using EnvEntries = std::map<std::string, std::string>;

// Entries of an env file's text (already known to be UTF-8).
EnvEntries parse_env_text(std::string_view text);

// Entries of an env file's bytes; "stream did not contain valid UTF-8" when
// they are not UTF-8.
ConfigResult<EnvEntries> parse_env_bytes(std::string_view bytes);

// The largest env file read: a few variables never come near it, and a path
// such as /dev/zero must not be read without end.
inline constexpr std::size_t ENV_FILE_LIMIT = 1024 * 1024;

// Reads and parses the file at `path`. The error text is the operating
// system's ("No such file or directory (os error 2)"), "file name contained an
// unexpected NUL byte", "file is larger than 1048576 bytes", or the UTF-8
// text above.
ConfigResult<EnvEntries> read_env_file(std::string_view path);

}  // namespace qm::daemon
