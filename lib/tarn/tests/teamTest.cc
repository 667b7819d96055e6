// VM teams through the API: a team file of three fixture VMs in start
// groups opens with its members and LAN segments as handles; a working copy
// adds members, sets their order and a LAN segment and is saved and
// reloaded; power on goes up the start groups and power off down them (the
// host services launch the stand-in VM process for each member), each member
// gets the team's LAN settings, and a member that fails leaves the others'
// results standing.  Bad paths and files fail and leave every file as it was.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "tarnMsg/tarnTables.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "tarnHostSetup.h"

namespace {

using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;

// A small VM configuration that SetUp writes for a, b and c. The bad-path test also writes it
// under the team directory, where it must be refused as the wrong file type.
const char kConfig[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                       "virtualHW.version = \"19\"\nmemsize = \"256\"\n";
// Segment ids in the text form that the team file keeps in PVN. B holds hex letters in lower case,
// which the lookup test needs: upper-casing it must give a different string.
const char kSegmentA[] = "52 0c 58 b6 4b 77 4b b0-9c 53 2b 1e e0 6e 5a 11";
const char kSegmentB[] = "52 a1 d0 b2 9f 51 45 c8-8d 6e 0c 5a 6f 3b 2c 42";

// Shared ground for the team tests. SetUp prepares three closed VMs and a connected host but no
// team file, so each test first calls WriteFixture or creates a team itself. Handles put in
// handles_ are released in TearDown, which googletest runs even after a failed ASSERT has ended
// the test early. A handle that the test releases itself must stay out of that list, or it would
// be released twice.
class TarnTeam : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      // The host root is moved into the test's own directory and the configurations are written
      // before the host is connected, so the connection starts out with the three VMs in place.
      tarntest::UseHostRoot(dir_, {"a", "b", "c", "team"});
      for (const char *vm : {"a", "b", "c"}) {
         testsupport::WriteAll(Config(vm), kConfig);
      }
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
   }

   void TearDown() override
   {
      // Handles go first, while the host they came from is still connected. The list can hold the
      // same number more than once: two opens of one file give one handle, and each open is
      // matched by its own release here.
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      // Releasing a handle can leave its last step pending; it is run here, before the disconnect
      // and before the directory is given up.
      CastwellRunPendingFinalReleases();
      for (const char *vm : {"a", "b", "c"}) {
         automationtest::StopRecordedProcess(Path(std::string(vm) + "/norvane-tqx.record"));
      }
      TarnHost_Disconnect(host_);
      HostPath_SetRoot(nullptr);
      unsetenv(HOSTPATH_ENV);
      TempDirTest::TearDown();
      home_.Restore();
   }

   std::string Config(const std::string &vm) const { return Path(vm + "/" + vm + ".tqx"); }
   // The back link sits beside the configuration under the same name with an f added: a/a.tqx has
   // a/a.tqxf. The team file's URL entries name this file, not the configuration.
   std::string BackLink(const std::string &vm) const { return Path(vm + "/" + vm + ".tqxf"); }
   std::string TeamFile() const { return Path("team/team.tqtm"); }

   /* The fixture: members a (group 2), b (group 0) and c (group 1) with
    * their start delays 0, and two LAN segments. */
   void WriteFixture(const std::string &bMember = "")
   {
      // Builds one VMList entry. The list order a, b, c gives the member indexes 0, 1, 2, while
      // the groups 2, 0, 1 give the start order b, c, a. Because the two differ, a test can tell
      // whether the groups or the list decided the order.
      auto member = [&](const std::string &vm, int group) {
         return "<VM>\n<VMId type=\"string\">id-" + vm + "</VMId>\n<URL type=\"string\">" +
                BackLink(vm) + "</URL>\n<StartGroup type=\"integer\">" +
                std::to_string(group) +
                "</StartGroup>\n<StartCompletion type=\"integer\">1</StartCompletion>\n"
                "<StartDelay type=\"integer\">0</StartDelay>\n</VM>\n";
      };
      // The second segment leaves out bandwidth and packet loss on purpose: the power test expects
      // both to reach the members as 0. A bMember text replaces the whole entry of b and keeps its
      // place at index 1.
      std::string text =
         "<?xml version=\"1.0\"?>\n<Castwell>\n<VMTeam>\n"
         "<VMTeamId type=\"string\">team-id-1</VMTeamId>\n<name type=\"string\">Lab</name>\n"
         "<ClientMetaData>\n</ClientMetaData>\n<NetworkList>\n"
         "<Network>\n<PVN type=\"string\">" + std::string(kSegmentA) +
         "</PVN>\n<name type=\"string\">front</name>\n<Bandwidth type=\"integer\">1000</Bandwidth>\n"
         "<PercentPacketLossSimulated type=\"integer\">2</PercentPacketLossSimulated>\n"
         "</Network>\n<Network>\n<PVN type=\"string\">" + std::string(kSegmentB) +
         "</PVN>\n<name type=\"string\">back</name>\n</Network>\n</NetworkList>\n<VMList>\n" +
         member("a", 2) + (bMember.empty() ? member("b", 0) : bMember) + member("c", 1) +
         "</VMList>\n</VMTeam>\n</Castwell>\n";
      testsupport::WriteAll(TeamFile(), text);
   }

