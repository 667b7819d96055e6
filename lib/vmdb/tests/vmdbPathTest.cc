/*
 * The path utilities, as one table of cases.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "vmdb/vmdb.h"

namespace {

// Selects the function a row is run through; kSchema, kLeaf and kParent take one path and leave b
// null.
enum Op { kAbs, kSchema, kRel, kInstantiate, kLeaf, kParent };

struct PathCase {
   Op op;
   const char *a;      // the buffer's path, or the path
   const char *b;      // the path, base or pattern
   int ret;
   const char *out;    // when ret is 0
};

std::string Long(size_t len)
{
   // "/" then names of "x" up to len characters, ending in "/".
   std::string p = "/";
   // Each round adds nine characters and a slash. Long(253) grows from 1 to 251 in 25 rounds; one
   // "y" and the closing slash then make 253.
   while (p.size() + 10 <= len) {
      p += "xxxxxxxxx/";
   }
   p += std::string(len - p.size() - 1, 'y') + "/";
   return p;
}

const std::string k253 = Long(253);
const std::string k252 = Long(252);
const std::string k243 = Long(243);
// The nine characters and their slash add ten to 243, the most that still fits; the row with ten
// characters must fail.
const std::string kJoined = k243 + "yyyyyyyyy/";   // 253 characters
const std::string k254 = Long(252) + "##";

// The rows keep pointers into the strings above, so those must stay defined before the table:
// objects in one source are initialised in order. k253.c_str() + 1 skips the leading slash, which
// turns the longest path into a relative one.
const PathCase kCases[] = {
   {kAbs, "/a/b/", "c", 0, "/a/b/c/"},
   {kAbs, "/a/b/", "c/d/", 0, "/a/b/c/d/"},
   {kAbs, "/a/b/", "../c", 0, "/a/c/"},
   {kAbs, "/a/b/", "../../c/", 0, "/c/"},
   {kAbs, "/a/b/", "..", 0, "/a/"},
   {kAbs, "/a/b/", "c/..", 0, "/a/b/"},
   {kAbs, "/a/b/", "/x/y", 0, "/x/y/"},
   {kAbs, "/a/b/", "", 0, "/a/b/"},
   {kAbs, "/", k253.c_str() + 1, 0, k253.c_str()},
   {kAbs, k252.c_str(), "z", VMDB_E_BADPATH, nullptr},           // 254 characters
   {kAbs, "/a/", "../..", VMDB_E_BADPATH, nullptr},               // above the root
   {kAbs, "/", "..", VMDB_E_BADPATH, nullptr},
   {kAbs, "/a/", "a//b", VMDB_E_BADPATH, nullptr},
   {kAbs, "a/", "b", VMDB_E_BADPATH, nullptr},                    // base not absolute
   {kAbs, "/a//", "b", VMDB_E_BADPATH, nullptr},                  // empty name in the base
   {kAbs, "/a/../", "b", VMDB_E_BADPATH, nullptr},
   {kAbs, "/a/", "b//", VMDB_E_BADPATH, nullptr},
   {kAbs, "/a/", "./b", 0, "/a/./b/"},                            // "." is a name
   {kAbs, k243.c_str(), "yyyyyyyyy", 0, kJoined.c_str()},         // joined to the limit
   {kAbs, k243.c_str(), "yyyyyyyyyy", VMDB_E_BADPATH, nullptr},
   {kSchema, "/vm/#TQX/cmd/##1f/op/", nullptr, 0, "/vm/#/cmd/##/op/"},
   {kSchema, "/vm/#TQX/tqx/dev/#_nvmeDev1:0/", nullptr, 0, "/vm/#/tqx/dev/#/"},
   {kSchema, "a/#1/b", nullptr, 0, "a/#/b"},
   {kSchema, "/a/##/b/#", nullptr, 0, "/a/##/b/#"},
   {kSchema, "/a/x#y/##z", nullptr, 0, "/a/x#y/##"},
   {kSchema, "//#1//", nullptr, 0, "//#//"},
   {kSchema, k253.c_str(), nullptr, 0, k253.c_str()},
   {kSchema, k254.c_str(), nullptr, VMDB_E_BADPATH, nullptr},
   {kRel, "/a/b/c/", "/a/x/", 0, "../b/c/"},
   {kRel, "/a/b/", "/a/b/", 0, ""},
   {kRel, "/a/", "/a/b/c/", 0, "../../"},
   {kRel, "a/", "/a/", VMDB_E_BADPATH, nullptr},
   {kInstantiate, "/vm/#TQX/tqx/", "/vm/#/tqx/cfgState/", 0, "/vm/#TQX/tqx/cfgState/"},
   {kInstantiate, "/vm/#1/cmd/##a/", "/vm/#/cmd/##/op/", 0, "/vm/#1/cmd/##a/op/"},
   {kInstantiate, "/vm/#1/", "/host/#/", VMDB_E_INVALIDARG, nullptr},
   {kInstantiate, "/vm/##1/", "/vm/#/", VMDB_E_INVALIDARG, nullptr},
   {kLeaf, "/a/bc/", nullptr, 0, "bc"},
   {kLeaf, "a/b", nullptr, 0, "b"},
   {kLeaf, "/", nullptr, VMDB_E_BADPATH, nullptr},
   {kParent, "/a/b/", nullptr, 0, "/a/"},
   {kParent, "/a/", nullptr, 0, "/"},
   {kParent, "/", nullptr, VMDB_E_BADPATH, nullptr},
};

TEST(VmdbPathTest, Table)
{
   for (const PathCase &c : kCases) {
      // b is null in the rows for one path, and a std::string must not be built from a null
      // pointer.
      SCOPED_TRACE(std::string(c.a) + " | " + (c.b ? c.b : "") + " op " + std::to_string(c.op));
      // The eight extra bytes and the "!" pattern reveal any write past VMDB_PATH_SIZE, which is
      // all the room a caller has to give.
      char out[VMDB_PATH_SIZE + 8];
      memset(out, '!', sizeof out);
      int ret = 0;
      switch (c.op) {
      case kAbs:
         ret = VmdbUtil_GetAbsPath(c.a, c.b, out);
         break;
      case kSchema:
         ret = VmdbUtil_GetSchemaPath(c.a, out);
         break;
      case kRel:
         ret = VmdbUtil_GetRelPath(c.a, c.b, out);
         break;
      case kInstantiate:
         ret = VmdbUtil_InstantiatePath(c.a, c.b, out);
         break;
      case kLeaf:
         ret = VmdbUtil_GetPathLeaf(c.a, out);
         break;
      case kParent:
         ret = VmdbUtil_GetParentPath(c.a, out);
         break;
      }
      EXPECT_EQ(ret, c.ret);
      // Checked for failing rows too: an over-long path may not spill before it is refused.
      for (size_t i = VMDB_PATH_SIZE; i < sizeof out; i++) {
         ASSERT_EQ(out[i], '!');
      }
      // After a failure the contents of out are not compared; only the in-place call below
      // promises something about its buffer.
      if (c.ret == 0) {
         EXPECT_STREQ(out, c.out);
      }
      if (c.op == kAbs) {
         // In place: the same result, and a failure leaves the buffer alone.
         char buf[VMDB_PATH_SIZE];
         strcpy(buf, c.a);
         EXPECT_EQ(VmdbUtil_MakeAbsPath(buf, c.b), c.ret);
         // For "/a/" with "../.." the first step up would succeed and the second fails, yet the
         // buffer must still read "/a/".
         EXPECT_STREQ(buf, c.ret == 0 ? c.out : c.a);
      }
   }
}

// Only the last name decides, so "/a/#1/b/" is no element although it lies inside one. Every "##"
// name is an array element as well, but a "#" name is not a client's.
TEST(VmdbPathTest, ArrayElements)
{
   EXPECT_TRUE(VmdbUtil_IsArrayElement("/a/#1/"));
   EXPECT_TRUE(VmdbUtil_IsArrayElement("/a/##1"));
   EXPECT_FALSE(VmdbUtil_IsArrayElement("/a/#1/b/"));
   EXPECT_TRUE(VmdbUtil_IsClientArrayElement("/a/##1/"));
   EXPECT_FALSE(VmdbUtil_IsClientArrayElement("/a/#1/"));
   EXPECT_FALSE(VmdbUtil_IsArrayElement("/"));
}

}  // namespace

/* A declaration's step up cuts the last name in place where it can; its
 * answer is always the general resolution's. */
