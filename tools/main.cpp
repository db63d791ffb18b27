/*
 * Hands the command line to RunCli and returns its result.
 */
#include "tools/cli.h"

int main(int argc, char **argv) { return varstore::tool::RunCli(argc, argv); }
