/*
 * The stand-in's configuration (opened and locked through its own offline
 * handle) and its tree database (see norvaneTqxVmdb.h).  The database's
 * deliveries run on the poll loop, like everything else of the stand-in.
 */
#include "norvane-tqx/norvaneTqxVmdb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "norvane-tqx/tqxBridge.h"
#include "norvane-tqx/tqxExecState.h"
#include "norvane-tqx/tqxHandoff.h"
#include "core/base64.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

// Ends with a slash because gServed.ctx is opened here: relative names such as "tqx/execState/val"
// resolve below it, while names with a leading slash, such as "/db/cnx/#/lastError", do not.
const char kVmPath[] = "/vm/#_TQX/";
const char kVmdbSocket[] = "tqx-vmdb";
const char kKeyCacheData[] = "tqx/security/keyLocatorCacheRequest/data";
/* How long a new tree client has to pass its descriptor. */
constexpr int kHandoffLimitMs = 2000;
const char kHandoffWhat[] = "norvane-tqx: tree socket";

// State shared by the whole tree side and used from the poll loop. A non-null db means the tree
// exists; offline stays null until TqxVmdb_Attach, and together with awaitingKeys it decides what
// KeyCacheWritten does with a key cache. The strings in clients are the paths
// Vmdb_AddConnection_Secure filled in, so ForgetClient can match them against the paths of
// lastError changes.
struct Served {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;       /* at kVmPath; watches the key cache request */
   VmdbPollOps *ops = nullptr;
   ZestroOffline *offline = nullptr;
   CnxListener listener = {-1, nullptr};
   std::vector<std::string> clients;   /* connection paths */
   /* Until the configuration is open: who takes the first key cache. */
   std::function<void(const std::string &)> awaitingKeys;
} gServed;

// Merges what ZestroOffline_Init reports into the result TqxVmdb_OpenConfig passed as data; the
// message list collected there later chooses the start failure's number.
void OpenResult(void *data, const ZestroResult *result)
{
   auto *out = (ZestroResult *)data;
   Zestro_MergeResult(out, result);
}

// Takes over fd: when no pipe can be made of it, it is closed here, so callers must not close it
// themselves.
void AddClient(int fd, const char *how)
{
   VmdbPipe *pipe = VmdbPipeStreams_Create(fd, 0);
   if (pipe == nullptr) {
      close(fd);
      return;
   }
   char cnx[VMDB_PATH_SIZE];
   int ret = Vmdb_AddConnection_Secure(gServed.db, pipe, gServed.ops, nullptr, nullptr, nullptr,
                                       cnx);
   // Drops this function's own reference on success and failure alike, which is why it comes
   // before ret is looked at.
   VmdbPipe_Release(pipe);
   if (ret < 0) {
      Log("norvane-tqx: cannot serve the tree on %s: %s\n", how, Vmdb_Err2String(ret));
      return;
   }
   gServed.clients.push_back(cnx);
   Log("norvane-tqx: tree client %s on %s\n", cnx, how);
}

// The accepted socket only carries the client's real descriptor. Cnx_GetFd takes the socket out
// before the connection object is freed, and AddClient runs later, on the descriptor that was
// passed.
void Accept(void *)
{
   CnxConnection *cnx = Cnx_NewConnection();
   if (cnx == nullptr) {
      return;
   }
   if (!Cnx_Accept(&gServed.listener, cnx)) {
      Cnx_FreeConnection(cnx);
      return;
   }
   int sock = Cnx_GetFd(cnx, true);
   Cnx_FreeConnection(cnx);
   TqxHandoff_Await(sock, kHandoffLimitMs, kHandoffWhat,
                    [](int passed) { AddClient(passed, kVmdbSocket); });
}

// On failure TqxVmdb_Init reads errno to choose its number, so nothing that may change errno
// belongs between the failed call and the return.
bool Listen()
{
   if (!Cnx_PrepareToListen(kVmdbSocket, &gServed.listener)) {
      return false;
   }
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Accept, nullptr,
                 POLL_DEVICE, gServed.listener.fd, nullptr);
   return true;
}