TEST(VmdbPathTest, ADeclarationsStepUpIsTheGeneralOne)
{
   // One slash, VMDB_PATH_MAX - 4 letters and the three characters of "/x/" add up to exactly
   // VMDB_PATH_MAX.
   const std::string longest = "/" + std::string(VMDB_PATH_MAX - 4, 'n') + "/x/";
   // Besides plain paths, the list holds ones a simple cut at the last slash would get wrong: the
   // root, an empty name, a "..", no closing slash, and no leading slash.
   for (const std::string &path : {std::string("/a/b/"), std::string("/a/"), std::string("/"),
                                   std::string("/a/./"), std::string("/a//b/"),
                                   std::string("/a/../"), std::string("/a/b"),
                                   std::string("a/b/"), std::string("/#x/##y/"), longest}) {
      SCOPED_TRACE(path);
      char general[VMDB_PATH_SIZE];
      strcpy(general, path.c_str());
      // The general resolution runs first and supplies both the expected code and the expected
      // path.
      int ret = VmdbUtil_MakeAbsPath(general, "..");
      VmdbDeclCtx ctx;
      // The context is filled by hand instead of through declarations, so that malformed paths get
      // into it too.
      memset(&ctx, 0, sizeof ctx);
      strcpy(ctx.path, path.c_str());
      ctx.depth = 1;
      EXPECT_EQ(VmdbDecl_Pop(&ctx, "f", 1), ret);
      // A refused step up must leave the context's path as it was.
      EXPECT_STREQ(ctx.path, ret == 0 ? general : path.c_str());
   }
}
