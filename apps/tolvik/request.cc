/*
 * The request path: the key material of an encrypted configuration, the
 * offline handle loaded from the configuration file, the online handle over
 * it, the connection, the attach to a running VM process, and the picked
 * command run through the connection.
 *
 * The password is used only to build a key ring and is forgotten (wiped)
 * once that step is over; a failure of the key-ring step is only logged and
 * the run goes on without key material.
 */
#include "tolvik/request.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "keySafe/keySafe.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "tolvik/connection.h"
#include "tolvik/operation.h"
#include "zestroCpp/ZestroBinding.h"

namespace {

/* The key ring and exported key cache built from the password. */
class KeyMaterial {
public:
   KeyMaterial() = default;
   ~KeyMaterial() { Drop(); }
   KeyMaterial(const KeyMaterial &) = delete;
   KeyMaterial &operator=(const KeyMaterial &) = delete;

   /* FALSE (after logging why) when the step was abandoned. */
   bool Build(const std::string &configPath, const char *password);
   void Drop();

   KeySafeUserRing *ring = nullptr;
   char *cache = nullptr;
   size_t cacheLength = 0;
};

#define KEYRING_STEP "EncryptionKeyCache::VerifyAndSetKeys: "

bool KeyMaterial::Build(const std::string &configPath, const char *password)
{
   KeySafeError ksError = KeySafeUserRing_Create(&ring);
   if (ksError != KEYSAFE_ERROR_SUCCESS) {
      ring = nullptr;
      Warning(KEYRING_STEP "Failed to create key ring: %s\n", KeySafe_Err2String(ksError));
      return false;
   }
   KeyLocatorState *state = nullptr;
   if (!KeyLocatorState_Create(nullptr, nullptr, &state)) {
      Warning(KEYRING_STEP "Failed to alloc key locator state.\n");
      Drop();
      return false;
   }
   KeyLocatorState_EnableCache(state);

   char *cipher = nullptr;
   KeyLocatorError klError = KeyLocator_ExtractCipherFromConfigFile(configPath.c_str(), &cipher);
   bool ok = klError == KEYLOCATOR_ERROR_SUCCESS;
   if (!ok) {
      Warning(KEYRING_STEP "Failed to get cipher name: %s\n", KeyLocator_Err2String(klError));
   } else if ((ksError = KeySafeUserRing_AddPassphrase(ring, password, cipher, state)) !=
              KEYSAFE_ERROR_SUCCESS) {
      Warning(KEYRING_STEP "Failed to add passphrase to key ring: %s\n",
              KeySafe_Err2String(ksError));
      ok = false;
   } else if ((klError = KeyLocatorState_ExportCache(state, &cache, &cacheLength)) !=
              KEYLOCATOR_ERROR_SUCCESS) {
      Warning(KEYRING_STEP "failed to export key cache: %s\n", KeyLocator_Err2String(klError));
      cache = nullptr;
      ok = false;
   }
   KeyLocatorState_Destroy(state);
   free(cipher);
   if (!ok) {
      Drop();
   }
   return ok;
}

void KeyMaterial::Drop()
{
   KeySafeUserRing_Destroy(ring);
   ring = nullptr;
   if (cache != nullptr) {
      explicit_bzero(cache, cacheLength);
      free(cache);
      cache = nullptr;
   }
   cacheLength = 0;
}

#undef KEYRING_STEP

/* Leaves the VM process as it found it: a connection this command made is
 * closed, and its end (reported on the poll loop) is waited for, briefly,
 * however the command ends. */
class DetachOnExit {
public:
   explicit DetachOnExit(ZestroOnline *online) : online_(online) {}
   /* A VM that went away by itself (stop, suspend) leaves the handle's
    * last step queued on the poll loop; it runs here rather than being
    * dropped with the loop, which would lose it and the handle it holds. */
   ~DetachOnExit()
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (Attached() && std::chrono::steady_clock::now() < deadline) {
         if (ZestroOnline_IsConnected(online_)) {
            ZestroOnline_Disconnect(online_);
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
   }
   DetachOnExit(const DetachOnExit &) = delete;
   DetachOnExit &operator=(const DetachOnExit &) = delete;

private:
   bool Attached() const
   {
      int32_t state = ZestroOnline_GetConnectionState(online_);
      return state == ZESTRO_ONLINE_STATE_ONLINE || state == ZESTRO_ONLINE_STATE_DISCONNECTING ||
             ZestroOnline_IsConnected(online_);
   }

   ZestroOnline *online_;
};

} // namespace

void RunVMCommand(CommandParser &parser)
{
   const std::string &path = parser.ConfigPath();
   /* A change made offline holds the file lock from the load to the
    * write-back, so parallel setters serialise instead of losing updates.
    * A running VM owns the file: the command goes online, without it. */
   bool alive = ZestroCpp::IsTqxAlive(path);
   const Argument *command = parser.PickedCommand();
   bool lockFile = !alive && command != nullptr && !command->query;
   ZestroCpp::OfflineHolder offline;
   {
      KeyMaterial keys;
      if (parser.Password() != nullptr && !keys.Build(path, parser.Password())) {
         Warning("%s: wasn't able to setup the password keyring. Will try connecting "
                 "unencrypted.\n",
                 parser.ProgramName().c_str());
      }
      parser.ForgetPassword();

      std::shared_ptr<NRVManage::Op> init = NRVManage::NewOp();
      ZestroCpp::Init(offline, init, path, lockFile, false, nullptr, keys.ring, keys.cache);
      ZestroCpp::WaitForOp(init);
   }

   ZestroCpp::OnlineHolder online =
      ZestroCpp::HoldOnline(ZestroOnlineNewWithTransport(nullptr, offline.get(), 0));
   offline.reset();

   NRVManage::Cnx cnx(online, parser.PickedHandler(), parser.PickedCommand());
   DetachOnExit detach(online.get());
   if (alive) {
      std::shared_ptr<NRVManage::Op> attach = cnx.MakeOp();
      cnx.ConnectOnlineLocal(attach);
      ZestroCpp::WaitForOp(attach);
   }
   cnx.RunPickedCommand();
}
