#pragma once
// The program entry: logging set-up, the mode chosen by the first argument, and the
// process result (0, or the error report on stderr and 1).

#include "base/error.hpp"

#include <string>
#include <vector>

namespace tarno::app {

// Runs the mode that args[1] selects; args[0] is the program path.
base::Status host_main(const std::vector<std::string>& args);

// host_main with logging installed from the environment, the error report written to
// stderr in one write, and the exit status.
int run_process(int argc, char** argv);

} // namespace tarno::app
