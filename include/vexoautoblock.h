/*
 * vexoautoblock.h - blocking of client addresses after repeated failed logins.
 *
 * Conventions
 *  - Functions return 0 (or a documented positive value) on success and -1 on
 *    failure. After -1 the platform error slot (VLIBCErrGet, an ERR_* code)
 *    holds the reason; it is meaningful only right after a failed call. Boolean queries answer 1
 *    or 0 and answer 0 on every failure.
 *  - Outputs are written only on success. An output that receives an allocated
 *    array must hold NULL on entry; the caller releases what it receives with
 *    the matching free function (VEXOAutoBlockIPInfoFree, VEXOAutoBlockFree,
 *    VEXOAutoBlockNetInfoFree).
 *  - Strings are NUL-terminated; sizes are in bytes. NULL where a value is
 *    required fails with ERR_BAD_PARAMETERS.
 *  - No call keeps state or a handle past its return. Calls of
 *    VEXOAutoBlockLegecyToDB and VEXOAutoBlockIPGet keep their working state
 *    per thread; everything else is reentrant. Processes share the block
 *    database, the attempt file and the legacy deny file through SQLite's
 *    locking and flock().
 */
#ifndef VEXOAUTOBLOCK_H
#define VEXOAUTOBLOCK_H

#include <stdint.h>

#if defined(__GNUC__)
#define VEXO_AUTOBLOCK_EXPORT __attribute__((visibility("default")))
#else
#define VEXO_AUTOBLOCK_EXPORT
#endif
#ifndef VEXOCORE_EXPORT
#if defined(__GNUC__)
#define VEXOCORE_EXPORT __attribute__((visibility("default")))
#else
#define VEXOCORE_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;
typedef struct VLIBCSzList VLIBCSzList;

/* One record of the attempt file, the legacy deny file and record arrays. */
typedef struct AutoBlockEntry {
    int32_t time; /* seconds since the epoch; 0 marks a free slot */
    char ip[40];  /* address text, NUL-terminated; empty marks a free slot */
} AutoBlockEntry;

#ifdef __cplusplus
static_assert(sizeof(AutoBlockEntry) == 44, "AutoBlockEntry is the 44-byte on-disk record");
#else
_Static_assert(sizeof(AutoBlockEntry) == 44, "AutoBlockEntry is the 44-byte on-disk record");
#endif

/* Record files are walked in chunks of this many records (180224 bytes). */
#define AUTOBLOCK_CHUNK_RECORDS 4096

/* One row of a list query. */
typedef struct AutoBlockIPInfo {
    int32_t recordTime; /* when the row was written */
    int32_t expireTime; /* when it stops counting; 0 = never */
    char ip[46];        /* present form */
} AutoBlockIPInfo;

/* One row of a network list. */
typedef struct AutoBlockNetInfo {
    int32_t recordTime; /* when the entry was written */
    int32_t expireTime; /* when it stops counting; 0 = never */
    int32_t prefix;     /* as written: 1..32 for IPv4, 1..128 for IPv6 */
    char network[52];   /* "ADDRESS/PREFIX", an IPv4 network in dotted form */
} AutoBlockNetInfo;

/* Settings, filled by the platform on every call that needs them. */
typedef struct AutoBlockConf {
    int32_t attempts;       /* failed attempts that trigger a block; 0 never blocks */
    int32_t attemptMinutes; /* counting window in minutes */
    int32_t expireDays;     /* block duration in days; 0 = never expires */
} AutoBlockConf;

/* Status of one address in the block database. */
typedef enum AutoBlockStatus {
    AUTOBLOCK_STATUS_ALLOW = 0,
    AUTOBLOCK_STATUS_DENY = 1,
    AUTOBLOCK_STATUS_NONE = 2
} AutoBlockStatus;

/* Walker actions. */
#define AUTOBLOCK_MMAP_CALLBACK 0     /* call param->callback for each record */
#define AUTOBLOCK_MMAP_DROP_IP 1      /* copy all records but one address to fd */
#define AUTOBLOCK_MMAP_DROP_IP_LIST 2 /* copy all records but a list of addresses to fd */
#define AUTOBLOCK_MMAP_CLEAR_IP 3     /* clear one address's records in place */
#define AUTOBLOCK_MMAP_FIND_IP 4      /* answer whether one address has a record */

/* Walker callback results. */
#define AUTOBLOCK_MMAP_CB_CONTINUE 0
#define AUTOBLOCK_MMAP_CB_STOP 1
#define AUTOBLOCK_MMAP_CB_MATCH 2

/* List order and direction codes. */
#define AUTOBLOCK_ORDER_IPSTD 0
#define AUTOBLOCK_ORDER_RECORDTIME 1
#define AUTOBLOCK_ORDER_EXPIRETIME 2
#define AUTOBLOCK_ORDER_NONE 5
#define AUTOBLOCK_DIRECTION_ASC 0
#define AUTOBLOCK_DIRECTION_DESC 1
#define AUTOBLOCK_DIRECTION_NONE 2

