#include "app/Program.h"

// A POSIX file name is bytes: the arguments are used as they came.
int main(int argc, char* argv[]) { return RunProgram({argv, argv + argc}); }
