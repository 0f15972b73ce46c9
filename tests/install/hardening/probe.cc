// A stack buffer and a read whose length the compiler cannot know: what
// the stack protector and FORTIFY guard.
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    char buffer[64];
    const size_t want = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 0;
    return ::read(0, buffer, want) > 0 && buffer[0] == 'x';
}
