/*
 * Hands the process arguments to program_main and returns its exit status.
 */
#include "app/program.hpp"

int main(int argc, char** argv) { return vesk::app::program_main(argc, argv); }