   // Opens a team that is expected to open: a failure is already recorded in here, so tests of bad
   // files call TarnTeam_Open directly. The handle is kept for TearDown and the caller must not
   // release it. On failure the result is 0, and callers check for that before going on.
   TarnHandle OpenTeam(const std::string &path, TarnError *err = nullptr, uint32_t options = 9)
   {
      TarnHandle job = TarnTeam_Open(host_, path.c_str(), options, nullptr, nullptr);
      TarnHandle team = 0;
      // The wait takes pairs of a property id and a place for its value, ended by 0. The team
      // handle is fetched here because the job is released on the next line.
      TarnError e = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &team, 0);
      Tarn_ReleaseHandle(job);
      if (err != nullptr) {
         *err = e;
      }
      EXPECT_EQ(e, TARN_OK) << Tarn_GetErrorText(e);
      if (team != 0) {
         handles_.push_back(team);
      }
      return team;
   }

   // Hands a handle over to TearDown and gives it back, so that it can wrap the call that made it.
   // 0 is passed through without being listed.
   TarnHandle Keep(TarnHandle h)
   {
      if (h != 0) {
         handles_.push_back(h);
      }
      return h;
   }

   std::string StringOf(TarnHandle h, int32_t id)
   {
      char *text = nullptr;
      EXPECT_EQ(Tarn_GetProperties(h, id, &text, 0), TARN_OK) << id;
      // The text is allocated for the caller, so it is copied before it is freed. A property
      // without text gives an empty string instead of a null pointer.
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }

   int32_t IntOf(TarnHandle h, int32_t id)
   {
      // Starts at -1 so that a failed read does not look like a real 0, such as a zero bandwidth.
      int32_t v = -1;
      EXPECT_EQ(Tarn_GetProperties(h, id, &v, 0), TARN_OK) << id;
      return v;
   }

   /* The member VMs of the job's results, in result order, with errors. */
   std::vector<std::pair<std::string, TarnError>> Results(TarnHandle job)
   {
      std::vector<std::pair<std::string, TarnError>> out;
      int32_t n = 0;
      EXPECT_EQ(TarnJob_GetNumResults(job, &n), TARN_OK);
      for (int32_t i = 0; i < n; i++) {
         TarnHandle vm = 0;
         // A job holds several results, and the reads below go to the selected one. Selecting must
         // therefore come before reading the error and the VM of each index.
         EXPECT_EQ(TarnJob_SelectResult(job, i), TARN_OK);
         TarnError err = TarnJob_GetError(job);
         EXPECT_EQ(Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_VM_IN_GROUP, &vm, 0), TARN_OK);
         // A result that carries no VM keeps this name. It is how a job that had no member to work
         // on shows up, for example a power on of a team that already runs.
         std::string name = "none";
         if (vm != 0) {
            std::string path = StringOf(vm, TARN_PROPERTY_VM_TQX_PATHNAME);
            // Takes the first letter of the file name: a path ending in /b/b.tqx gives "b", and so
            // does moved/b.tqx. This works because the fixture's VMs have names of one letter.
            name = path.substr(path.rfind('/') + 1, 1);
            Tarn_ReleaseHandle(vm);
         }
         out.emplace_back(name, err);
      }
      return out;
   }

   // Joins the names so that one comparison checks both the order and the number of results: b, c,
   // a becomes "bca", and a missing or doubled member changes the string.
   std::string Order(const std::vector<std::pair<std::string, TarnError>> &results)
   {
      std::string s;
      for (const auto &r : results) {
         s += r.first;
      }
      return s;
   }

   /* The stand-in's log lines of one member holding text. */
   std::vector<std::string> StandIn(const std::string &vm, const std::string &text)
   {
      std::vector<std::string> out;
      for (const std::string &l : Lines(ReadFile(Path(vm + "/norvane-tqx.log")))) {
         size_t at = l.find(text);
         if (at != std::string::npos) {
            // Cuts off whatever precedes the text in the log line, so tests can compare the rest
            // of the line exactly without knowing its prefix.
            out.push_back(l.substr(at));
         }
      }
      return out;
   }

   TarnHandle host_ = 0;
   std::vector<TarnHandle> handles_;
   tarntest::SavedHome home_;
};

// Reads the fixture through every route the API offers, by index, by path and by id, and checks
// that the routes agree. The file's text is kept from before the open, to show at the end that
// neither the opens nor a refused edit wrote to it.
TEST_F(TarnTeam, OpensWithItsMembersAndLanSegments)
{
   WriteFixture();
   std::string before = ReadFile(TeamFile());
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   EXPECT_EQ(Tarn_GetHandleType(team), (uint32_t)TARN_HANDLETYPE_VMTEAM);
   EXPECT_EQ(StringOf(team, TARN_PROPERTY_TEAM_NAME), "Lab");
   EXPECT_EQ(StringOf(team, TARN_PROPERTY_TEAM_ID), "team-id-1");
   EXPECT_EQ(StringOf(team, TARN_PROPERTY_TEAM_URL), TeamFile());
   EXPECT_EQ(IntOf(team, TARN_PROPERTY_TEAM_POWER_STATE), TARN_POWERSTATE_POWERED_OFF);

   int32_t count = 0;
   ASSERT_EQ(TarnTeam_GetNumVMs(team, &count), TARN_OK);
   ASSERT_EQ(count, 3);
   // Expected members in list order, so the loop index serves for both this table and the team.
   const struct {
      const char *vm;
      int32_t group;
   } kMembers[] = {{"a", 2}, {"b", 0}, {"c", 1}};
   for (int32_t i = 0; i < count; i++) {
      TarnHandle vm = 0;
      ASSERT_EQ(TarnTeam_GetVM(team, i, &vm), TARN_OK);
      ASSERT_NE(vm, 0u);
      Keep(vm);
      EXPECT_EQ(Tarn_GetHandleType(vm), (uint32_t)TARN_HANDLETYPE_VM);
      EXPECT_EQ(StringOf(vm, TARN_PROPERTY_VM_TQX_PATHNAME), Config(kMembers[i].vm));
      int32_t group = -1, completion = -1, delay = -1;
      ASSERT_EQ(TarnTeam_GetVMStartupOrder(team, vm, &group, &completion, &delay), TARN_OK);
      EXPECT_EQ(group, kMembers[i].group);
      EXPECT_EQ(completion, 1);
      EXPECT_EQ(delay, 0);
      char *path = nullptr;
      ASSERT_EQ(TarnTeam_GetTQXPathname(team, i, &path), TARN_OK);
      EXPECT_EQ(std::string(path), Config(kMembers[i].vm));
      free(path);
      TarnHandle found = 0;
      // The same path with a doubled slash, such as a//a.tqx, must find the same member, so the
      // lookup cannot be a plain comparison of strings. It hands out a reference of its own, which
      // is released below.
      std::string doubled = Path(std::string(kMembers[i].vm) + "//" + kMembers[i].vm + ".tqx");
      ASSERT_EQ(TarnTeam_GetVMForTQXPathname(team, doubled.c_str(), &found), TARN_OK);
      EXPECT_EQ(found, vm);
      Tarn_ReleaseHandle(found);
   }
   TarnHandle none = 1;
   // The valid indexes are 0 to 2. Past the end a member lookup gives NOT_FOUND, while a segment
   // lookup further down gives INVALID_ARG; callers cannot test for one common error.
   EXPECT_EQ(TarnTeam_GetVM(team, 3, &none), TARN_E_NOT_FOUND);

   ASSERT_EQ(TarnTeam_GetNumNetworks(team, &count), TARN_OK);
   ASSERT_EQ(count, 2);
   // The lambda lets the call, its check and Keep share one expression. It uses EXPECT because
   // ASSERT returns without a value and would not compile in a function that returns a handle.
   TarnHandle front = Keep([&] {
      TarnHandle h = 0;
      EXPECT_EQ(TarnTeam_GetNetwork(team, 0, &h), TARN_OK);
      return h;
   }());
   EXPECT_EQ(Tarn_GetHandleType(front), (uint32_t)TARN_HANDLETYPE_LAN_SEGMENT);
   EXPECT_EQ(StringOf(front, TARN_PROPERTY_NETWORK_ID), kSegmentA);
   EXPECT_EQ(StringOf(front, TARN_PROPERTY_NETWORK_NAME), "front");
   EXPECT_EQ(IntOf(front, TARN_PROPERTY_NETWORK_BANDWIDTH), 1000);
   TarnHandle back = 0;
   ASSERT_EQ(TarnTeam_GetNetworkForID(team, kSegmentB, &back), TARN_OK);
   Keep(back);
   EXPECT_EQ(StringOf(back, TARN_PROPERTY_NETWORK_NAME), "back");
   // Ids are compared exactly.
   std::string upper = kSegmentB;
   for (char &ch : upper) {
      // The cast matters because toupper is undefined for negative values other than EOF, which a
      // plain char can hold.
      ch = (char)toupper((unsigned char)ch);
   }
   // Starts as 1 so that the 0 checked below must have been written by the call. An unknown id is
   // no error: the call returns OK with handle 0, unlike an index out of range.
   TarnHandle other = 1;
   ASSERT_EQ(TarnTeam_GetNetworkForID(team, upper.c_str(), &other), TARN_OK);
   EXPECT_EQ(other, 0u);
   EXPECT_EQ(TarnTeam_GetNetwork(team, 2, &other), TARN_E_INVALID_ARG);

   // A second open of the same file gives the same handle; the original is
   // no working copy.
   TarnHandle again = OpenTeam(TeamFile());
   EXPECT_EQ(again, team);
   EXPECT_EQ(TarnTeam_AddNetwork(team, &other), TARN_E_NOT_A_WORKING_COPY);
   EXPECT_EQ(ReadFile(TeamFile()), before);
}

