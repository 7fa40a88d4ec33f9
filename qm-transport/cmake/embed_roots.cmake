# Writes the C++ source that carries the built-in TLS trust roots: every
# certificate of the Mozilla set as Debian's ca-certificates ships it, one PEM
# text per file, in file-name order. Run at build time by qm-transport's
# CMakeLists.txt as `cmake -DROOTS_DIR=<dir> -DOUT=<file> -P embed_roots.cmake`.
#
# The machine's merged bundle (/etc/ssl/certs) is deliberately not used: it
# may hold locally added authorities, and the daemon must trust exactly the
# public set.
if(NOT ROOTS_DIR OR NOT OUT)
  message(FATAL_ERROR "embed_roots.cmake needs ROOTS_DIR and OUT")
endif()
file(GLOB certs LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR} (install ca-certificates)")
endif()

set(body "")
foreach(cert IN LISTS certs)
  get_filename_component(name "${cert}" NAME_WE)
  file(READ "${cert}" pem)
  string(FIND "${pem}" "BEGIN CERTIFICATE" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${cert} holds no PEM certificate")
  endif()
  string(FIND "${pem}" ")QMPEM\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${cert} cannot be embedded as a raw string")
  endif()
  string(APPEND body "    {\"${name}\", R\"QMPEM(${pem})QMPEM\"},\n")
endforeach()

set(text "// Generated at build time from the ca-certificates Mozilla set; do not edit.
#include \"qm/transport/tls.hpp\"

namespace qm::transport {
namespace {
const BuiltinRoot k_roots[] = {
${body}};
}  // namespace

std::span<const BuiltinRoot> builtin_roots() { return k_roots; }

}  // namespace qm::transport
")
file(WRITE "${OUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
