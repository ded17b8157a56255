// The built-in root set: the public web-PKI authorities the program carries as
// data (Debian's ca-certificates, compiled in at build time).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct x509_st;

namespace vesk::transport {

namespace detail {
// builtin_root_der: the DER encodings, generated at build time.
std::span<const std::string_view> builtin_root_der();
}  // namespace detail

// builtin_roots returns the parsed root certificates. They are parsed once per
// process, on the first call (thread-safe), and shared read-only by every trust
// store afterwards; callers add them to stores (which take their own
// reference) and never modify or free them.
std::span<x509_st* const> builtin_roots();

// builtin_root_parse_count: how many times the root set has been parsed in
// this process (0 before the first use, 1 after). For tests and benchmarks.
std::size_t builtin_root_parse_count();

}  // namespace vesk::transport