// Both jobs are started before either is waited for, so the second open may meet the first one
// still under way. It must join that team instead of building a second one.
TEST_F(TarnTeam, TwoOpensAtOnceGiveOneHandle)
{
   WriteFixture();
   TarnHandle first = TarnTeam_Open(host_, TeamFile().c_str(), 9, nullptr, nullptr);
   TarnHandle second = TarnTeam_Open(host_, TeamFile().c_str(), 9, nullptr, nullptr);
   TarnHandle a = 0, b = 0;
   // The second job is waited for first, so its completion does not depend on the test having
   // collected the first one.
   ASSERT_EQ(TarnJob_Wait(second, TARN_PROPERTY_JOB_RESULT_HANDLE, &b, 0), TARN_OK);
   ASSERT_EQ(TarnJob_Wait(first, TARN_PROPERTY_JOB_RESULT_HANDLE, &a, 0), TARN_OK);
   Tarn_ReleaseHandle(first);
   Tarn_ReleaseHandle(second);
   // Both are kept although they are the same number, since each open gave a reference that has to
   // be released.
   Keep(a);
   Keep(b);
   EXPECT_NE(a, 0u);
   EXPECT_EQ(a, b);
   int32_t count = 0;
   ASSERT_EQ(TarnTeam_GetNumVMs(b, &count), TARN_OK);
   EXPECT_EQ(count, 3);
}

