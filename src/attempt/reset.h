// Clearing one resolved address's attempts, shared by the exported reset and
// the counting's reset after a block.
#ifndef VEXO_ATTEMPT_RESET_H
#define VEXO_ATTEMPT_RESET_H

#include "attempt/record_file.h"

namespace vexo {

// Clears the attempts of one resolved address text, waiting for the attempt
// file's lock at most what is left of the report's budget (all of it is
// spent when the lock was not had). As root it also drops the address's pending
// attempts, and a clearing that could not get the lock is recorded in the
// pending store instead (so the next merge drops the address's older
// records). 0, or -1 with the reason in the error slot.
int reset_resolved(const char *address, WaitBudget &budget);

} // namespace vexo

#endif
