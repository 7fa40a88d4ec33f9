// The decide request: the client's loosely shaped task and the merged room
// digests turned into one bounded, normalised JSON object for the service's
// decide endpoint.
//
// Client values are read the lenient way a dynamically typed peer would:
// lists may come as strings (their characters), objects (their keys) or
// falsy values (empty); texts are cut by characters; anything of a wrong type
// falls back to a default. Only two shapes are refused, both "invalid_op":
// "`{}` is not iterable" (true or a non-zero number where a list belongs)
// and "a `{}` entry is not an object" (a digest entry of the wrong type).
//
// The request, written in the display form, stays within REQUEST_BUDGET
// bytes when it can: the longest of the digest's "dbs", "surfaces" and
// "members" lists is halved, then the task's text, until it fits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/decision/values.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

namespace qm::decision {

inline constexpr std::size_t REQUEST_BUDGET = 32768;

// Concatenates the "surfaces", "dbs", "members" and "live" lists of each
// digest in order (each read with the list rule; a digest that is not an
// object has none); the last "readme" object given wins. The result always
// holds the four arrays. Of a list given as a string only the characters
// the request can use are taken (the first of "surfaces", "dbs" and
// "members", whose entries must be objects; the first 16 of "live"), so the
// request built from the merge is the same as from the whole expansion.
protocol::Result<json::Value> merge_digests(const std::vector<const json::Value*>& digests);

struct DecideRequest {
  // {"digest": {...}, "task": {...}, "v": 1}
  json::Value value;
  // `value` in the display form: the body that is posted.
  std::string body;

  const json::Value& task() const { return *value.find("task"); }
  // The task's "id": always a non-empty string.
  const std::string& task_ref() const { return *task().find_string("id"); }
};

// Normalises the task (any value; not an object reads as an empty task),
// takes `room` as the task's room and the digest (absent: an empty object),
// then applies the byte budget.
protocol::Result<DecideRequest> build_decide_request(const json::Value& task, std::string_view room,
                                                     const json::Value* digest = nullptr);

}  // namespace qm::decision
