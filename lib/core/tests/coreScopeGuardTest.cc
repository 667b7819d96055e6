#include "core/scopeGuard.h"

#include <errno.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

/* What the release functions below were given, in order. */
std::vector<std::string> gReleased;

struct Thing {
   std::string name;
};

void FreeThing(Thing *t)
{
   gReleased.push_back(t->name);
   delete t;
}

/* A release of the pointer's address that clears it, as some C libraries do. */
void FreeThingAt(Thing **t)
{
   gReleased.push_back((*t)->name + "@");
   delete *t;
   *t = nullptr;
}

int CloseThing(Thing *t)
{
   gReleased.push_back(t->name + "!");
   int result = t->name == "bad" ? -5 : 0;
   delete t;
   return result;
}

/* A create function with an out-parameter; NULL and false when it fails. */
bool MakeThing(const char *name, Thing **out)
{
   *out = name != nullptr ? new Thing{name} : nullptr;
   return *out != nullptr;
}

int CloseId(int *id)
{
   gReleased.push_back("id" + std::to_string(*id));
   *id = 0;
   return 7;
}

using HeldThing = norvane::Owned<Thing, FreeThing>;
using HeldThingAt = norvane::Owned<Thing, FreeThingAt>;
using ClosedThing = norvane::Owned<Thing, CloseThing>;
using HeldId = norvane::HeldHandle<int, 0, CloseId>;

class ScopeGuardTest : public ::testing::Test {
protected:
   void SetUp() override { gReleased.clear(); }
};

/* Each holder releases what it holds once, when it ends, and nothing when empty. */
TEST_F(ScopeGuardTest, EachHolderReleasesOnce)
{
   struct Case {
      const char *what;
      std::function<void()> scope;
      std::vector<std::string> released;
   };
   const Case cases[] = {
      {"pointer", [] { HeldThing t(new Thing{"a"}); }, {"a"}},
      {"address", [] { HeldThingAt t(new Thing{"b"}); }, {"b@"}},
      {"with result", [] { ClosedThing t(new Thing{"c"}); }, {"c!"}},
      {"empty pointer", [] { HeldThing t; }, {}},
      {"handle", [] { HeldId id(3); }, {"id3"}},
      {"no handle", [] { HeldId id; }, {}},
      {"reset", [] {
          HeldThing t(new Thing{"d"});
          t.reset(new Thing{"e"});
       },
       {"d", "e"}},
      {"moved", [] {
          HeldThing t(new Thing{"f"});
          HeldThing u(std::move(t));
       },
       {"f"}},
      {"in reverse order", [] {
          HeldThing first(new Thing{"g"});
          HeldThing second(new Thing{"h"});
       },
       {"h", "g"}},
   };
   for (const Case &c : cases) {
      gReleased.clear();
      c.scope();
      EXPECT_EQ(c.released, gReleased) << c.what;
   }
}

/* Release() hands the resource over: the holder then releases nothing. */
TEST_F(ScopeGuardTest, ReleaseHandsOver)
{
   Thing *kept = nullptr;
   {
      HeldThing t(new Thing{"kept"});
      kept = t.release();
   }
   int id = 0;
   {
      HeldId h(9);
      id = h.Release();
      EXPECT_EQ(0, h.Get());
   }
   EXPECT_TRUE(gReleased.empty());
   EXPECT_EQ("kept", kept->name);
   EXPECT_EQ(9, id);
   delete kept;
}

/* Close() releases at once and returns the release's result; the end of
 * the holder then releases nothing more. */
TEST_F(ScopeGuardTest, CloseReturnsTheResult)
{
   {
      ClosedThing good(new Thing{"good"});
      ClosedThing bad(new Thing{"bad"});
      EXPECT_EQ(-5, bad.Close());
      EXPECT_EQ(0, good.Close());
      EXPECT_EQ(nullptr, good.get());
      HeldId h(4);
      EXPECT_EQ(7, h.Close());
      EXPECT_EQ(0, h.Get());
   }
   EXPECT_EQ((std::vector<std::string>{"bad!", "good!", "id4"}), gReleased);
}

/* Out() lets a create function fill a holder through its T ** parameter. */
TEST_F(ScopeGuardTest, OutParameterFillsTheHolder)
{
   {
      HeldThing t;
      EXPECT_TRUE(MakeThing("made", norvane::Out(t)));
      ASSERT_NE(nullptr, t.get());
      EXPECT_EQ("made", t->name);
      EXPECT_TRUE(gReleased.empty());

      /* Filled again: what it held is released, the new one kept. */
      EXPECT_TRUE(MakeThing("again", norvane::Out(t)));
      EXPECT_EQ((std::vector<std::string>{"made"}), gReleased);
      EXPECT_EQ("again", t->name);

      /* A failed create leaves the holder empty. */
      EXPECT_FALSE(MakeThing(nullptr, norvane::Out(t)));
      EXPECT_EQ(nullptr, t.get());

      HeldId h;
      *h.Out() = 5;
      EXPECT_EQ(5, h.Get());
   }
   EXPECT_EQ((std::vector<std::string>{"made", "again", "id5"}), gReleased);
}

/* A cleanup's errno is dropped; the failure's (or the one last taken) stays. */
TEST(ErrnoKeeperTest, PutsBackWhatItTook)
{
   errno = ENOENT;
   {
      norvane::ErrnoKeeper keep;
      errno = EBADF;
   }
   EXPECT_EQ(ENOENT, errno);
   {
      norvane::ErrnoKeeper keep;
      errno = EACCES;
      keep.Update();
      errno = EBADF;
   }
   EXPECT_EQ(EACCES, errno);
}

} // namespace
