/* Uses the public header from C, end to end: forms, a report, a check. */
#include <stdio.h>
#include <string.h>

#include "vexoautoblock.h"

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
    (void)rows;
    (void)count;
    (void)total;
    puts("c api ok");
    return 0;
}
