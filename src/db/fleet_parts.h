// Who holds each deny entry: this appliance (its local part) and the other
// appliances of the site (one remote part per node), in the block database.
//
//   AutoBlockLocal(Entry, ExpireTime, RecordTime)     the entry as the last
//       local writer left it (automatic, manual, network block, hand edit)
//   AutoBlockRemote(Entry, Node, ExpireTime, RecordTime)   each node's part
//   AutoBlockFleetNode(Node, Revision, Applied)   per node: the last store
//       revision applied and how many changes were
//   AutoBlockFleetApplied(Revision, Node, Entry, Result, Remove, Time)   one
//       row per change applied, the last 200 000, forgotten a day after the
//       node's part is gone
//   AutoBlockFleetApplying   holds one row only inside a fleet apply
//
// Entry is named as the change log names it (db/change_log.h). The row of
// AutoBlockIP or AutoBlockNet is what checks read; its expiry is the latest
// of the live parts, so nothing else has to change for a check.
//
// Local parts are kept by triggers, so every writer (the library's, an older
// library's, a hand edit) is covered: a write of a row is local unless a
// fleet apply is running in that transaction, which it tells the triggers by
// the row of AutoBlockFleetApplying (inserted and deleted inside its own
// transaction, so no other connection ever sees it). On an address:
//  - a local write that leaves the row shorter than a live remote part
//    lengthens it to that part (the local part keeps its own expiry);
//  - a local delete of the row (or of its allow entry) with live remote
//    parts puts the deny row back from them: what another node holds live is
//    denied here until an allow entry says otherwise.
// Networks keep their local part the same way; their rows are brought to
// the parts by the fleet apply only (their coverage spans are the network
// writers' to keep).
#ifndef VEXO_DB_FLEET_PARTS_H
#define VEXO_DB_FLEET_PARTS_H

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <vector>


namespace vexo::fleet {


// Creates the tables and triggers when missing, in a transaction of their
// own (the caller holds none); a database that had deny entries before
// takes those as local, except the ones the change log shows last written
// by the fleet apply. False after recording the reason.
bool add_fleet_parts(sqlite3 *db);

// Marks the caller's transaction as a fleet apply (begin) and ends the mark
// (end), both inside that transaction. False after a failed statement.
bool begin_apply(sqlite3 *db);
bool end_apply(sqlite3 *db);

struct Part {
    int64_t expireTime = 0; // 0 never
    int64_t recordTime = 0;
};

// The live local part of entry at now; 1 found, 0 none, -1 failure.
int local_part(sqlite3 *db, const std::string &entry, int64_t now, Part *out);

// The latest live remote part (expiry: 0 if one never expires, else the
// latest; record time: the earliest); 1 found, 0 none, -1 failure.
int remote_hold(sqlite3 *db, const std::string &entry, int64_t now, Part *out);

bool put_remote(sqlite3 *db, const std::string &entry, const std::string &node, const Part &part);
// Lengthens an existing part of node only (a renewal); *changed whether it did.
bool renew_remote(sqlite3 *db, const std::string &entry, const std::string &node, int64_t expireTime, bool *changed);
bool delete_remote(sqlite3 *db, const std::string &entry, const std::string &node);
// Deletes the parts, local and remote, that expired before now.
bool release_expired_parts(sqlite3 *db, int64_t now);

// Forgets the applied rows older than before whose node no longer holds a
// part of the entry. Exactly-once needs none of them: it rests on each
// node's revision (AutoBlockFleetNode), which is kept.
bool forget_applied(sqlite3 *db, int64_t before);

// The last revision applied of node (0 none); -1 failure.
int64_t node_revision(sqlite3 *db, const std::string &node);
// Records one applied change: the node's revision and count, the applied row.
bool record_applied(sqlite3 *db, const std::string &node, int64_t revision, const std::string &entry, int result,
                    bool remove, int64_t now);
// Raises the site-wide revision mark to revision (never lowers it).
bool raise_site_revision(sqlite3 *db, int64_t revision);

} // namespace vexo::fleet

#endif
