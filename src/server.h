// The whole life of the process: options, start-up, the loop, teardown.
#pragma once

// Returns the exit status.
int kobu_main(int argc, char **argv);