/* fd: the walker's own fd argument; entry: the record as read into the
 * walker's buffer (the file is read, never mapped), valid during the call
 * only; arg: the walker's arg. */
typedef int (*AutoBlockMmapCallback)(int fd, AutoBlockEntry *entry, void *arg);

/* Parameters of one walk, filled completely by the caller. */
typedef struct AutoBlockMmapParam {
    int32_t prot;          /* mapping protection: 1 read, 3 read and write */
    int32_t mapFlags;      /* mapping flags; 1 (MAP_SHARED) */
    int32_t action;        /* AUTOBLOCK_MMAP_* */
    int32_t lockOperation; /* flock operation: 5 shared, 6 exclusive (non-blocking) */
    int32_t openFlags;     /* open flags */
    int32_t fileSize;      /* bytes of the file to walk; > 0 */
    int32_t startOffset;   /* visit records whose end offset is at least this */
    int32_t now;           /* current time */
    int32_t windowSeconds; /* staleness window; 0 = nothing is stale */
    const char *path;      /* record file */
    AutoBlockMmapCallback callback; /* action 0 only */
} AutoBlockMmapParam;

/* ---- From the core library (libvexocore.so.1; link -lvexocore) ---- */

/* Error codes of the error slot. */
#define ERR_NO_MEMORY 0x0200
#define ERR_LOCK_RETRY_EXCEEDED 0x0400
#define ERR_FILE_NOT_FOUND 0x0700
#define ERR_DB_ACCESS 0x0900
#define ERR_BAD_PARAMETERS 0x0D00
#define ERR_BAD_ADDRESS 0x1000
#define ERR_STAT_FAILED 0x2700
#define ERR_OPERATION_FAILED 0x2A00
#define ERR_MMAP_FAILED 0x3D00
#define ERR_HOSTNAME_FAILED 0x8100

/* The error slot of the calling thread: the code of the last failure
 * recorded, and the source file (without directories) and line that
 * recorded it. */
VEXOCORE_EXPORT int VLIBCErrGet(void);
VEXOCORE_EXPORT const char *VLIBCErrorGetFile(void);
VEXOCORE_EXPORT int VLIBCErrorGetLine(void);

/* String lists, as VEXOAutoBlockIPListAdd, VEXOAutoBlockIPListDel,
 * VEXOAutoBlockIPListDelType and resetFailLogin take them. Alloc: an empty
 * list with room for slots items (it grows), or NULL. Free ignores NULL. A
 * push copies text and may move the list, so it takes the list pointer's
 * address; 0 or -1. Get answers NULL past the last item. */
VEXOCORE_EXPORT VLIBCSzList *VLIBCSzListAlloc(int slots);
VEXOCORE_EXPORT void VLIBCSzListFree(VLIBCSzList *list);
VEXOCORE_EXPORT const char *VLIBCSzListGet(const VLIBCSzList *list, int index);
VEXOCORE_EXPORT int VLIBCSzListPush(VLIBCSzList **list, const char *text);

/* ---- Address forms ---- */

/* Present form (inet_ntop text, IPv4-mapped reduced to IPv4) into out[size >= 46]. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPToPresentFormat(const char *szIP, char *szPresentIP, int size);
/* Standard form (eight groups of four upper-case hex digits) into out[size >= 46]. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPToStandardFormat(const char *szIP, char *szStdIP, int size);

/* ---- Block database ---- */

/* Opens (creating on first use) the block database; NULL stored on failure. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBOpen(sqlite3 **ppDb);
/* Closes a handle from VEXOAutoBlockDBOpen; NULL is ignored. */
VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockDBClose(sqlite3 *db);
/* Inserts (replace 0: insert-or-ignore; else replace) the row of one address. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPAdd(sqlite3 *db, const char *ip, const char *ipStd, int32_t recordTime,
                                               int32_t expireTime, int deny, int replace);
/* Status (AutoBlockStatus) of a present form, or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDbIpStatus(sqlite3 *db, const char *ip);
/* Status, expire time and record time of a present form; 0 or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDbIPStatusDate(sqlite3 *db, const char *ip, int32_t *status,
                                                      int32_t *expireTime, int32_t *recordTime);
/* Deletes the row of a present form (0 also when there was none). */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPDel(sqlite3 *db, const char *ip);
/* Deletes the row of a present form from one list: 0 deleted, 1 nothing deleted, -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPDelType(sqlite3 *db, int deny, const char *ip);
/* Deletes every expired row of both lists. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBReleaseExpire(sqlite3 *db);
/* Status code of a row: 2 when expired, else 1 for deny != 0, else 0. */
VEXO_AUTOBLOCK_EXPORT int getStatusCode(int32_t deny, int32_t expireTime);
/* Moves the legacy deny file into the database and deletes it; reports nothing. */
VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockLegecyToDB(sqlite3 *db);

