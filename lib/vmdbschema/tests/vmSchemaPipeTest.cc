/*
 * The VM tree between databases over a pipe: a client's database mounts a
 * VM element of the owner's and writes what the flags let a peer write;
 * what the owner keeps local never enters the pipe, and a secret a peer
 * writes reaches the owner and goes no further.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "vmdb/vmdb.h"
#include "vmdbcnx/tests/cnxTestUtil.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

using cnxtest::Get;
using cnxtest::HasValue;

struct Db {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   char cnx[VMDB_PATH_SIZE] = "";

   ~Db()
   {
      if (cnx[0] != '\0') {
         VmdbDbRemoveCnx(db, cnx);
      }
      Vmdb_FreeCtx(ctx);
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
   }
   bool Has(const std::string &path) { return Vmdb_Exists(ctx, path.c_str()) == 0; }
};

void Open(Db &d)
{
   ASSERT_EQ(VmdbDb_Alloc(&d.db), 0);
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = d.db;
   decl.flags[0] = 1;
   ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
   ASSERT_EQ(Vmdb_AllocCtx(d.db, &d.ctx), 0);
}

class VmSchemaPipeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Open(owner_);
      Open(client_);
      Open(third_);
      ASSERT_EQ(Vmdb_Set(owner_.ctx, "/vm/#x/cfgPath", "/vms/x/x.tqx"), 0);
      ASSERT_EQ(Vmdb_Set(owner_.ctx, "/vm/#x/keyLocatorCache", "klc-secret-text"), 0);
      ASSERT_EQ(Vmdb_Set(owner_.ctx, "/vm/#x/status", "busy"), 0);
      Join(client_, ownerCnx_[0], true);
      Join(third_, ownerCnx_[1], false);
   }
   void TearDown() override
   {
      for (char *cnx : ownerCnx_) {
         if (cnx[0] != '\0') {
            VmdbDbRemoveCnx(owner_.db, cnx);
         }
      }
      relay_.reset();
   }

   /* Connects c to the owner (through the recording relay when asked) and
    * mounts the owner's "/vm/#x/" at the same place. */
   void Join(Db &c, char *ownerCnx, bool relayed)
   {
      int s1[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s1), 0);
      int clientFd = s1[1];
      if (relayed) {
         int s2[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s2), 0);
         relay_ = std::make_unique<cnxtest::Relay>(s1[1], s2[0]);
         clientFd = s2[1];
      }
      VmdbPipe *ownerEnd = VmdbPipeStreams_Create(s1[0], 0);
      VmdbPipe *clientEnd = VmdbPipeStreams_Create(clientFd, 0);
      ASSERT_NE(ownerEnd, nullptr);
      ASSERT_NE(clientEnd, nullptr);
      ASSERT_EQ(Vmdb_AddConnection_Secure(owner_.db, ownerEnd, nullptr, nullptr, nullptr,
                                          nullptr, ownerCnx),
                0);
      ASSERT_EQ(Vmdb_AddConnection_Secure(c.db, clientEnd, nullptr, nullptr, nullptr, nullptr,
                                          c.cnx),
                0);
      VmdbPipe_Release(ownerEnd);
      VmdbPipe_Release(clientEnd);
      std::string req;
      ASSERT_EQ(cnxtest::Request(c.ctx, c.cnx, "/vm/#x/", "/vm/#x/", true, true, &req), 0);
      ASSERT_TRUE(HasValue(c.ctx, req + "status", "done")) << Get(c.ctx, req + "status");
      ASSERT_TRUE(HasValue(c.ctx, "/vm/#x/cfgPath", "/vms/x/x.tqx"));
   }

   Db owner_;
   Db client_;
   Db third_;
   char ownerCnx_[2][VMDB_PATH_SIZE] = {"", ""};
   std::unique_ptr<cnxtest::Relay> relay_;
};

TEST_F(VmSchemaPipeTest, PeersWriteWhatTheFlagsAllow)
{
   VmdbCtx *c = client_.ctx;
   // A command with its inputs, and the cancel of a busy VM.
   ASSERT_EQ(Vmdb_Set(c, "/vm/#x/cmd/##1/op", "powerOn"), 0);
   ASSERT_EQ(Vmdb_Set(c, "/vm/#x/cmd/##1/op/powerOn/in/startPaused", "1"), 0);
   ASSERT_EQ(Vmdb_Set(c, "/vm/#x/status/busy/cancel", "1"), 0);
   EXPECT_TRUE(HasValue(owner_.ctx, "/vm/#x/status/busy/cancel", "1"));
   EXPECT_EQ(Get(owner_.ctx, "/vm/#x/cmd/##1/op"), "powerOn");
   EXPECT_EQ(Get(owner_.ctx, "/vm/#x/cmd/##1/op/powerOn/in/startPaused"), "1");
   // What the owner reports is not the peer's to change.
   EXPECT_EQ(Vmdb_Set(c, "/vm/#x/cfgPath", "/elsewhere.tqx"), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_Set(c, "/vm/#x/vmstate", "online"), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_Set(c, "/vm/#x/status", "stopped"), VMDB_E_ACCESS);
   EXPECT_EQ(Get(c, "/vm/#x/cfgPath"), "/vms/x/x.tqx");
   EXPECT_EQ(Get(c, "/vm/#x/status"), "busy");
   EXPECT_EQ(Get(owner_.ctx, "/vm/#x/status"), "busy");
}

TEST_F(VmSchemaPipeTest, LocalValuesAndSecretsGoNoFurther)
{
   // The key-locator cache stays with its owner, also through later commits.
   ASSERT_EQ(Vmdb_Set(owner_.ctx, "/vm/#x/keyLocatorCache", "klc-secret-again"), 0);
   ASSERT_EQ(Vmdb_Set(owner_.ctx, "/vm/#x/cfgPath", "/vms/x/moved.tqx"), 0);
   ASSERT_TRUE(HasValue(client_.ctx, "/vm/#x/cfgPath", "/vms/x/moved.tqx"));
   EXPECT_FALSE(client_.Has("/vm/#x/keyLocatorCache"));
   EXPECT_EQ(relay_->Bytes().find("klc-secret"), std::string::npos);

   // A password one peer writes reaches the owner and not the other peer.
   VmdbCtx *c = client_.ctx;
   ASSERT_EQ(Vmdb_Set(c, "/vm/#x/cmd/##2/op", "encryptVM"), 0);
   ASSERT_EQ(Vmdb_Set(c, "/vm/#x/cmd/##2/op/encryptVM/in/password", "pw-secret"), 0);
   ASSERT_EQ(Vmdb_Set(c, "/vm/#x/cmd/##2/op/encryptVM/in/plainCfg", "1"), 0);
   EXPECT_TRUE(HasValue(owner_.ctx, "/vm/#x/cmd/##2/op/encryptVM/in/password", "pw-secret"));
   // A later commit reaching the third database shows the earlier one passed it by.
   ASSERT_TRUE(HasValue(third_.ctx, "/vm/#x/cmd/##2/op/encryptVM/in/plainCfg", "1"));
   EXPECT_EQ(Get(third_.ctx, "/vm/#x/cmd/##2/op"), "encryptVM");
   EXPECT_FALSE(third_.Has("/vm/#x/cmd/##2/op/encryptVM/in/password"));
   EXPECT_FALSE(third_.Has("/vm/#x/keyLocatorCache"));
}

}  // namespace
