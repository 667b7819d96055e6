// The one report of a failed run: every kind of tolvik's error, and the
// standard library's exceptions by their base, print the same error line;
// only a cause adds a line after it and only a usage error the usage text.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvik/commandParser.h"
#include "tolvikTestUtil.h"

using tolvikTest::StreamCapture;
using tolvikTest::Words;

namespace {

// Compared in full with standard output, so changes to line breaks or tabs in the usage text must
// be made here too.
const char kUsage[] = "Usage: tolvik \n\t[<tqx location>] <namespace> <function> [<args>]\n\n\n";

// An empty err means the message is the standard library's own wording, and only its "tolvik: "
// prefix is checked.
struct ReportCase {
   const char *name;
   std::function<void()> raise;
   std::string err;
   bool usage;
};

TEST(CommandErrorTest, EachKindIsReportedByWhatFollowsItsLine)
{
   // The out_of_range from at() is a std::logic_error and brings the usage text. The
   // invalid_argument from stoi derives from logic_error too but must not, so the report has to
   // tell it apart first.
   const std::vector<ReportCase> cases = {
      {"bad input", [] { throw TolvikError<ErrorKind::BadInput>("bad"); },
       "tolvik: bad See 'tolvik --help'.\n", false},
      {"usage", [] { throw TolvikError<ErrorKind::Usage>("nothing to run"); },
       "tolvik: nothing to run See 'tolvik --help'.\n", true},
      {"failure", [] { throw TolvikError<ErrorKind::Failure>("failed"); },
       "tolvik: failed See 'tolvik --help'.\n", false},
      {"failure with a cause",
       [] { throw TolvikError<ErrorKind::Failure>("failed", "d.tqdk: why"); },
       "tolvik: failed See 'tolvik --help'.\nd.tqdk: why\n", false},
      {"index", [] { throw NRVManage::UnexpectedIndex(); },
       "tolvik: Unexpected index See 'tolvik --help'.\n", false},
      {"at() out of range", [] { (void)std::vector<int>().at(1); }, "", true},
      {"allocation", [] { throw std::bad_alloc(); },
       "tolvik: std::bad_alloc See 'tolvik --help'.\n", false},
      {"a conversion's invalid_argument", [] { (void)std::stoi("x"); },
       "tolvik: stoi See 'tolvik --help'.\n", false},
   };
   for (const ReportCase &c : cases) {
      SCOPED_TRACE(c.name);
      Words w({});
      StreamCapture out(std::cout);
      StreamCapture err(std::cerr);
      try {
         c.raise();
         FAIL() << "no exception";
      } catch (const std::exception &e) {
         // The exception arrives as a std::exception reference, so its kind must be recovered from
         // the dynamic type. No command is passed, and the usage expected is the general one.
         PrintCommandError(w.line(), nullptr, e);
      }
      if (!c.err.empty()) {
         EXPECT_EQ(err.text(), c.err);
      } else {
         // rfind with position 0 can match only at the start of the text, so 0 means the prefix is
         // there.
         EXPECT_EQ(err.text().rfind("tolvik: ", 0), 0u);
      }
      EXPECT_EQ(out.text(), c.usage ? kUsage : "");
   }
}

TEST(CommandErrorTest, EachKindIsCaughtAsItsStandardBase)
{
   EXPECT_THROW(throw TolvikError<ErrorKind::BadInput>("x"), std::invalid_argument);
   EXPECT_THROW(throw TolvikError<ErrorKind::Usage>("x"), std::logic_error);
   EXPECT_THROW(throw TolvikError<ErrorKind::Failure>("x"), std::runtime_error);
   // This kind is thrown without a text, and the report prints "Unexpected index" for it.
   EXPECT_THROW(throw TolvikError<ErrorKind::Index>(), std::bad_variant_access);
   try {
      // The derived type must be caught first. EXPECT_THROW with logic_error would also accept an
      // invalid_argument, so it could not show this difference.
      throw TolvikError<ErrorKind::Usage>("x");
   } catch (const std::invalid_argument &) {
      FAIL() << "a usage error is no bad input";
   } catch (const std::logic_error &) {
   }
}

} // namespace
