// A stand-in daemon for the metrics test: run without arguments it waits to
// be ended; with --status it prints its state as the package's daemons do.
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0) {
        std::printf("{\"applied\":12,\"watching\":true,\"endpoint\":\"http://127.0.0.1:2379\","
                    "\"sets\":{\"deny-v4\":3},\"list\":[1,2]}\n");
        return 0;
    }
    for (;;)
        ::pause();
}
