// How the tables that refer to an entry (the change log, the origins, the
// fleet's parts) name it: an address by its present form, a network as
// "net:", the 32 upper-case hex digits of its first address (IPv6 space),
// "/" and its prefix (IPv6 space). The triggers build the text in SQL with
// VEXO_NET_ENTRY; origin_entry (db/entry_origin.h) builds the same text for
// the library's own statements, and a test holds the two together.
#ifndef VEXO_DB_ENTRY_TEXT_H
#define VEXO_DB_ENTRY_TEXT_H

// The entry text of the AutoBlockNet row that `row` names (NEW, OLD, an
// alias or the table itself), as an SQL expression.
#define VEXO_NET_ENTRY(row) "'net:'||hex(" row ".First)||'/'||" row ".Prefix"

#endif
