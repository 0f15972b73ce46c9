/*
 * vexocore.h - the appliance core services that the auto-block library calls.
 *
 * Int results: a negative value means failure, with the reason in the error
 * slot. The error slot is per thread.
 */
#ifndef VEXOCORE_H
#define VEXOCORE_H

#include <stdint.h>

#include "vexoautoblock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One result of an address lookup. */
typedef struct ResolvedAddress {
    char addr[48];  /* address text as inet_ntop prints it */
    int32_t family; /* 2 (AF_INET) or 10 (AF_INET6) */
} ResolvedAddress;

/* String list: { capacity, count, items }; the count is the second 32-bit word. */
struct VLIBCSzList {
    int32_t capacity;
    int32_t count;
    char **items;
};

typedef struct VLIBCSzHash VLIBCSzHash;

/* Error slot; the codes and the readers are in vexoautoblock.h. */
VEXOCORE_EXPORT void VLIBCErrSetEx(int code, const char *file, int line);

/* Runs path with up to four arguments (the first NULL ends them), no shell;
 * waits and returns the exit status, or negative when it did not run or did not exit.
 * The status must come back whatever the caller did with SIGCHLD (SIG_IGN, or a
 * handler that reaps every child), and that disposition must stay as it was. */
VEXOCORE_EXPORT int VLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);

/* Configuration lock: VLIBCFileLock(0x805, seconds) takes the shared lock that
 * writers of the settings take exclusively, VLIBCFileUnlock(0x800) releases it.
 * Only root takes it; for anyone else both succeed and do nothing. */
VEXOCORE_EXPORT int VLIBCFileLock(int id, int timeoutSeconds);
VEXOCORE_EXPORT int VLIBCFileUnlock(int id);

/* String maps; setting copies key and value. */
VEXOCORE_EXPORT VLIBCSzHash *VLIBCSzHashAlloc(int sizeHint);
VEXOCORE_EXPORT int VLIBCSzHashSetValue(VLIBCSzHash **hash, const char *key, const char *value);
VEXOCORE_EXPORT const char *VLIBCSzHashGetValue(const VLIBCSzHash *hash, const char *key);
VEXOCORE_EXPORT void VLIBCSzHashFree(VLIBCSzHash *hash);

/* Strips leading and trailing white space in place. */
VEXOCORE_EXPORT int VLIBCStrTrimSpace(char *text, int flags);
/* Non-zero when text is a numeric IPv4 or IPv6 address. */
VEXOCORE_EXPORT int BlVLIBIsIpAddr(const char *text);

/* Resolves text into at most max entries; the number filled, 0 or less for none. */
VEXOCORE_EXPORT int VEXONetLookupIP(const char *text, ResolvedAddress *out, int max, int flags);
/* Host name into a 64-byte buffer. */
VEXOCORE_EXPORT int VEXOLnxGetHostname(char *buf);
/* Writes one system event. */
VEXOCORE_EXPORT int VEXOLogSet1(int level, int category, unsigned int event, const char *a1, const char *a2,
                                const char *a3, const char *a4);
/* Sends a notification with the values of *hash. */
VEXOCORE_EXPORT int VEXOSysNotifySendNotifiction(const char *name, VLIBCSzHash **hash);
/* Fills all three settings fields. */
VEXOCORE_EXPORT int VEXOAutoBlockConfGet(AutoBlockConf *conf);

/* Counting by network and repeat offenders. Each key that is absent or bad
 * reads as its default; a bad one is also named in badKeys. */
typedef struct AutoBlockNetConf {
    int32_t ipv6Prefix;  /* autoblock_ipv6_prefix 1..128; 128 (default) counts each address by itself */
    int32_t ipv4Prefix;  /* autoblock_ipv4_prefix 1..32; default 32 */
    double expireGrowth; /* autoblock_expire_growth >= 1; default 1: every block lasts the configured days */
    uint32_t badKeys;    /* AUTOBLOCK_NETCONF_BAD_* */
} AutoBlockNetConf;
#define AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX 1u
#define AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX 2u
#define AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH 4u
/* Fills every field; -1 only when the settings file cannot be read. */
VEXOCORE_EXPORT int VEXOAutoBlockConfGetNet(AutoBlockNetConf *conf);

#ifdef __cplusplus
}
#endif

#endif /* VEXOCORE_H */
