/*
 * The stand-in's configuration and its tree database.
 *
 * Configuration: the stand-in opens its configuration through an offline
 * handle of its own, with the configuration's file lock, and holds both
 * until it exits.  "-K" hands it the client's key cache (the key-export
 * text of keyLocator/keyLocator.h, read up to EOF); an encrypted
 * configuration opens with it.  A configuration that cannot be opened is a
 * start failure: -60 when it is locked, -54 when a key is missing, -58
 * otherwise.
 *
 * Tree database: its own database holding the VM tree (and a "ruz" node of
 * its own) with the VM at "/vm/#_TQX/", "tqx/execState/val" "poweredOn".
 * It serves that tree on the start descriptor when the transport kind is
 * "duplex", and on "tqx-vmdb-fd" to every client that passes it a
 * descriptor with "local" (within 2 s, awaited without holding up any
 * other client: tqxHandoff.h).  A key cache written to
 * "tqx/security/keyLocatorCacheRequest/data" (Base64) is imported into the
 * offline handle's key state, wiped and unset; only its entry count is
 * logged.
 *
 * Fast suspend ("fsr <ms>" of a reply script): "tqx/execState/val" becomes
 * "fastSuspended", every tree client is closed and "tqx-vmdb-fd" goes away;
 * after ms it listens again and the state is "poweredOn" again.
 */
#ifndef NORVANE_TQX_NORVANETQXVMDB_H
#define NORVANE_TQX_NORVANETQXVMDB_H

#include <functional>
#include <string>

#include "zestroOffline/zestroOffline.h"

/* The key cache of "-K": read up to EOF within 2 s, wiped by the caller
 * (TqxVmdb_Wipe); FALSE when it did not come whole. */
bool TqxVmdb_ReadKeyCache(int fd, std::string *cache);
void TqxVmdb_Wipe(std::string *secret);
/* The entry count of a key-export text, -1 when it has none. */
int TqxVmdb_KeyCacheEntries(const std::string &cache);

/* Opens and locks the configuration; NULL with the start failure's number
 * and message. */
ZestroOffline *TqxVmdb_OpenConfig(const std::string &path, const std::string &keyCache,
                                  int *number, std::string *message,
                                  const char *password = nullptr);

/* Serves the tree (duplexFd -1: only "tqx-vmdb-fd"), before the
 * configuration is open; FALSE with the start failure's number and message. */
bool TqxVmdb_Init(int duplexFd, int *number, std::string *message);
/* The open configuration behind the tree: exec-state requests, the
 * configuration's mapping, key caches; FALSE as above. */
bool TqxVmdb_Attach(ZestroOffline *offline, int *number, std::string *message);
/* An encrypted configuration started without its keys: the first key cache
 * written to the tree goes to onKeys (which opens the configuration and
 * attaches it) instead of a key state; the caller wipes nothing. */
void TqxVmdb_AwaitKeys(std::function<void(const std::string &)> onKeys);
/* The tree on the start descriptor too (the "duplex" start), once every
 * socket is served. */
void TqxVmdb_ServeStartDescriptor(int fd);
void TqxVmdb_FastSuspend(long ms);
/* The database of the tree (NULL before TqxVmdb_Init and after shutdown). */
struct VmdbDb;
struct VmdbDb *TqxVmdb_Database(void);
/* Closes every tree client and the database. */
void TqxVmdb_Shutdown(void);

#endif