/* ---- Record files ---- */

/* Opens and flocks a record file, up to 30 tries one second apart; the descriptor or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFileOpen(const char *path, int openFlags, int lockOperation);
/* Unlocks and closes a descriptor from VEXOAutoBlockFileOpen; negative is ignored. */
VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockFileClose(int fd);
/* Walks a record file in mapped chunks: -1 failure, 1 stopped (or action 1 found nothing), 0. */
VEXO_AUTOBLOCK_EXPORT int AutoBlockIMmapProcess(const AutoBlockMmapParam *param, int fd, void *arg);

/* ---- Failed logins ---- */

/* Reports one failed login of address (IPv4, IPv6 or name) by service (may be NULL). Each
 * address is counted in its present form; loopback (127.0.0.0/8, ::1) is never counted. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFailLoginSetWithService(const char *address, const char *service);
/* Clears the attempts of every address the text resolves to. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFailLoginReset(const char *address);
/* VEXOAutoBlockFailLoginReset for each item of a string list; NULL does nothing. */
VEXO_AUTOBLOCK_EXPORT void resetFailLogin(VLIBCSzList *list);

/* ---- Lists ---- */

/* Puts an address on the deny list for the configured days, with event and notification.
 * Loopback (127.0.0.0/8, ::1, in any written form) is never put there: 0, nothing changes. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPAddWithService(const char *address, const char *service);
/* One page of the deny (1) or allow (0) list; *list must be NULL on entry. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListGet(uint32_t deny, int32_t start, int32_t limit, const char *match,
                                                 uint32_t order, uint32_t direction, AutoBlockIPInfo **list,
                                                 int32_t *count, int32_t *total);
/* A zeroed array of count rows, or NULL. */
VEXO_AUTOBLOCK_EXPORT AutoBlockIPInfo *VEXOAutoBlockIPInfoAlloc(int32_t count);
/* Releases an array of rows; NULL is ignored. */
VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockIPInfoFree(AutoBlockIPInfo *list);
/* Status (AutoBlockStatus) of a numeric address, or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIpStatus(const char *address);
/* Status, expire time and record time of a numeric address; 0 or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPStatusDate(const char *address, int32_t *status, int32_t *expireTime,
                                                    int32_t *recordTime);
/* Adds every address of the list in one transaction. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListAdd(VLIBCSzList *list, int expireTime, int deny, int replace);
/* Deletes every address of the list in one transaction and clears their attempts. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListDel(VLIBCSzList *list);
/* Deletes the rows of one type; pushes each deleted item onto *deleted. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListDelType(int type, VLIBCSzList *list, VLIBCSzList **deleted);
/* An array of count pointers to zeroed records, or NULL. */
VEXO_AUTOBLOCK_EXPORT AutoBlockEntry **VEXOAutoBlockAlloc(int32_t count);
/* Releases an array from VEXOAutoBlockAlloc with the same count. */
VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockFree(AutoBlockEntry **array, int32_t count);
/* Reads the deny list (legacy deny-file path) or a record file into a record array. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPGet(const char *path, int32_t offset, int32_t limit, const char *match,
                                             AutoBlockEntry ***array, int32_t *count, int32_t *total);

/* ---- Networks ----
 * A network is written "ADDRESS/PREFIX": IPv4 with /1../32, IPv6 with
 * /1../128, an IPv4-mapped address (::ffff:a.b.c.d) with /96 or more, where
 * it is the IPv4 network /N-96; no bits may be set after the prefix and no
 * zone may follow. ERR_BAD_ADDRESS: a text that is no such network.
 * ERR_DB_ACCESS: the database cannot be opened. ERR_OPERATION_FAILED: a
 * statement fails; nothing of the call is then stored. The decisions count a
 * network's entries as they count an address's: an address is allowed when
 * an allow entry (address or network) covers it, else denied when a deny
 * entry does. */

/* Adds or replaces, in one transaction, the deny (deny != 0) or allow entry
 * of every item of the list until expireTime (0: never); an item is a network
 * or a numeric address. Nothing is stored when any item is NULL or neither
 * (ERR_BAD_ADDRESS), or with deny a network that covers loopback (127.0.0.0/8,
 * ::1: ERR_BAD_PARAMETERS). */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListAdd(VLIBCSzList *list, int32_t expireTime, int deny);
