#pragma once
// The schema script, run as one batch at every start. Its UPDATE repairs outgoing messages
// that the previous run left in delivery.
//
// Beside the history's own index over (peer, seq), two partial indexes hold only the rows that
// the frequent statements look for: the unread rows, counted per peer by every snapshot and
// cleared by mark_read, and the outgoing rows still in delivery, which the repair changes.
// They grow with what is unread and in delivery, not with the history. A database of a
// release before them gets them at its next start; such a release opens a database holding
// them unchanged, since its script creates only what is missing and never reads the version.

namespace storage {

inline constexpr const char SCHEMA_SCRIPT[] =
    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;\n"
    " CREATE TABLE IF NOT EXISTS peers(id TEXT PRIMARY KEY,name TEXT NOT NULL,host TEXT NOT NULL,"
    "port INTEGER NOT NULL,certificate BLOB NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY,json TEXT NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL,peer TEXT NOT NULL,"
    "outgoing INTEGER NOT NULL,text TEXT NOT NULL,time INTEGER NOT NULL,status TEXT NOT NULL,"
    "unread INTEGER NOT NULL DEFAULT 0,UNIQUE(peer,outgoing,id));\n"
    " CREATE INDEX IF NOT EXISTS messages_peer_seq ON messages(peer,seq);\n"
    " CREATE INDEX IF NOT EXISTS messages_unread ON messages(peer,unread) WHERE unread=1;\n"
    " CREATE INDEX IF NOT EXISTS messages_in_delivery ON messages(status) "
    "WHERE outgoing=1 AND status IN ('pending','sending');\n"
    " UPDATE messages SET status='unconfirmed' WHERE outgoing=1 AND status IN ('pending','sending'); "
    "PRAGMA user_version=1;";

// The flush setting of the connection, set after the script once the journal is WAL.
inline constexpr const char SYNCHRONOUS_WITH_WAL[] = "PRAGMA synchronous=NORMAL;";

}  // namespace storage
