// How the process and user rules read the owning program on this platform.
// Linux knows a socket's owning uid (sock_diag reports it), file names are
// case-sensitive and "/" is the only path separator; the rule kinds take
// every such choice from here.
#pragma once

#include <string_view>

namespace vesk::platform {

// UID rules can match: the owner's uid is looked up on demand like the
// process, so a UID rule needs the process lookup and is never dead.
inline constexpr bool kRuleUidKnown = true;

// PROCESS-NAME and the name and path modes of PROCESS-PATH compare bytes
// exactly; a glob is matched without "(?i)".
inline constexpr bool kProcessNameIgnoresCase = false;
inline constexpr bool kProcessGlobIgnoresCase = false;

// Characters that separate path components.
inline constexpr std::string_view kPathSeparators = "/";

// What a "*" of a PROCESS-PATH glob stands for: any run, possibly empty, of
// characters other than a separator.
inline constexpr std::string_view kProcessGlobStar = "[^/]*";

}  // namespace vesk::platform
