// Stands in for the privileged tool in tests of the unprivileged branch: it
// records its arguments (NUL after each) in tmp/fake-tool-args of the sandbox
// and exits with the number written in tmp/fake-tool-status (0 when absent;
// a negative number -N: killed by signal N).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/paths.h"

int main(int argc, char **argv)
{
    if (std::FILE *out = std::fopen(VEXO_ROOT_DIR "/tmp/fake-tool-args", "we")) {
        for (int i = 1; i < argc; i++)
            std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
        std::fclose(out);
    }
    int status = 0;
    if (std::FILE *in = std::fopen(VEXO_ROOT_DIR "/tmp/fake-tool-status", "re")) {
        if (std::fscanf(in, "%d", &status) != 1)
            status = 0;
        std::fclose(in);
    }
    if (status < 0)
        std::raise(-status);
    return status;
}
