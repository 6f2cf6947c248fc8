/*
 * Hands the process arguments to RunCli and returns its exit code.
 */
#include "vantrell/cli/program.h"

int main(int argc, char** argv) { return vantrell::cli::RunCli(argc, argv); }
