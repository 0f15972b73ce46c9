// Every fixed path of the library, the stand-in and the tool. VEXO_ROOT_DIR is
// set by the build: empty for the appliance, a sandbox directory for tests.
#ifndef VEXO_CORE_PATHS_H
#define VEXO_CORE_PATHS_H

#ifndef VEXO_ROOT_DIR
#define VEXO_ROOT_DIR ""
#endif

#define VEXO_DB_PATH VEXO_ROOT_DIR "/etc/vexoautoblock.db"
#define VEXO_SNAPSHOT_PATH VEXO_ROOT_DIR "/etc/vexoautoblock.lists"
#define VEXO_ATTEMPT_PATH VEXO_ROOT_DIR "/tmp/login_fail.list"
#define VEXO_LEGACY_DENY_PATH VEXO_ROOT_DIR "/etc/vexoIPs.deny"
#define VEXO_TOOL_PATH VEXO_ROOT_DIR "/usr/vexo/bin/vexoautoblock"
#define VEXO_CONF_PATH VEXO_ROOT_DIR "/etc/vexoinfo.conf"
#define VEXO_RUN_DIR VEXO_ROOT_DIR "/run"
#define VEXO_CONF_LOCK_DIR VEXO_RUN_DIR "/vexocore"
#define VEXO_CONF_LOCK_NAME "settings.lock"
#define VEXO_CONF_LOCK_PATH VEXO_CONF_LOCK_DIR "/" VEXO_CONF_LOCK_NAME
#define VEXO_EVENTS_PATH VEXO_ROOT_DIR "/var/log/vexo/events.jsonl"
#define VEXO_NOTIFY_PATH VEXO_ROOT_DIR "/var/log/vexo/notifications.jsonl"
// Root-only state: attempts and resets that could not reach the attempt file.
#define VEXO_STATE_PARENT_DIR VEXO_ROOT_DIR "/var"
#define VEXO_PENDING_PATH VEXO_ROOT_DIR "/var/lib/vexo/attempts.pending"
#define VEXO_SYNC_CONF_PATH VEXO_ROOT_DIR "/etc/vexoautoblock-sync.conf"
#define VEXO_SYNC_STATE_DIR VEXO_ROOT_DIR "/var/lib/vexo"
#define VEXO_SYNC_JOURNAL_PATH VEXO_SYNC_STATE_DIR "/sync.db"
#define VEXO_SYNC_SPILL_PATH VEXO_SYNC_STATE_DIR "/spill.db"
#define VEXO_NFT_CONF_PATH VEXO_ROOT_DIR "/etc/vexoautoblock-nft.conf"
// The packet filter daemon's cursor and status, and the lock it holds while it runs.
#define VEXO_NFT_STATE_PATH VEXO_SYNC_STATE_DIR "/nft.state"
#define VEXO_NFT_LOCK_PATH VEXO_SYNC_STATE_DIR "/nft.lock"

#endif
