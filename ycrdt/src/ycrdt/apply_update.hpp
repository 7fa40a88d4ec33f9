// Applying a remote v1 update inside the running write transaction (see
// apply_update.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "ycrdt/result.hpp"
#include "ycrdt/store.hpp"

namespace ycrdt::internal {

// Malformed bytes change nothing and answer MalformedUpdate.
Result<void> apply_update_in_txn(DocImpl& doc, std::span<const std::uint8_t> update);

}  // namespace ycrdt::internal