// Deleting removes the team file and its directory but not the VMs. The fixture wrote no back
// links, so those read below come from the library, and each must carry NONE as its team id.
TEST_F(TarnTeam, DeletingLeavesTheMembersOnDiskOutOfTheTeam)
{
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle job = TarnTeam_Delete(team, 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_FALSE(testsupport::Exists(TeamFile()));
   EXPECT_FALSE(testsupport::Exists(Path("team")));
   for (const char *vm : {"a", "b", "c"}) {
      EXPECT_TRUE(testsupport::Exists(Config(vm))) << vm;
      std::string link = ReadFile(BackLink(vm));
      EXPECT_NE(link.find("<VMTeamId type=\"string\">NONE</VMTeamId>"), std::string::npos)
         << vm << ": " << link;
   }
   // The test still holds its reference, so the number can be asked about after the delete. The
   // handle is marked as deleted and is released as usual in TearDown.
   EXPECT_TRUE(CastwellIsHandleDeleted(team));
}

TEST_F(TarnTeam, ASnapshotIsTakenOfEveryMemberWhoseVMIsOpen)
{
   // Removed before the open, so member b stays in the team without a VM. The snapshot then has
   // two members to work on and must succeed without an error for b.
   unlink(Config("b").c_str());
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle job = TarnTeam_CreateSnapshot(team, "before", "all of them", 0, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Keep(job);
   auto results = Results(job);
   std::string members = Order(results);
   std::sort(members.begin(), members.end());   // the members' results come as they finish
   EXPECT_EQ(members, "ac");
   for (const auto &r : results) {
      EXPECT_EQ(r.second, TARN_OK) << r.first;
   }
   int32_t roots = 0;
   ASSERT_EQ(TarnTeam_GetNumRootSnapshots(team, &roots), TARN_OK);
   // The members' snapshots appear as a single root of the team, under the name given to the call.
   EXPECT_EQ(roots, 1);
   TarnHandle root = 0;
   ASSERT_EQ(TarnTeam_GetRootSnapshot(team, 0, &root), TARN_OK);
   Keep(root);
   EXPECT_EQ(StringOf(root, TARN_PROPERTY_SNAPSHOT_DISPLAYNAME), "before");
}

// Walks through two kinds of damage in list order: b's files are elsewhere, and c's back link
// names a different team. Each search stops at one member, and the repair that follows gets no
// index, so it acts where the last search stopped. A repair therefore needs its own search before
// it.
TEST_F(TarnTeam, TheRepairFindsMovedAndForeignMembersAndMendsThem)
{
   // Writes a back link with the given ids. A member counts as the team's own when its VMTeamId
   // matches the team file's team-id-1; c gets another id here and is found as foreign.
   auto link = [&](const std::string &file, const std::string &vmId, const std::string &teamId) {
      testsupport::WriteAll(file, "<?xml version=\"1.0\"?>\n<Castwell>\n<VM>\n"
                                  "<VMId type=\"string\">" + vmId + "</VMId>\n"
                                  "<VMTeamId type=\"string\">" + teamId + "</VMTeamId>\n"
                                  "<ParentVMTeamPathName type=\"string\">" + TeamFile() +
                                     "</ParentVMTeamPathName>\n</VM>\n</Castwell>\n");
   };
   link(BackLink("a"), "id-a", "team-id-1");
   link(BackLink("c"), "id-c", "another-team");
   // b moved away.
   mkdir(Path("moved").c_str(), 0700);
   ASSERT_EQ(rename(Config("b").c_str(), Path("moved/b.tqx").c_str()), 0);
   link(Path("moved/b.tqxf"), "id-b", "team-id-1");
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);

   char *path = nullptr;
   int32_t index = -1;
   // The return value is the kind of issue, and the index says which member has it: kind 3 at
   // index 1 is b. The number passed to the repair below is a separate one, so 3 is found and 1 is
   // asked for.
   ASSERT_EQ(TarnTeam_FindNextRepairIssue(team, nullptr, &path, &index), 3);
   EXPECT_EQ(index, 1);
   EXPECT_EQ(std::string(path != nullptr ? path : ""), BackLink("b"));
   free(path);
   TarnHandle job = 0;
   // This inner call works on a job supplied by the caller and completes it. The caller still owns
   // the job and releases it after the wait.
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   TarnTeam_RepairHandleState(team, 1, 9, Path("moved/b.tqx").c_str(), job);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   // The repair was given the path of the configuration, moved/b.tqx, yet the team file must name
   // the back link beside it, moved/b.tqxf.
   EXPECT_NE(ReadFile(TeamFile()).find("<URL type=\"string\">" + Path("moved/b.tqxf") + "</URL>"),
             std::string::npos);
   char *moved = nullptr;
   ASSERT_EQ(TarnTeam_GetTQXPathname(team, 1, &moved), TARN_OK);
   EXPECT_EQ(std::string(moved), Path("moved/b.tqx"));
   free(moved);

   // c names another team: it loses its VM, and the member is dropped.
   path = nullptr;
   // With b mended, a new search goes past it and stops at the next member with an issue, c at
   // index 2.
   ASSERT_EQ(TarnTeam_FindNextRepairIssue(team, nullptr, &path, &index), 4);
   EXPECT_EQ(index, 2);
   free(path);
   TarnHandle vm = 1;
   ASSERT_EQ(TarnTeam_GetVM(team, 2, &vm), TARN_OK);
   EXPECT_EQ(vm, 0u);
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   TarnTeam_RepairHandleState(team, 4, 0, nullptr, job);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(ReadFile(TeamFile()).find(BackLink("c")), std::string::npos);
   int32_t count = 0;
   ASSERT_EQ(TarnTeam_GetNumVMs(team, &count), TARN_OK);
   // Dropping a member shortens the list, whereas a member whose VM is merely missing keeps its
   // place.
   EXPECT_EQ(count, 2);
   EXPECT_EQ(TarnTeam_FindNextRepairIssue(team, nullptr, &path, &index), 0);
   // Outside the members: no repair.
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   TarnTeam_RepairHandleState(team, 4, 0, nullptr, job);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(job);
}

// The public calls keep the outcome of a search with the handle. A repair uses it up once it
// succeeds, and a search that is not told to continue begins again at the first member.
TEST_F(TarnTeam, TheRepairDialogueSearchesThenRepairsOnceAndRestartsWithoutContinue)
{
   auto link = [&](const std::string &file, const std::string &vmId) {
      testsupport::WriteAll(file, "<?xml version=\"1.0\"?>\n<Castwell>\n<VM>\n"
                                  "<VMId type=\"string\">" + vmId + "</VMId>\n"
                                  "<VMTeamId type=\"string\">team-id-1</VMTeamId>\n"
                                  "<ParentVMTeamPathName type=\"string\">" + TeamFile() +
                                     "</ParentVMTeamPathName>\n</VM>\n</Castwell>\n");
   };
   // a and c get proper back links, so b is the one issue and a search after its repair must find
   // nothing.
   link(BackLink("a"), "id-a");
   link(BackLink("c"), "id-c");
   mkdir(Path("moved").c_str(), 0700);
   ASSERT_EQ(rename(Config("b").c_str(), Path("moved/b.tqx").c_str()), 0);
   link(Path("moved/b.tqxf"), "id-b");
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   auto repair = [](TarnHandle h, int32_t issue, uint32_t flags, const char *text) {
      TarnHandle job = Tarn_RepairHandleState(h, issue, flags, text, nullptr, nullptr);
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   };
   // Nothing searched yet, and a handle that is neither VM nor team.
   EXPECT_EQ(repair(team, 1, 9, Path("moved/b.tqx").c_str()), TARN_E_NOTHING_TO_REPAIR);
   TarnHandle other = 0;
   ASSERT_EQ(TarnJob_Create(&other), TARN_OK);
   char *text = nullptr;
   int32_t code = 0;
   EXPECT_EQ(Tarn_FindNextRepairIssue(other, false, 0, &text, &code), 0);
   // For a handle that is neither a VM nor a team the search returns 0 and sets the code to -1, so
   // -1 here was written by the call; the variable began as 0.
   EXPECT_EQ(code, -1);
   EXPECT_EQ(repair(other, 1, 0, nullptr), TARN_E_NOTHING_TO_REPAIR);
   Tarn_ReleaseHandle(other);
   // A number that belongs to no handle gives INVALID_ARG, which sets it apart from a real handle
   // with nothing to repair.
   EXPECT_EQ(repair(0x7fff, 1, 0, nullptr), TARN_E_INVALID_ARG);

   // Two fresh searches give the same first issue.
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(Tarn_FindNextRepairIssue(team, false, 0, &text, &code), 3);
      EXPECT_EQ(code, 1);
      EXPECT_EQ(std::string(text != nullptr ? text : ""), BackLink("b"));
      free(text);
      text = nullptr;
   }
   // The byte 0xff cannot occur in UTF-8. This refusal must leave the search in force, because the
   // next line repairs successfully without searching again.
   EXPECT_EQ(repair(team, 1, 9, "bad \xff text"), TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(repair(team, 1, 9, Path("moved/b.tqx").c_str()), TARN_OK);
   EXPECT_NE(ReadFile(TeamFile()).find(Path("moved/b.tqxf")), std::string::npos);
   // Ended: the same repair again needs a new search first.
   EXPECT_EQ(repair(team, 1, 9, Path("moved/b.tqx").c_str()), TARN_E_NOTHING_TO_REPAIR);
   EXPECT_EQ(Tarn_FindNextRepairIssue(team, false, 0, &text, &code), 0);
   // The pointer was cleared after the last free, so null here shows that a search without an
   // issue hands out no text.
   EXPECT_EQ(text, nullptr);
}

// Each row spoils one thing and expects its own error, after which the file must read as it was
// written. In the last row the VMList is present, so the open gets past the error of the row
// before and fails on the PVN.
TEST_F(TarnTeam, BadPathsAndFilesFailAndChangeNothing)
{
   const struct {
      const char *name;
      const char *text;       /* nullptr: no file */
      TarnError expected;
   } kCases[] = {
      {"team/vm.tqx", kConfig, TARN_E_INCORRECT_FILE_TYPE},
      {"team/TEAM.TQTM", "", TARN_E_INCORRECT_FILE_TYPE},
      {"team/missing.tqtm", nullptr, TARN_E_FILE_NOT_FOUND},
      {"team/broken.tqtm", "<?xml version=\"1.0\"?>\n<Castwell>\n<VMTeam>\n", TARN_E_INVALID_XML},
      {"team/vmdoc.tqtm", "<?xml version=\"1.0\"?>\n<Castwell>\n<VM>\n</VM>\n</Castwell>\n",
       TARN_E_INCORRECT_FILE_TYPE},
      {"team/nolist.tqtm",
       "<?xml version=\"1.0\"?>\n<Castwell>\n<VMTeam>\n<VMTeamId type=\"string\">x</VMTeamId>\n"
       "</VMTeam>\n</Castwell>\n",
       TARN_E_NOT_FOUND},
      {"team/badpvn.tqtm",
       "<?xml version=\"1.0\"?>\n<Castwell>\n<VMTeam>\n<NetworkList>\n<Network>\n"
       "<PVN type=\"string\">not-a-uuid</PVN>\n</Network>\n</NetworkList>\n<VMList>\n</VMList>\n"
       "</VMTeam>\n</Castwell>\n",
       TARN_E_INVALID_PROPERTY_VALUE},
   };
   for (const auto &c : kCases) {
      std::string path = Path(c.name);
      if (c.text != nullptr) {
         testsupport::WriteAll(path, c.text);
      }
      TarnHandle job = TarnTeam_Open(host_, path.c_str(), 9, nullptr, nullptr);
      TarnHandle team = 0;
      TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &team, 0);
      // The full error can carry more than the code, so it is reduced to the code before the
      // comparison.
      EXPECT_EQ(TARN_ERROR_CODE(err), c.expected) << c.name;
      EXPECT_EQ(team, 0u) << c.name;
      Tarn_ReleaseHandle(job);
      if (c.text != nullptr) {
         EXPECT_EQ(ReadFile(path), c.text) << c.name;
      } else {
         // A failed open of a missing file must not create it either.
         EXPECT_FALSE(testsupport::Exists(path));
      }
   }
}

