/*
 * guard_probe FIRST SECOND - loads two of our objects the way hosts do
 * (RTLD_LOCAL, as libpam loads a module) and prints "one" when both see the
 * same process-wide guard of the database file, "two" when each has its own.
 */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    void *first = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void *second = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (first == NULL || second == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    const char *name = "_ZN4vexo13process_guardE";
    void *a = dlsym(first, name);
    void *b = dlsym(second, name);
    if (a == NULL || b == NULL)
        return 1;
    puts(a == b ? "one" : "two");
    return 0;
}