// Also drops the clients that were accepted but have not passed a descriptor yet; this comes
// before the check of the listener, so it happens even when that is already closed.
void StopListening()
{
   TqxHandoff_DropAll(kHandoffWhat);
   if (gServed.listener.fd < 0) {
      return;
   }
   // The poll loop must stop watching the descriptor before it is closed, as its number could be
   // reused at once.
   Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Accept, nullptr,
                       POLL_DEVICE);
   Cnx_CloseListener(&gServed.listener);
   CnxUnlinkFdSocket(kVmdbSocket);
   // Marks the listener as closed, so a shutdown during a fast suspend does not close it twice.
   gServed.listener.fd = -1;
}

void CloseClients()
{
   for (const std::string &cnx : gServed.clients) {
      VmdbDbRemoveCnx(gServed.db, cnx.c_str());
      Vmdb_Unset(gServed.ctx, cnx.c_str());
   }
   // A ForgetClient already queued for one of these paths now finds no entry and only frees its
   // string.
   gServed.clients.clear();
}

/* The client's key cache, taken into the offline handle's key state. */
void KeyCacheWritten(void *, void *, const VmdbChange *)
{
   // Runs on a change of the key cache node; when the node holds no value there is nothing to do.
   // Otherwise the decoded bytes go to the waiting function, to the offline handle's key state, or
   // nowhere, depending on how far the start has come.
   char *text = nullptr;
   if (Vmdb_AllocGet(gServed.ctx, nullptr, kKeyCacheData, &text) != VMDB_S_OK ||
       text == nullptr) {
      free(text);
      return;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   if (!Base64_EasyDecode(text, &bytes, &length)) {
      Log("norvane-tqx: the key cache request is not Base64\n");
   } else if (gServed.offline == nullptr && gServed.awaitingKeys) {
      std::string cache((const char *)bytes, length);
      Log("norvane-tqx: key cache request of %d entries, opening the configuration\n",
          TqxVmdb_KeyCacheEntries(cache));
      // Moved to a local first: the function is expected to reach TqxVmdb_Attach, which clears
      // awaitingKeys and would otherwise destroy the function while it runs. It also makes the
      // wait good for one key cache only.
      auto take = std::move(gServed.awaitingKeys);
      // A moved-from std::function has no specified content, so it is emptied explicitly; doing so
      // before the call keeps a new wait that the function may set up.
      gServed.awaitingKeys = nullptr;
      take(cache);
      TqxVmdb_Wipe(&cache);
      explicit_bzero(bytes, length);
   } else if (gServed.offline == nullptr) {
      Log("norvane-tqx: a key cache request before the configuration is open, ignored\n");
      explicit_bzero(bytes, length);
   } else {
      std::string cache((const char *)bytes, length);
      KeyLocatorError err = KeyLocatorState_ImportCache(
         ZestroOffline_GetKeyLocatorState(gServed.offline), cache.data(), cache.size());
      Log("norvane-tqx: key cache request of %d entries: %s\n", TqxVmdb_KeyCacheEntries(cache),
          KeyLocator_Err2String(err));
      TqxVmdb_Wipe(&cache);
      explicit_bzero(bytes, length);
   }
   free(bytes);
   // The Base64 text is as secret as the bytes it encodes, so it is wiped as well, and the node is
   // unset whether or not the text could be decoded.
   explicit_bzero(text, strlen(text));
   free(text);
   Vmdb_Unset(gServed.ctx, kKeyCacheData);
}

/* The context's one callback: a watch whose client data is a function is
 * that function's, the rest is the key cache's. */
void TreeChanged(void *ctxData, void *clientData, const VmdbChange *changes)
{
   // The client data is called as code, so a watch added to this context must pass either null or
   // a VmdbCallbackFn, never a plain data pointer.
   if (clientData != nullptr) {
      reinterpret_cast<VmdbCallbackFn>(clientData)(ctxData, nullptr, changes);
   } else {
      KeyCacheWritten(ctxData, nullptr, changes);
   }
}

/* A client whose connection ended is forgotten at once: its thread and
 * descriptors go with it.  From the loop, outside the delivery. */
void ForgetClient(void *data)
{
   std::string *cnx = static_cast<std::string *>(data);
   auto it = std::find(gServed.clients.begin(), gServed.clients.end(), *cnx);
   // The client may be gone by now, through CloseClients or TqxVmdb_Shutdown, between the queuing
   // and this call. The string belongs to this function and is deleted on either way out.
   if (gServed.db != nullptr && it != gServed.clients.end()) {
      gServed.clients.erase(it);
      VmdbDbRemoveCnx(gServed.db, cnx->c_str());
      Vmdb_Unset(gServed.ctx, cnx->c_str());
      Log("norvane-tqx: tree client %s gone\n", cnx->c_str());
   }
   delete cnx;
}

// Finds the connections whose lastError became something other than "0" and queues ForgetClient
// for each, with a heap string that ForgetClient frees.
void ClientEnded(void *, void *, const VmdbChange *changes)
{
   static const char kTail[] = "lastError/";
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->path == nullptr || c->value == nullptr ||
          strcmp(c->value, "0") == 0) {
         continue;
      }
      std::string path = c->path;
      // sizeof counts the closing NUL, so the tail is 10 characters. "/db/cnx/#7/lastError/" has
      // 21 and is cut to the 11 of "/db/cnx/#7/", the form kept in clients. The length test also
      // keeps the start position of compare within the string.
      if (path.size() <= sizeof kTail - 1 ||
          path.compare(path.size() - (sizeof kTail - 1), std::string::npos, kTail) != 0) {
         continue;
      }
      path.resize(path.size() - (sizeof kTail - 1));
      Poll_CB_RTime(ForgetClient, new std::string(path), 0, false, nullptr);
   }
}

