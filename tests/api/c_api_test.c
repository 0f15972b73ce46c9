/* Uses the public header from C, end to end: forms, a report, a check. */
#include <stdio.h>
#include <string.h>

#include "vexoautoblock.h"

/* Each failed step names itself on stderr and ends with 1, so the exit status alone tells the
   caller the outcome; later steps use what earlier ones produced and must keep their order. */
int main(void)
{
    char present[46];
    char standard[46];
    AutoBlockIPInfo *rows = NULL;
    int32_t count = 0, total = 0;

    if (VEXOAutoBlockIPToPresentFormat("::ffff:10.0.0.5", present, sizeof present) != 0 ||
        strcmp(present, "10.0.0.5") != 0) {
        fprintf(stderr, "present form\n");
        return 1;
    }
    if (VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) != 0 ||
        strcmp(standard, "0000:0000:0000:0000:0000:FFFF:0A00:0005") != 0) {
        fprintf(stderr, "standard form\n");
        return 1;
    }
    if (VEXOAutoBlockFailLoginSetWithService("198.51.100.20", "c-test") != 0 ||
        VEXOAutoBlockIPAddWithService("198.51.100.20", "c-test") != 0) {
        fprintf(stderr, "report and block\n");
        return 1;
    }
    if (VEXOAutoBlockIpStatus("198.51.100.20") != AUTOBLOCK_STATUS_DENY || VEXOAutoBlockCheckDenied("198.51.100.20") != 1) {
        fprintf(stderr, "status\n");
        return 1;
    }
    /* Exactly one row must come back, so the program needs a database without other entries that
       this query would match. */
    if (VEXOAutoBlockIPListGet(1, 0, 10, NULL, AUTOBLOCK_ORDER_IPSTD, AUTOBLOCK_DIRECTION_ASC, &rows, &count,
                               &total) != 0 ||
        count != 1 || strcmp(rows[0].ip, "198.51.100.20") != 0) {
        fprintf(stderr, "list\n");
        return 1;
    }
    /* The list call hands over the rows, and the library's own function releases them. */
    VEXOAutoBlockIPInfoFree(rows);
    puts("c api ok");
    return 0;
}
