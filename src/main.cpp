// kobu's entry point: everything else lives in the server library.
#include "server.h"

int main(int argc, char **argv) { return kobu_main(argc, argv); }