// A missing VM is no reason to refuse the team. The member keeps index 1, so c stays at 2; asking
// for its VM succeeds with handle 0, while asking for its configuration path is an error.
TEST_F(TarnTeam, AMemberWhoseVMIsMissingStaysWithoutVM)
{
   unlink(Config("b").c_str());
   WriteFixture();
   std::string before = ReadFile(TeamFile());
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   int32_t count = 0;
   ASSERT_EQ(TarnTeam_GetNumVMs(team, &count), TARN_OK);
   EXPECT_EQ(count, 3);
   TarnHandle vm = 1;
   ASSERT_EQ(TarnTeam_GetVM(team, 1, &vm), TARN_OK);
   EXPECT_EQ(vm, 0u);
   char *path = nullptr;
   EXPECT_EQ(TarnTeam_GetTQXPathname(team, 1, &path), TARN_E_VM_NOT_FOUND);
   EXPECT_EQ(ReadFile(TeamFile()), before);
   EXPECT_FALSE(testsupport::Exists(Config("b")));
}

// Follows one edit from end to end: changes are made on a working copy, the file stays as it was
// until the save, and after the save the original handle shows the new state.
TEST_F(TarnTeam, AWorkingCopyAddsMembersAndASegmentAndIsSavedAndReloaded)
{
   TarnHandle team = 0;
   ASSERT_EQ(TarnTeam_Create(host_, TeamFile().c_str(), &team), TARN_OK);
   Keep(team);
   std::string fresh = ReadFile(TeamFile());
   EXPECT_NE(fresh.find("<VMTeamId type=\"string\">"), std::string::npos) << fresh;
   // Compares the places where the names first occur in the new file, which pins the order in
   // which the elements are written.
   EXPECT_LT(fresh.find("VMTeamId"), fresh.find("ClientMetaData")) << fresh;
   EXPECT_LT(fresh.find("ClientMetaData"), fresh.find("NetworkList")) << fresh;
   EXPECT_LT(fresh.find("NetworkList"), fresh.find("VMList")) << fresh;
   std::string teamId = StringOf(team, TARN_PROPERTY_TEAM_ID);

   std::vector<TarnHandle> vms;
   for (const char *name : {"a", "b", "c"}) {
      TarnHandle job = TarnVM_OpenEx(host_, Config(name).c_str(), 0, nullptr, 0, nullptr, 0,
                                     nullptr, nullptr);
      TarnHandle vm = 0;
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      vms.push_back(Keep(vm));
   }
   TarnHandle job = Tarn_CreateWorkingCopy(team, 0, nullptr, nullptr);
   TarnHandle copy = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &copy, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Keep(copy);
   // A VM is added by its handle, so it must be open first. The order of these calls gives the
   // member indexes and later the order in the saved file.
   for (TarnHandle vm : vms) {
      ASSERT_EQ(TarnTeam_AddVM(copy, vm), TARN_OK);
   }
   // Start groups 0, 1, 2 with completion 1 and delay 10 each.
   for (int32_t i = 0; i < 3; i++) {
      TarnHandle member = 0;
      ASSERT_EQ(TarnTeam_GetVM(copy, i, &member), TARN_OK);
      int32_t group = -1, completion = -1, delay = -1;
      ASSERT_EQ(TarnTeam_GetVMStartupOrder(copy, member, &group, &completion, &delay), TARN_OK);
      EXPECT_EQ(group, i);
      EXPECT_EQ(completion, 1);
      EXPECT_EQ(delay, 10);
      if (i == 0) {
         // The longest delay is cut; the original refuses the change.
         ASSERT_EQ(TarnTeam_SetVMStartupOrder(copy, member, 5, 0, 5000), TARN_OK);
         ASSERT_EQ(TarnTeam_GetVMStartupOrder(copy, member, &group, nullptr, &delay), TARN_OK);
         EXPECT_EQ(group, 5);
         EXPECT_EQ(delay, CASTWELL_TEAM_MAX_START_DELAY);
      }
      if (i == 2) {
         // c is removed in the last round, so no later index shifts while the loop runs. The other
         // rounds show that moving a to group 5 leaves the groups of b and c alone.
         ASSERT_EQ(TarnTeam_RemoveVM(copy, member, 0), TARN_OK);
      }
      Tarn_ReleaseHandle(member);
   }
   TarnHandle lan = 0;
   ASSERT_EQ(TarnTeam_AddNetwork(copy, &lan), TARN_OK);
   Keep(lan);
   ASSERT_EQ(Tarn_SetProperties(lan, TARN_PROPERTY_NETWORK_NAME, "inner",
                                TARN_PROPERTY_NETWORK_BANDWIDTH, 300, 0),
             TARN_OK);
   // The id of the new segment comes from the library, not from the test, so it is read now and
   // looked for in the saved file.
   std::string segment = StringOf(lan, TARN_PROPERTY_NETWORK_ID);
   ASSERT_EQ(Tarn_SetProperties(copy, TARN_PROPERTY_TEAM_NAME, "Edited", 0), TARN_OK);
   // Nothing reaches the file before the save.
   EXPECT_EQ(ReadFile(TeamFile()), fresh);

   job = Tarn_SaveWorkingCopy(copy, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);

   std::string saved = ReadFile(TeamFile());
   EXPECT_NE(saved.find("<name type=\"string\">Edited</name>"), std::string::npos) << saved;
   EXPECT_NE(saved.find("<PVN type=\"string\">" + segment + "</PVN>"), std::string::npos)
      << saved;
   EXPECT_NE(saved.find("<URL type=\"string\">" + BackLink("a") + "</URL>"), std::string::npos)
      << saved;
   EXPECT_NE(saved.find("<StartDelay type=\"integer\">2147</StartDelay>"), std::string::npos)
      << saved;
   EXPECT_EQ(saved.find(BackLink("c")), std::string::npos) << saved;
   EXPECT_LT(saved.find(BackLink("a")), saved.find(BackLink("b"))) << saved;
   // The members' back links name the team.
   for (const char *name : {"a", "b"}) {
      std::string link = ReadFile(BackLink(name));
      EXPECT_NE(link.find(TeamFile()), std::string::npos) << name << ": " << link;
      EXPECT_NE(link.find("<VMTeamId type=\"string\">" + teamId + "</VMTeamId>"),
                std::string::npos)
         << name << ": " << link;
   }
   // c was added and removed on the copy alone, so the save has no reason to name the team in its
   // back link.
   EXPECT_EQ(ReadFile(BackLink("c")).find(TeamFile()), std::string::npos);

   // The original was reloaded: two members, one segment, the new name.
   int32_t count = 0;
   ASSERT_EQ(TarnTeam_GetNumVMs(team, &count), TARN_OK);
   EXPECT_EQ(count, 2);
   TarnHandle first = 0;
   ASSERT_EQ(TarnTeam_GetVM(team, 0, &first), TARN_OK);
   // The reloaded team gives the very handle that the test opened before, not a second one for the
   // same configuration.
   EXPECT_EQ(first, vms[0]);
   int32_t group = -1;
   ASSERT_EQ(TarnTeam_GetVMStartupOrder(team, first, &group, nullptr, nullptr), TARN_OK);
   EXPECT_EQ(group, 5);
   Tarn_ReleaseHandle(first);
   ASSERT_EQ(TarnTeam_GetNumNetworks(team, &count), TARN_OK);
   EXPECT_EQ(count, 1);
   EXPECT_EQ(StringOf(team, TARN_PROPERTY_TEAM_NAME), "Edited");

   // A VM in another team is refused.
   TarnHandle other = 0;
   ASSERT_EQ(TarnTeam_Create(host_, Path("team/other.tqtm").c_str(), &other), TARN_OK);
   Keep(other);
   job = Tarn_CreateWorkingCopy(other, 0, nullptr, nullptr);
   TarnHandle otherCopy = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &otherCopy, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Keep(otherCopy);
   // vms[0] became a member of the first team through the save, and a VM can be in one team at a
   // time. The refusal already comes when it is added to the copy, not at the save.
   EXPECT_EQ(TarnTeam_AddVM(otherCopy, vms[0]), TARN_E_VM_IS_IN_VMTEAM);
   EXPECT_EQ(Tarn_DiscardWorkingCopy(otherCopy), TARN_OK);
}