/* Deletes, in one transaction, the entries (either list) of every item,
 * networks and numeric addresses; then clears the failed attempts of the
 * addresses. Items as for VEXOAutoBlockNetListAdd; nothing is deleted when
 * one is bad. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListDel(VLIBCSzList *list);
/* For a network: its entry. For a numeric address: the network entry that
 * decides for it, a live allow network if one covers it, else a live deny
 * network (the longest prefix of each). Fills status (AutoBlockStatus; NONE
 * when there is none or it has expired), the dates and network[size >= 52]
 * ("" for none). */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetStatusDate(const char *text, int32_t *status, int32_t *expireTime,
                                                     int32_t *recordTime, char *network, int size);
/* One page of the live deny (1) or allow (0) networks in address order, from
 * row start, at most limit rows (-1: all); *total counts all live entries of
 * that list. *list must be NULL on entry and stays NULL when no row is
 * returned; release it with VEXOAutoBlockNetInfoFree. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListGet(uint32_t deny, int32_t start, int32_t limit,
                                                  AutoBlockNetInfo **list, int32_t *count, int32_t *total);
/* Releases an array of network rows; NULL is ignored. */
VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockNetInfoFree(AutoBlockNetInfo *list);

/* ---- Fleet ---- */

/* One entry of the site's shared deny list, received from another appliance. */
typedef struct AutoBlockFleetEntry {
    char entry[64];     /* numeric address, or network ADDRESS/PREFIX */
    int32_t expireTime; /* 0 = never */
    int32_t recordTime; /* when the origin recorded it; 0 = now */
    int32_t remove;     /* 1: the site deleted the entry */
    int32_t result;     /* out: AUTOBLOCK_FLEET_* */
} AutoBlockFleetEntry;

/* Results of one entry. */
#define AUTOBLOCK_FLEET_INSERTED 0 /* new deny entry */
#define AUTOBLOCK_FLEET_EXTENDED 1 /* local deny entry now lasts as long as the remote one */
#define AUTOBLOCK_FLEET_KEPT 2     /* local deny entry lasts as long or longer */
#define AUTOBLOCK_FLEET_ALLOWED 3  /* local allow entry: left alone */
#define AUTOBLOCK_FLEET_REMOVED 4  /* local deny entry deleted */
#define AUTOBLOCK_FLEET_ABSENT 5   /* remove: there was no local deny entry */
#define AUTOBLOCK_FLEET_INVALID 6  /* neither address nor network, loopback, too wide, or already expired */
#define AUTOBLOCK_FLEET_SEEN 7     /* node-aware apply: this node's revision was applied before */

/* Applies 1..1000 remote entries to the local lists in one transaction:
 * never over an allow entry, a deny entry only extended. revision (> 0) is
 * the store revision the entries come from: when it is not above the highest
 * one applied before, nothing is changed and 1 is returned; 0 applies without
 * that check. Sets each entry's result; the changes are not logged for
 * publishing. 0, 1 or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFleetApply(AutoBlockFleetEntry *entries, int32_t count, int64_t revision);

/* One change of one node's key of the site's shared deny list. */
typedef struct AutoBlockFleetNodeEntry {
    char entry[64];     /* numeric address, or network ADDRESS/PREFIX */
    char node[65];      /* the node whose key it is: 1-64 of A-Z a-z 0-9 . _ - */
    int64_t revision;   /* the key's store revision; 0: renew the node's existing part only, or
                           with remove, take it away without the revision check */
    int32_t expireTime; /* the node's expiry, as the caller caps it; 0 = never */
    int32_t recordTime; /* when the node recorded it; 0 = now */
    int32_t remove;     /* 1: the node's key is gone or expired */
    int32_t result;     /* out: AUTOBLOCK_FLEET_* */
} AutoBlockFleetNodeEntry;

/* Applies 0..1000 changes of other nodes' keys in one transaction. Each sets
 * or takes away that node's part of the entry; the entry's deny row then
 * lasts as long as the latest live part, this appliance's own included, so a
 * remote change never removes, shortens or replaces a local entry, and an
 * allow entry is never written over. A change whose revision is not above
 * the last one applied of its node changes nothing (AUTOBLOCK_FLEET_SEEN);
 * every other one is counted and leaves a row in the table
 * AutoBlockFleetApplied, in the same transaction. revision (> 0) raises the
 * site-wide mark that VEXOAutoBlockFleetApply keeps; 0 leaves it. Networks
 * wider than /8 (IPv4, IPv4-mapped included) or /16 (IPv6) are refused.
 * Results are written only on success. 0 or -1. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFleetApplyNodes(AutoBlockFleetNodeEntry *entries, int32_t count,
                                                       int64_t revision);

/* ---- Decisions ---- */

/* 1 when the feature is on and the address (or one it resolves to) is denied
 * by an address or network entry and allowed by none. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockCheckDenied(const char *address);
/* 1 when the address (or one it resolves to) is 127.0.0.1 or covered by an
 * allow entry (address or network). */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockInWhiteList(const char *address);
/* 1 when attempts or attemptMinutes is not 0. */
VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIsEnabled(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXOAUTOBLOCK_H */
