/* A service's use of the library: report a rejected login, then ask whether
 * the client may come back. Usage: consumer ADDRESS [SERVICE] */
#include <stdio.h>

#include <vexoautoblock.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s ADDRESS [SERVICE]\n", argv[0]);
        return 64;
    }
    const char *service = argc == 3 ? argv[2] : NULL;
    int rc = VEXOAutoBlockFailLoginSetWithService(argv[1], service);
    int denied = VEXOAutoBlockCheckDenied(argv[1]);
    printf("report=%d denied=%d\n", rc, denied);
    return rc == 0 ? 0 : 1;
}
