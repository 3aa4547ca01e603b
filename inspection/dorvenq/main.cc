/*
 * Hands the process arguments to dorvenq_main and returns its exit status.
 */
#include "dorvenq/command_line.h"

int main(int argc, char** argv) { return inspection::dorvenq_main(argc, argv); }
