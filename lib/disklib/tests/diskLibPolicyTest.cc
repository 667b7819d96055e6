// Storage policies and filter requests on disks of plain files: policies
// asking for I/O filters are refused everywhere, the rest reaches the object
// store or succeeds without effect.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/policy/diskLibPolicy.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// These tests send policies and filter requests to a small flat disk and check the returned error,
// the log and the files on disk. A policy that asks for I/O filters must end in the same filter
// library error through each validating call, while other text passes unchanged. Calls given a
// completion return DISKLIBERR_ASYNC and deliver the real result through Completions, which is
// read straight after the call without waiting. Where nothing may be written, a Files() snapshot
// taken at the start is compared with one at the end.
const char kFilterPolicy[] =
   " \t\r\n<policy><namespace>IOFILTERS</namespace><rule>cache</rule></policy>";
// Holds the same namespace element as the filter policy but starts with other text, and it passes
// as an ordinary policy. This pins down that the element alone does not make a filter policy,
// whereas leading white space before the markup does not hide one.
const char kPlainPolicy[] = "x <namespace>IOFILTERS</namespace>";

uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

// Checks the code first and then the whole value, because the full error also carries the filter
// library's own number, which the bare code would not show.
bool IsFiltLib28(DiskLibError err)
{
   return Code(err) == DISKLIBERR_FILTLIB && err == DiskLib_MakeErrorFromFiltLib(28);
}

// Counts completions and keeps the last result. Since last starts as success, a success is proved
// only together with calls; last alone looks the same when nothing ran.
struct Completions {
   int calls = 0;
   DiskLibError last = DISKLIBERR_SUCCESS;
   static void Done(void *data, MsgList *, DiskLibError result)
   {
      Completions *c = static_cast<Completions *>(data);
      c->calls++;
      c->last = result;
   }
};

// Gives each test a fresh 64-sector flat disk. Tests open and close it themselves, so they can
// choose the flags and let the calls that take a path open it on their own.
class DiskLibPolicyTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "d.tqdk", 64), 0u);
   }
   DiskHandle Open(uint32_t flags)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path("d.tqdk").c_str(), flags, nullptr, &h), 0u);
      return h;
   }
};

