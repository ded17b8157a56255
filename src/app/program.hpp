// program_main: everything main does, from the raw arguments to the exit
// status: 0 on success, help or version output; 1 after an error report on
// standard error; 2 after a usage error.
#pragma once

namespace vesk::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int program_main(int argc, char** argv);

}  // namespace vesk::app
