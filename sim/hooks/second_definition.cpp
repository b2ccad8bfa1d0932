// A program with a read of its own beside the interposers: it must not link
// (ctest hooks_second_definition).
#include <unistd.h>

extern "C" ssize_t read(int, void *, size_t) { return 0; }

int main() { return 0; }