TEST_F(DiskLibPolicyTest, AFilterPolicyIsRefusedByEveryEntryThatValidates)
{
   std::map<std::string, std::string> before = Files();
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   // Points at itself merely to be non-null, so the null seen after the call proves that the
   // output was cleared on failure. The stale scrubbed pointer below serves the same purpose; it
   // refers to a stack array and must not be freed.
   void *config = &config;
   char stale[] = "stale";
   char *scrubbed = stale;
   EXPECT_TRUE(IsFiltLib28(
      DiskLibValidateFilterConfig(h, nullptr, 1, kFilterPolicy, &config, &scrubbed, nullptr)));
   EXPECT_EQ(config, nullptr);
   EXPECT_EQ(scrubbed, nullptr);
   EXPECT_TRUE(Logged("Failed to get filter config: "));
   EXPECT_TRUE(IsFiltLib28(DiskLib_ChangeFilterPolicy(h, kFilterPolicy)));
   bool matches = false;
   EXPECT_TRUE(IsFiltLib28(
      DiskLib_MatchFilterConfigWithHandle(h, kFilterPolicy, nullptr, &scrubbed, nullptr,
                                          &matches)));
   EXPECT_FALSE(matches);
   Completions done;
   // With a completion, even a refusal is not returned directly: the call answers ASYNC and the
   // filter error arrives in done.last.
   EXPECT_EQ(DiskLib_ChangePolicyWithHandle(h, kFilterPolicy, nullptr, nullptr,
                                            Completions::Done, &done, nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);
   EXPECT_EQ(done.calls, 1);
   EXPECT_TRUE(IsFiltLib28(done.last));
   // Closed first because the call by path below opens the disk itself, and this handle holds it
   // with a lock.
   EXPECT_EQ(DiskLib_Close(h), 0u);
   MsgList *messages = nullptr;
   EXPECT_TRUE(IsFiltLib28(
      DiskLib_ChangePolicy(Path("d.tqdk").c_str(), kFilterPolicy, nullptr, nullptr, &messages)));
   MsgList_Free(messages);
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskLibPolicyTest, OtherPoliciesPassAsTheyAre)
{
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   void *config = &config;
   char *scrubbed = nullptr;
   // An ASSERT, since scrubbed is compared and freed next and means nothing if the call failed.
   ASSERT_EQ(DiskLibValidateFilterConfig(h, nullptr, 1, kPlainPolicy, &config, &scrubbed, nullptr),
             0u);
   EXPECT_EQ(config, nullptr);
   EXPECT_STREQ(scrubbed, kPlainPolicy);
   // The accepted policy comes back as a heap string that the caller must free.
   free(scrubbed);
   EXPECT_EQ(DiskLib_ChangeFilterPolicy(h, kPlainPolicy), 0u);
   bool matches = false;
   // Drops the freed pointer, so that a call which left the output alone could not cause a second
   // free below.
   scrubbed = nullptr;
   EXPECT_EQ(DiskLib_MatchFilterConfigWithHandle(h, "gold", nullptr, &scrubbed, nullptr,
                                                 &matches),
             0u);
   EXPECT_TRUE(matches);
   EXPECT_STREQ(scrubbed, "gold");
   free(scrubbed);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // A shared open is refused before the policy is read.
   h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_MULTIWRITER);
   ASSERT_NE(h, nullptr);
   // The filter policy is used on purpose: on an unshared handle it gives the filter library
   // error, so the unsupported-feature code shows which check comes first.
   EXPECT_EQ(DiskLib_ChangeFilterPolicy(h, kFilterPolicy),
             (DiskLibError)DISKLIBERR_UNSUPPORTEDFEATURE);
   EXPECT_TRUE(Logged("Cannot change filter policy when disk is opened shared."));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DiskLib_ChangeFilterPolicy(nullptr, kPlainPolicy), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(DiskLibPolicyTest, PlainFilesTakeAPolicyWithoutAnyFileChanging)
{
   // A store of plain files keeps no policy: it takes any and nothing is
   // written; one open without I/O does it.
   std::map<std::string, std::string> before = Files();
   MsgList *messages = nullptr;
   EXPECT_EQ(DiskLib_ChangePolicy(Path("d.tqdk").c_str(), "gold", nullptr, nullptr, &messages),
             0u);
   MsgList_Free(messages);
   // The first open succeeds, so the flags of the second attempt must not appear in the log.
   EXPECT_TRUE(Logged("flags \"0x00000001\""));
   EXPECT_FALSE(Logged("flags \"0x0000000a\""));
   EXPECT_EQ(Files(), before);

   // A disk whose first open fails is tried once more with its lock.
   cap_.lines.clear();
   EXPECT_EQ(Code(DiskLib_ChangePolicy(Path("none.tqdk").c_str(), "gold", nullptr, nullptr,
                                       nullptr)),
             (uint32_t)DISKLIBERR_FILENOTFOUND);
   EXPECT_TRUE(Logged("flags \"0x00000001\""));
   EXPECT_TRUE(Logged("flags \"0x0000000a\""));
   EXPECT_TRUE(Logged("DiskLib_ChangePolicy: Failed to change policy: "));

   // Through a handle with a completion: it runs once, with progress of the
   // capacity in bytes when asked for.
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   Completions done;
   EXPECT_EQ(DiskLib_ChangePolicyWithHandle(h, "gold", nullptr, nullptr, Completions::Done,
                                            &done, nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.last, 0u);
   // A null policy is a success that changes nothing. Without a completion the result is returned
   // directly instead of ASYNC.
   EXPECT_EQ(DiskLib_ChangePolicyWithHandle(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
             0u);
   EXPECT_TRUE(Logged("No policy specified."));
   EXPECT_EQ(DiskLib_ChangePolicyWithHandle(nullptr, "gold", nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskLibPolicyTest, FilterRequestsWithoutAFilterLibrarySucceedWithoutEffect)
{
   std::map<std::string, std::string> before = Files();
   DiskHandle h = Open(DISKLIB_OPEN_LOCK);
   ASSERT_NE(h, nullptr);
   Completions done;
   EXPECT_EQ(DiskLib_SetSpifFilters(h, "spif:a", nullptr, nullptr, Completions::Done, &done,
                                    nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.last, 0u);
   EXPECT_EQ(DiskLib_SetSpifFilters(h, "spif:a", nullptr, nullptr, nullptr, nullptr, nullptr),
             0u);
   // A null handle is reported through the completion as well, so the caller still sees ASYNC. The
   // same counter is reused, hence two calls below.
   EXPECT_EQ(DiskLib_SetSpifFilters(nullptr, "spif:a", nullptr, nullptr, Completions::Done,
                                    &done, nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);
   EXPECT_EQ(done.calls, 2);
   EXPECT_EQ(done.last, (DiskLibError)DISKLIBERR_INVAL);

   // Each row runs once without and once with a completion, and both ways must give the same code.
   // An empty filter name is refused just like a null one, and a null handle is refused even with
   // a good name.
   struct {
      DiskHandle handle;
      const char *filter;
      uint32_t want;
   } ops[] = {{h, "cache", 0}, {h, "", DISKLIBERR_INVAL}, {h, nullptr, DISKLIBERR_INVAL},
              {nullptr, "cache", DISKLIBERR_INVAL}};
   for (const auto &op : ops) {
      EXPECT_EQ(Code(DiskLib_DoFilterPrivateOp(op.handle, op.filter, "stats", nullptr, 0,
                                               nullptr, nullptr, nullptr)),
                op.want);
      // Fresh for each row, so a count of one belongs to this call. For the row that wants 0 the
      // count is what shows that the completion ran.
      Completions c;
      EXPECT_EQ(DiskLib_DoFilterPrivateOp(op.handle, op.filter, "stats", nullptr, 0,
                                          Completions::Done, &c, nullptr),
                (DiskLibError)DISKLIBERR_ASYNC);
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(Code(c.last), op.want);
   }
   EXPECT_EQ(DiskLib_FlushFilters(h), 0u);
   EXPECT_EQ(DiskLib_CheckIOFilters(h), 0u);
   EXPECT_EQ(DiskLib_EnumIOFiltersWithHandle(h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DiskLib_FlushFilters(nullptr), (DiskLibError)DISKLIBERR_INVAL);

   // Enumerating filters needs neither I/O nor write access to the disk.
   h = Open(DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_EnumIOFiltersWithHandle(h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DiskLib_EnumIOFilters(Path("d.tqdk").c_str()), 0u);
   EXPECT_EQ(Code(DiskLib_EnumIOFilters(Path("none.tqdk").c_str())),
             (uint32_t)DISKLIBERR_FILENOTFOUND);
   // Matching by path is unsupported even for a policy that matches through an open handle, as
   // "gold" does in the earlier test.
   EXPECT_EQ(DiskLib_MatchFilterConfig(Path("d.tqdk").c_str(), "gold", nullptr),
             (DiskLibError)DISKLIBERR_UNSUPPORTEDFEATURE);
   EXPECT_EQ(DiskLib_FiltersNoOp(), 0u);
   DiskLib_FilterVoidNoOp();
   EXPECT_EQ(Files(), before);
}

}  // namespace