void ListenAgain(void *)
{
   // The state is back before the socket is, so a client that gets in finds "poweredOn".
   Vmdb_Set(gServed.ctx, "tqx/execState/val", "poweredOn");
   if (Listen()) {
      Log("norvane-tqx: resumed, listening on %s again\n", kVmdbSocket);
   }
}

void CloseForSuspend(void *data)
{
   /* No new client slips in between. */
   StopListening();
   CloseClients();
   // The pause travels in the data pointer as milliseconds and the timer takes microseconds: 500
   // becomes 500000. It is widened to 64 bits before the multiplication, so a long pause does not
   // overflow.
   Poll_CB_RTime(ListenAgain, nullptr, (int64_t)(intptr_t)data * 1000, false, nullptr);
}

}  // namespace

// Closes fd, and returns true only if end of file was reached. A negative fd means no key cache
// was given, which counts as whole and empty. After false the string may hold a part of the
// secret, so the caller has to wipe it then too.
bool TqxVmdb_ReadKeyCache(int fd, std::string *cache)
{
   cache->clear();
   if (fd < 0) {
      return true;
   }
   // One deadline for the whole read, not one for each chunk, so a writer that sends a few bytes
   // at a time cannot stretch it beyond 2 s.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
   bool whole = false;
   char buf[4096];
   for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
      struct pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) {
         break;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         whole = n == 0;
         break;
      }
      cache->append(buf, (size_t)n);
   }
   explicit_bzero(buf, sizeof buf);
   close(fd);
   return whole;
}

// Overwrites the bytes before clear(), which by itself only resets the length and leaves them in
// memory. explicit_bzero is used because a plain memset of a dying buffer may be optimized away.
void TqxVmdb_Wipe(std::string *secret)
{
   if (!secret->empty()) {
      explicit_bzero(&(*secret)[0], secret->size());
   }
   secret->clear();
   secret->shrink_to_fit();
}

