/* A service's use of the library: report a rejected login, then ask whether
 * the client may come back. A failed call leaves its reason in the error
 * slot. Usage: consumer ADDRESS [SERVICE] */
#include <stdio.h>

#include <vexoautoblock.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s ADDRESS [SERVICE]\n", argv[0]);
        return 64;
    }
    char present[46];
    if (VEXOAutoBlockIPToPresentFormat(argv[1], present, sizeof present) != 0) {
        fprintf(stderr, "%s: not a numeric address (error 0x%04X%s, %s:%d)\n", argv[1], (unsigned)VLIBCErrGet(),
                VLIBCErrGet() == ERR_BAD_ADDRESS ? " ERR_BAD_ADDRESS" : "", VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return 2;
    }
    const char *service = argc == 3 ? argv[2] : NULL;
    int rc = VEXOAutoBlockFailLoginSetWithService(present, service);
    if (rc != 0)
        fprintf(stderr, "report failed: error 0x%04X\n", (unsigned)VLIBCErrGet());
    int denied = VEXOAutoBlockCheckDenied(present);
    printf("report=%d denied=%d\n", rc, denied);
    return rc == 0 ? 0 : 1;
}
