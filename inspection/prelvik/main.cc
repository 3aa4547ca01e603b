/*
 * Hands the process arguments to fai_main and returns its exit status.
 */
#include "prelvik/command_line.h"

int main(int argc, char** argv) { return inspection::fai_main(argc, argv); }