// Reads the number after a leading "size=": "size=3" followed by other text gives 3, and "size="
// without digits gives 0. A shorter or different start gives -1.
int TqxVmdb_KeyCacheEntries(const std::string &cache)
{
   if (cache.compare(0, 5, "size=") != 0) {
      return -1;
   }
   return atoi(cache.c_str() + 5);
}

// On success the caller gets the handle, and number and message are left untouched. An empty key
// cache is passed on as null, that is, as none at all.
ZestroOffline *TqxVmdb_OpenConfig(const std::string &path, const std::string &keyCache,
                                  int *number, std::string *message, const char *password)
{
   ZestroOffline *offline = ZestroOffline_New();
   ZestroResult result;
   Zestro_InitResult(&result);
   bool ok = offline != nullptr &&
             ZestroOffline_Init(offline, OpenResult, &result, path.c_str(), true, password,
                                nullptr, keyCache.empty() ? nullptr : keyCache.c_str());
   if (ok) {
      Zestro_ClearResult(&result);
      return offline;
   }
   *number = -58;
   // The number starts as the general -58. A lock message makes it -60 wherever it stands in the
   // list, since the encryption case never replaces -60; -54 is therefore reported only if no lock
   // message came.
   for (const MsgList *m = result.msgList; m != nullptr; m = m->next) {
      std::string id = m->id != nullptr ? m->id : "";
      if (id == "msg.zestro.tqx.lock.filename") {
         *number = -60;
      } else if (id.compare(0, 24, "msg.zestro.tqx.encrypted") == 0 && *number != -60) {
         *number = -54;
      }
   }
   *message = result.errMsg != nullptr ? result.errMsg : "cannot open the configuration";
   // The failure is reported as a single line, so line breaks at the end go and those inside
   // become spaces: "a\nb\n" turns into "a b".
   while (!message->empty() && message->back() == '\n') {
      message->pop_back();
   }
   for (char &c : *message) {
      if (c == '\n') {
         c = ' ';
      }
   }
   Zestro_ClearResult(&result);
   ZestroOffline_Release(offline);
   return nullptr;
}

// Each step runs only while ret is not negative, so the first failure falls through to the one
// place that reports it.
bool TqxVmdb_Init(int duplexFd, int *number, std::string *message)
{
   gServed.ops = VmdbPollOps_CreateDefault();
   int ret = VmdbDb_Alloc(&gServed.db);
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = gServed.db;
   decl.flags[0] = VMDB_FLAG_PUB_READ;
   if (ret >= 0) {
      ret = VmdbSchema_DeclVM(&decl);
   }
   if (ret >= 0) {
      /* The VM process's own subtree that every client mounts. */
      VmdbSchemaInfo info = {};
      info.kind = VMDB_KIND_NODE;
      info.flags = VMDB_FLAG_PUB_READ;
      ret = VmdbAddSchema(gServed.db, "/vm/#/ruz/", &info);
   }
   if (ret >= 0) {
      ret = Vmdb_AllocCtxAt(gServed.db, kVmPath, &gServed.ctx);
   }
   if (ret >= 0) {
      ret = Vmdb_AttachOps(gServed.ctx, gServed.ops);
   }
   if (ret >= 0) {
      // The callback is a property of the context and is set before the watches are added; the
      // client data of each watch then tells TreeChanged where to go.
      Vmdb_SetCtxParam(gServed.ctx, VMDB_CTXPARAM_CALLBACK,
                       reinterpret_cast<void *>(TreeChanged));
      // Set before any client can connect, so no client sees the tree without a power state.
      ret = Vmdb_Set(gServed.ctx, "tqx/execState/val", "poweredOn");
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(gServed.ctx, kKeyCacheData, 0, nullptr);
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(gServed.ctx, "/db/cnx/#/lastError", 0,
                             reinterpret_cast<void *>(ClientEnded));
   }
   // Out of memory becomes -1, a code from -2 to -62 is passed on as it is, and anything else
   // becomes -46: -30 stays -30, while -70 gives -46.
   if (ret < 0) {
      *number = ret == VMDB_E_NOMEM ? -1 : ret <= -2 && ret >= -62 ? ret : -46;
      *message = std::string("Cannot make the VM's tree: ") + Vmdb_Err2String(ret);
      return false;
   }
   if (duplexFd >= 0) {
      AddClient(duplexFd, "the start descriptor");
   }
   if (!Listen()) {
      // Saved at once, because building the message can change errno, from which both the number
      // and the text are derived.
      int saved = errno;
      *number = saved == ENOMEM ? -1 : saved == EACCES || saved == EPERM ? -37 : -46;
      errno = saved;
      *message = std::string("Cannot listen on ") + kVmdbSocket + ": " + Cnx_ErrorText(errno);
      return false;
   }
   return true;
}

