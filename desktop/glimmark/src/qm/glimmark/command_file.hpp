// The command file on disk. Its default place is the shared /tmp, where any
// local user can create names: the file is therefore created without
// following a symlink and readable by its owner only, and it is read only when
// it is a regular file, reached without a symlink, that belongs to the user
// running the program. Anything else is treated as no command at all.
#pragma once

#include <optional>
#include <string>

namespace qm::glimmark {

enum class CreateOutcome {
  created,  // the file did not exist and now holds "{}"
  exists,   // something is already at the path: left untouched
  failed,   // could not be created (missing directory, permissions, ...)
};

// Creates the file with the two bytes "{}" and mode 0600 when nothing is at
// `path` (not even a dangling symlink).
CreateOutcome create_command_file(const std::string& path);

// The whole file when it is a regular file owned by the effective user and
// `path` itself is not a symlink; none otherwise or on any read error.
std::optional<std::string> read_command_file(const std::string& path);

}  // namespace qm::glimmark