class TarnTeamPower : public TarnTeam {
protected:
   // Waits for a job within a limit, so a power operation that hangs fails the test instead of
   // blocking it. The job's own error is not checked, because some callers expect one. The job is
   // kept rather than released, since its results are read afterwards.
   TarnHandle Run(TarnHandle job)
   {
      EXPECT_NE(job, 0u);
      bool done = false;
      EXPECT_TRUE(WaitUntil([&] {
         return TarnJob_CheckCompletion(job, &done) == TARN_OK && done;
      }, 30000));
      return Keep(job);
   }
};

// Results come in the order in which the members were handled. With a in group 2, b in 0 and c in
// 1, power on gives b, c, a and power off the reverse, a, c, b.
TEST_F(TarnTeamPower, OnUpTheStartGroupsOffDownThemWithTheLanSettings)
{
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle job = Run(TarnTeam_PowerOn(team, 0, 0, nullptr, nullptr));
   auto results = Results(job);
   EXPECT_EQ(Order(results), "bca");
   for (const auto &r : results) {
      EXPECT_EQ(r.second, TARN_OK) << r.first;
   }
   // Other bits may be set beside the powered-on one, so the state is masked here. The powered-off
   // state further down is compared as a whole.
   EXPECT_NE(IntOf(team, TARN_PROPERTY_TEAM_POWER_STATE) & TARN_POWERSTATE_POWERED_ON, 0);
   for (const char *vm : {"a", "b", "c"}) {
      std::vector<std::string> reloads = StandIn(vm, "automation: reload");
      // Each member must be told its LAN settings exactly once, and the line lists both segments
      // in the order of the team file. The second one shows 0 for the two values the fixture left
      // out.
      ASSERT_EQ(reloads.size(), 1u) << vm;
      EXPECT_EQ(reloads[0], std::string("automation: reload flags=0x1 lan=2 ") + kSegmentA +
                               " bandwidth=1000 loss=2 " + kSegmentB + " bandwidth=0 loss=0")
         << vm;
   }

   // All running: a power on starts nothing and completes with one result.
   job = Run(TarnTeam_PowerOn(team, 0, 0, nullptr, nullptr));
   EXPECT_EQ(Order(Results(job)), "none");
   EXPECT_EQ(TarnJob_GetError(job), TARN_OK);

   job = Run(TarnTeam_PowerOff(team, 0, nullptr, nullptr));
   results = Results(job);
   EXPECT_EQ(Order(results), "acb");
   for (const auto &r : results) {
      EXPECT_EQ(r.second, TARN_OK) << r.first;
   }
   // The team's state may still be catching up when the job completes, so it is polled. The second
   // power off depends on this: it must meet a stopped team to get the NOT_RUNNING error.
   EXPECT_TRUE(WaitUntil([&] {
      return IntOf(team, TARN_PROPERTY_TEAM_POWER_STATE) == TARN_POWERSTATE_POWERED_OFF;
   }));
   job = Run(TarnTeam_PowerOff(team, 0, nullptr, nullptr));
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_GetError(job)), TARN_E_VMTEAM_IS_NOT_RUNNING);
}