// The handle is stored first, so key caches written from now on go to its key state. It is only
// borrowed: TqxVmdb_Shutdown forgets the pointer without releasing it.
bool TqxVmdb_Attach(ZestroOffline *offline, int *number, std::string *message)
{
   gServed.offline = offline;
   gServed.awaitingKeys = nullptr;
   int ret = gServed.ctx != nullptr ? TqxExecState_Init(gServed.ctx, offline) : VMDB_E_FAIL;
   if (ret >= 0) {
      ret = TqxBridge_Serve(gServed.ctx, offline);
   }
   if (ret < 0) {
      *number = ret == VMDB_E_NOMEM ? -1 : ret <= -2 && ret >= -62 ? ret : -46;
      *message = std::string("Cannot serve the VM's state: ") + Vmdb_Err2String(ret);
      return false;
   }
   return true;
}

void TqxVmdb_AwaitKeys(std::function<void(const std::string &)> onKeys)
{
   // Has an effect only until TqxVmdb_Attach, which drops the function; a second call replaces the
   // first.
   gServed.awaitingKeys = std::move(onKeys);
}

// Takes over fd in every case: without a database it is closed here.
void TqxVmdb_ServeStartDescriptor(int fd)
{
   if (gServed.db == nullptr) {
      close(fd);
      return;
   }
   AddClient(fd, "the start descriptor");
}

// The first of three timed steps: the state changes now, CloseForSuspend runs 100 ms later, and
// ListenAgain follows ms after that. With ms = 500 a client can connect again after about 600 ms.
void TqxVmdb_FastSuspend(long ms)
{
   if (gServed.db == nullptr) {
      return;
   }
   Log("norvane-tqx: fast suspend for %ld ms\n", ms);
   Vmdb_Set(gServed.ctx, "tqx/execState/val", "fastSuspended");
   /* The state reaches the clients before their connections go. */
   Poll_CB_RTime(CloseForSuspend, (void *)(intptr_t)ms, 100 * 1000, false, nullptr);
}

VmdbDb *TqxVmdb_Database(void)
{
   return gServed.db;
}

void TqxVmdb_Shutdown(void)
{
   if (gServed.db == nullptr) {
      return;
   }
   // Removed before the context is freed, because ListenAgain writes through it.
   Poll_CB_RTimeRemove(ListenAgain, nullptr, false);
   gServed.awaitingKeys = nullptr;
   gServed.offline = nullptr;
   StopListening();
   // Needs both the context and the database, so the clients go first, then the context, then the
   // database it was opened on. The poll operations, which the connections and the context were
   // given, are released last.
   CloseClients();
   Vmdb_FreeCtx(gServed.ctx);
   gServed.ctx = nullptr;
   VmdbDb_Release(gServed.db);
   gServed.db = nullptr;
   if (gServed.ops != nullptr) {
      gServed.ops->Release(gServed.ops);
      gServed.ops = nullptr;
   }
}
