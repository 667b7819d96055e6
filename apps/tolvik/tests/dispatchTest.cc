/*
 * Handler dispatch: each call shape receives the connection (or not) and
 * one value per child, in child order, by reference into the rows.
 */
#include <gtest/gtest.h>

#include "tolvik/dispatch.h"
#include "tolvikTestUtil.h"

using NRVManage::Variant;

namespace {

struct Seen {
   NRVManage::Cnx *cnx = nullptr;
   std::vector<const Variant *> values;
   int calls = 0;
   CommandParser *parser = nullptr;
};
Seen gSeen;

void Cnx0(NRVManage::Cnx *cnx)
{
   gSeen.cnx = cnx;
   gSeen.calls++;
}

void Cnx2(NRVManage::Cnx *cnx, const Variant &a, const Variant &b)
{
   gSeen.cnx = cnx;
   gSeen.values = {&a, &b};
   gSeen.calls++;
}

void Cnx9(NRVManage::Cnx *, const Variant &a, const Variant &, const Variant &, const Variant &,
          const Variant &, const Variant &, const Variant &, const Variant &, const Variant &i)
{
   gSeen.values = {&a, &i};
   gSeen.calls++;
}

void Standalone4(const Variant &a, const Variant &b, const Variant &c, const Variant &d)
{
   gSeen.values = {&a, &b, &c, &d};
   gSeen.calls++;
}

void ParserLevel(CommandParser *parser)
{
   gSeen.parser = parser;
   gSeen.calls++;
}

Argument IntRow(const std::string &name, int32_t dflt)
{
   return MakePositional(name, "", ArgumentKind::Required, dflt, ArgumentPositional);
}

class DispatchTest : public ::testing::Test {
protected:
   void SetUp() override { gSeen = Seen(); }
   NRVManage::Cnx *FakeCnx() { return reinterpret_cast<NRVManage::Cnx *>(&cnxStorage_); }

private:
   int cnxStorage_ = 0;
};

TEST_F(DispatchTest, AlternativesAndCountsOfTheShapes)
{
   EXPECT_EQ(CommandHandler().alternative(), 21);
   EXPECT_EQ(CommandHandler().count, 101);
   EXPECT_EQ(CommandHandler(&Cnx0).alternative(), 0);
   EXPECT_EQ(CommandHandler(&Cnx2).alternative(), 2);
   EXPECT_EQ(CommandHandler(&Cnx2).count, 2);
   EXPECT_EQ(CommandHandler(&Cnx9).alternative(), 9);
   EXPECT_EQ(CommandHandler(&ParserLevel).alternative(), 10);
   EXPECT_EQ(CommandHandler(&ParserLevel).count, 0);
   EXPECT_EQ(CommandHandler(&Standalone4).alternative(), 15);
   EXPECT_EQ(CommandHandler(&Standalone4).count, 4);
   EXPECT_EQ(CommandHandler(+[]() {}).alternative(), 11);
}

TEST_F(DispatchTest, CountZeroGetsTheConnectionAlone)
{
   Argument row = MakeLeafCommand("Run", "", CommandHandler(&Cnx0));
   DispatchCommand(row.handler, FakeCnx(), row.children);
   EXPECT_EQ(gSeen.calls, 1);
   EXPECT_EQ(gSeen.cnx, FakeCnx());
}

TEST_F(DispatchTest, GivenValueOrDefaultByReferenceInChildOrder)
{
   Argument row = MakeCommand("Set", "", {IntRow("<a>", 1), IntRow("<b>", 2)}, &Cnx2);
   row.children[1].value = int32_t(20);
   DispatchCommand(row.handler, FakeCnx(), row.children);
   ASSERT_EQ(gSeen.values.size(), 2u);
   EXPECT_EQ(gSeen.values[0], &row.children[0].defaultValue);
   EXPECT_EQ(gSeen.values[1], &row.children[1].value);
   EXPECT_EQ(std::get<int32_t>(*gSeen.values[1]), 20);
}

TEST_F(DispatchTest, NineValues)
{
   std::vector<Argument> rows;
   for (int i = 0; i < 9; i++) {
      rows.push_back(IntRow("<v" + std::to_string(i) + ">", i));
   }
   Argument row = MakeCommand("Nine", "", rows, &Cnx9);
   DispatchCommand(row.handler, FakeCnx(), row.children);
   ASSERT_EQ(gSeen.values.size(), 2u);
   EXPECT_EQ(std::get<int32_t>(*gSeen.values[1]), 8);
}

TEST_F(DispatchTest, StandaloneReceivesItsValuesInTableOrder)
{
   Argument row = MakeStandaloneCommand(
      "Create", "", 1, &Standalone4,
      {IntRow("<a>", 1), IntRow("<b>", 2), IntRow("<c>", 3), IntRow("<d>", 4)});
   DispatchParserHandler(row.handler, row.children);
   ASSERT_EQ(gSeen.values.size(), 4u);
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(std::get<int32_t>(*gSeen.values[i]), i + 1);
   }
}

TEST_F(DispatchTest, NoneCallsNothing)
{
   Argument row = MakeModule("Mod", "", {IntRow("<a>", 1)});
   DispatchCommand(row.handler, FakeCnx(), row.children);
   DispatchParserHandler(row.handler, row.children);
   EXPECT_EQ(gSeen.calls, 0);
}

TEST_F(DispatchTest, AShapeThatDoesNotFitIsUnexpected)
{
   Argument row = MakeCommand("Set", "", {IntRow("<a>", 1), IntRow("<b>", 2)}, &Cnx2);
   CommandHandler wrongCount = row.handler;
   wrongCount.count = 1;
   try {
      DispatchCommand(wrongCount, FakeCnx(), row.children);
      FAIL() << "no exception";
   } catch (const std::bad_variant_access &e) {
      EXPECT_STREQ(e.what(), "Unexpected index");
   }
   EXPECT_THROW(DispatchParserHandler(row.handler, row.children), std::bad_variant_access);
   EXPECT_THROW(CallParserLevelHandler(row.handler, nullptr), std::bad_variant_access);
   std::vector<Argument> tooFew(1, IntRow("<a>", 1));
   EXPECT_THROW(DispatchCommand(row.handler, FakeCnx(), tooFew), std::bad_variant_access);
   EXPECT_EQ(gSeen.calls, 0);
}

TEST_F(DispatchTest, ParserLevelCallGetsTheParser)
{
   CommandHandler handler(&ParserLevel);
   CommandParser *fake = reinterpret_cast<CommandParser *>(this);
   CallParserLevelHandler(handler, fake);
   EXPECT_EQ(gSeen.parser, fake);
   EXPECT_THROW(DispatchCommand(handler, FakeCnx(), {}), std::bad_variant_access);
}

} // namespace
