#pragma once

namespace vantrell::cli {

// The whole program: its exit code.
int RunCli(int argc, char** argv);

}  // namespace vantrell::cli
