// Name resolution for an opening: a literal address, the transport's own
// resolver when it has one, or the system resolver.
#pragma once

#include "qm/transport/any_stream.hpp"
#include "qm/transport/transport.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace qm::transport::detail {

using Endpoints = std::vector<tcp::endpoint>;
using Resolved = boost::system::result<Endpoints, std::string>;

Awaitable<Resolved> resolve(Transport const& t, ServiceUrl const& url);

}  // namespace qm::transport::detail