TEST_F(TarnTeamPower, AStartDelayHoldsTheNextGroup)
{
   // b (group 0) waits one second after its power-on before c (group 1)
   // starts; a (group 2) follows c at once.
   std::string b = "<VM>\n<VMId type=\"string\">id-b</VMId>\n<URL type=\"string\">" +
                   BackLink("b") +
                   "</URL>\n<StartGroup type=\"integer\">0</StartGroup>\n"
                   "<StartDelay type=\"integer\">1</StartDelay>\n</VM>\n";
   WriteFixture(b);
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   struct timespec started {};
   clock_gettime(CLOCK_REALTIME, &started);
   TarnHandle job = Run(TarnTeam_PowerOn(team, 0, 0, nullptr, nullptr));
   EXPECT_EQ(Order(Results(job)), "bca");
   EXPECT_EQ(TarnJob_GetError(job), TARN_OK);
   // Reads the time at which a member's record file was last written and takes it as the start
   // time. Seconds and nanoseconds are joined into one number: 100 s and 250000000 ns give 100.25.
   auto at = [&](const char *vm) {
      struct stat st {};
      stat(Path(std::string(vm) + "/norvane-tqx.record").c_str(), &st);
      return (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
   };
   // Compares times taken from files, so slow test code cannot distort the gap: b at 100.25 and c
   // at 101.30 give 1.05, which passes.
   EXPECT_GE(at("c") - at("b"), 1.0);
   job = Run(TarnTeam_PowerOff(team, TARN_VMPOWEROP_DONT_RUN_SCRIPTS, nullptr, nullptr));
   EXPECT_EQ(Order(Results(job)), "acb");
}

TEST_F(TarnTeamPower, AFailingMemberIsReportedAndTheNextGroupsStillStart)
{
   WriteFixture();
   testsupport::WriteAll(Path("b/norvane-tqx.settings"), "startError = -46 The VM process could not start\n");
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle job = Run(TarnTeam_PowerOn(team, 0, 0, nullptr, nullptr));
   auto results = Results(job);
   ASSERT_EQ(Order(results), "bca");
   EXPECT_NE(results[0].second, TARN_OK);
   EXPECT_EQ(results[1].second, TARN_OK);
   EXPECT_EQ(results[2].second, TARN_OK);
   job = Run(TarnTeam_PowerOff(team, 0, nullptr, nullptr));
   // b never came up, so power off has nothing to do for it and reports no result, not even a
   // failed one.
   EXPECT_EQ(Order(Results(job)), "ac");
}

TEST_F(TarnTeam, AVmWhoseConfigurationMovedIsRepairedOnce)
{
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle vm = 0;
   ASSERT_EQ(TarnTeam_GetVM(team, 0, &vm), TARN_OK);
   Keep(vm);
   std::string moved = Path("a/moved.tqx");
   // The file is moved after the VM was opened, so the handle still holds the old path. That stale
   // path is what the search reports.
   ASSERT_EQ(rename(Config("a").c_str(), moved.c_str()), 0);
   char *text = nullptr;
   int32_t code = -1;
   ASSERT_EQ(Tarn_FindNextRepairIssue(vm, false, 0, &text, &code), 7);
   EXPECT_EQ(std::string(text != nullptr ? text : ""), Config("a"));
   EXPECT_EQ(code, 0);
   free(text);
   // The search returns 7 for this issue while the repair is asked for with 3; as with teams, the
   // two numbers are not the same.
   auto repair = [&](uint32_t flags) {
      TarnHandle job = Tarn_RepairHandleState(vm, 3, flags, moved.c_str(), nullptr, nullptr);
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   };
   // The team's "report nothing" bit does not keep a caller's job waiting.
   EXPECT_EQ(repair(0x1), TARN_OK);
   EXPECT_NE(ReadFile(BackLink("a")).find("<tqxPathName type=\"string\">" + moved),
             std::string::npos)
      << ReadFile(BackLink("a"));
   // The same handle now answers with the new path, so callers need not open the VM again. The
   // repair used up the search, hence the refusal of the second attempt.
   EXPECT_EQ(StringOf(vm, TARN_PROPERTY_VM_TQX_PATHNAME), moved);
   EXPECT_EQ(repair(0), TARN_E_NOTHING_TO_REPAIR);
}

// Calls the internal update directly on a segment's state. A save continues when the job left in
// that state completes, so there must be a job that completes even though no member runs.
TEST_F(TarnTeam, ASavedSegmentWaitsOnlyForTheRunningMembers)
{
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle front = 0;
   ASSERT_EQ(TarnTeam_GetNetwork(team, 0, &front), TARN_OK);
   Keep(front);
   CastwellHandleState *s = CastwellSDKGetHandleState(front, TARN_HANDLETYPE_LAN_SEGMENT, nullptr);
   ASSERT_NE(s, nullptr);
   // No member runs: the settings job the save goes on with completes empty.
   ASSERT_EQ(CastwellVNet_UpdateTQX(s), TARN_OK);
   ASSERT_NE(s->jobHandle, 0u);
   EXPECT_EQ(TarnJob_Wait(s->jobHandle, 0), TARN_OK);
   int32_t results = 0;
   ASSERT_EQ(TarnJob_GetNumResults(s->jobHandle, &results), TARN_OK);
   // The empty job still has one result, as a power on with nothing to start has.
   EXPECT_EQ(results, 1);
   // A state with every field zero belongs to no team, and the update must answer with an error
   // for it.
   CastwellHandleState bare{};
   EXPECT_EQ(CastwellVNet_UpdateTQX(&bare), TARN_E_FAIL);
}

TEST_F(TarnTeam, AMemberVmGivesItsTeam)
{
   // The back link is written before the team is opened. It holds what leads from a VM to its
   // team: the team's id and the path of the team file.
   testsupport::WriteAll(BackLink("a"), "<?xml version=\"1.0\"?>\n<Castwell>\n<VM>\n"
                                        "<VMId type=\"string\">id-a</VMId>\n"
                                        "<VMTeamId type=\"string\">team-id-1</VMTeamId>\n"
                                        "<ParentVMTeamPathName type=\"string\">" +
                                           TeamFile() +
                                           "</ParentVMTeamPathName>\n</VM>\n</Castwell>\n");
   WriteFixture();
   TarnHandle team = OpenTeam(TeamFile());
   ASSERT_NE(team, 0u);
   TarnHandle vm = 0;
   ASSERT_EQ(TarnTeam_GetVM(team, 0, &vm), TARN_OK);
   Keep(vm);
   TarnHandle job = TarnVM_GetVMTeam(vm, nullptr, nullptr);
   TarnHandle found = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &found, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Keep(found);
   EXPECT_EQ(Tarn_GetHandleType(found), (uint32_t)TARN_HANDLETYPE_VMTEAM);
   EXPECT_EQ(StringOf(found, TARN_PROPERTY_TEAM_ID), "team-id-1");
   // Not a VM: the job fails rather than never completing.
   job = TarnVM_GetVMTeam(team, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(job);
}

// Checks the byte layout of the settings sent to the members. Each segment takes 117 bytes, so two
// segments give 234, and a change to the layout has to keep these offsets.
TEST_F(TarnTeam, LanSettingsAreRecordsOf117BytesInNetworkOrder)
{
   // Built from a team made in memory, without a file.
   TarnHandle host = host_;
   TarnHandle team = 0;
   ASSERT_EQ(TarnTeam_Create(host, nullptr, &team), TARN_OK);
   CastwellHandleState *s = CastwellSDKGetHandleState(team, TARN_HANDLETYPE_VMTEAM, nullptr);
   ASSERT_NE(s, nullptr);
   uint8_t *body = nullptr;
   // Length and count start at values that differ from the expected 0, so the checks prove that
   // the call sets both even when the team has no segments.
   size_t length = 1;
   int32_t records = -1;
   ASSERT_EQ(CastwellTeamBuildLanSettings(s, &body, &length, &records), TARN_OK);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(records, 0);
   free(body);
   TarnHandle job = Tarn_CreateWorkingCopy(team, 0, nullptr, nullptr);
   TarnHandle copy = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &copy, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   TarnHandle lans[2] = {0, 0};
   for (TarnHandle &lan : lans) {
      ASSERT_EQ(TarnTeam_AddNetwork(copy, &lan), TARN_OK);
   }
   ASSERT_EQ(Tarn_SetProperties(lans[1], TARN_PROPERTY_NETWORK_BANDWIDTH, 0x01020304,
                                TARN_PROPERTY_NETWORK_PERCENT_PACKET_LOSS_SIMULATED, 7, 0),
             TARN_OK);
   CastwellHandleState *c = CastwellSDKGetHandleState(copy, TARN_HANDLETYPE_VMTEAM, nullptr);
   ASSERT_EQ(CastwellTeamBuildLanSettings(c, &body, &length, &records), TARN_OK);
   ASSERT_EQ(length, 234u);
   EXPECT_EQ(records, 2);
   char *id = nullptr;
   ASSERT_EQ(Tarn_GetProperties(lans[1], TARN_PROPERTY_NETWORK_ID, &id, 0), TARN_OK);
   // Looks at the second record, which starts right after the first 117 bytes. Its values were set
   // on lans[1], so a match also shows that the records follow the order of the segments.
   const uint8_t *r = body + 117;
   // Thirteen bytes: two numbers of four bytes with the lowest byte first, 1 and the record size
   // 117, then one zero byte and four of 0xff. The id follows at offset 13 as text ended by a zero
   // byte.
   const uint8_t head[] = {1, 0, 0, 0, 117, 0, 0, 0, 0x00, 0xff, 0xff, 0xff, 0xff};
   EXPECT_EQ(memcmp(r, head, sizeof head), 0);
   EXPECT_STREQ((const char *)r + 13, id);
   // The bandwidth is stored three times, at 77, 81 and 85. The value 0x01020304 has four
   // different bytes, so 4, 3, 2, 1 proves that the lowest byte comes first.
   for (int at : {77, 81, 85}) {
      const uint8_t bw[] = {4, 3, 2, 1};
      EXPECT_EQ(memcmp(r + at, bw, 4), 0) << at;
   }
   // The last 28 bytes, from 89 to the end at 117. The second number, at offset 93, is the packet
   // loss of 7 set above.
   const uint8_t tail[] = {1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
   EXPECT_EQ(memcmp(r + 89, tail, sizeof tail), 0);
   free(id);
   free(body);
   // Nothing here was put in handles_, so the test releases it all itself. The copy is discarded
   // first and its handle released afterwards, since discarding still needs the handle.
   Tarn_ReleaseHandle(lans[0]);
   Tarn_ReleaseHandle(lans[1]);
   EXPECT_EQ(Tarn_DiscardWorkingCopy(copy), TARN_OK);
   Tarn_ReleaseHandle(copy);
   Tarn_ReleaseHandle(team);
}

}  // namespace
