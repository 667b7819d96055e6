/*
 * Host information: OS and distribution names from fixture roots (os-release,
 * lsb_release and the older identification files) through the host-path
 * seam, the kernel-version parser, the machine identifier from a fixture
 * /sys/class/net, /proc readers, process liveness and the fork/exec helpers.
 * Answers that the module caches for the process are checked in a child
 * (EXPECT_EXIT), so the order of tests does not matter.
 */
#include "system/hostinfo.h"
#include "system/hostinfoInt.h"
#include "system/hostPath.h"
#include "testsupport/eventWait.h"
#include "testsupport/testFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kFixtures = std::string(NORVANE_TEST_DATA) + "/hostinfoFixtures";

/* A temporary directory removed again at the end of the test. */
class TempRoot {
public:
   // mkdtemp fills in the X's in place, so the template has to be an array and not a string
   // literal. If it fails, the path points at a directory that is not expected to exist, and
   // writes below it come to nothing.
   TempRoot()
   {
      char tmpl[] = "/tmp/hostinfoTest.XXXXXX";
      const char *d = mkdtemp(tmpl);
      EXPECT_NE(d, nullptr);
      path_ = d != nullptr ? d : "/nonexistent";
   }
   ~TempRoot()
   {
      if (!testsupport::RemoveTree(path_)) {
         ADD_FAILURE() << "could not remove " << path_;
      }
   }
   const std::string &Path() const { return path_; }

   /* Writes a file below the root, making its directories. */
   void Write(const std::string &rel, const std::string &content, mode_t mode = 0644) const
   {
      // For "etc/os-release" the loop stops at the slash after "etc" and makes that directory. It
      // starts past the root, so it does not make the root itself, and a directory that is there
      // already makes mkdir fail harmlessly.
      std::string full = path_ + "/" + rel;
      for (size_t i = path_.size() + 1; i < full.size(); i++) {
         if (full[i] == '/') {
            mkdir(full.substr(0, i).c_str(), 0755);
         }
      }
      // The unnamed stream is closed at the end of this statement, so the content is on file
      // before the mode changes and before a script is run. An existing file is replaced, which
      // tests use to change a fixture midway.
      std::ofstream(full, std::ios::binary) << content;
      // A stream creates files without execute permission, so scripts need this call to become
      // runnable.
      chmod(full.c_str(), mode);
   }
   // Writing a placeholder file makes the directory as a by-product of Write.
   void Mkdir(const std::string &rel) const { Write(rel + "/.keep", ""); }

private:
   std::string path_;
};

/* Sets the host root for one test and clears it afterwards. */
class RootGuard {
public:
   // The host root belongs to the whole process. The destructor sets it to none, not to an earlier
   // value, so guards must not be nested: the inner one would end the outer one's root too.
   // Declare the guard after its TempRoot, so that the root is cleared before the tree is removed.
   explicit RootGuard(const std::string &root) { HostPath_SetRoot(root.c_str()); }
   ~RootGuard() { HostPath_SetRoot(nullptr); }
};

// The version numbers come from the module's own parser, so "5.15.0-91-generic" gives 5, 15, 0 and
// 91, and a release it refuses fails the test. Tests for other systems replace sysname afterwards.
HostinfoKernel Kernel(const char *release, const char *machine = "x86_64")
{
   HostinfoKernel k;
   k.sysname = "Linux";
   k.release = release;
   k.machine = machine;
   EXPECT_TRUE(HostinfoParseOSVersion(release, k.version));
   return k;
}

// Copies of one result. The texts are kept even when ok is false, because some tests check the
// detailed data of a call that failed.
struct Names {
   bool ok;
   std::string fullName;
   std::string shortName;
   std::string detailed;
};

// Reads the names with the host root set for just this call. The kernel is passed in, so the
// machine that runs the tests has no say in the result.
Names OSNamesUnder(const std::string &root, const HostinfoKernel &kernel)
{
   RootGuard guard(root);
   HostinfoOSNames names;
   // Zeroed first, so that a field the call leaves alone does not carry leftover stack bytes into
   // the strings below.
   memset(&names, 0, sizeof names);
   bool ok = HostinfoOSDataFor(kernel, &names);
   return {ok, names.fullName, names.shortName, names.detailedData};
}

/* An lsb_release stand-in that prints the files beside it. */
void WriteLsbRelease(const TempRoot &root, const char *sd, const char *si, const char *sr)
{
   // The script finds its answers through its own directory, so it works wherever the temporary
   // root lies. An empty argument makes an empty file, and lsb_release then prints nothing for
   // that option.
   root.Write("usr/bin/lsb_release",
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "case \"$1\" in\n"
              "-sd) cat \"$d/sd\" ;;\n"
              "-si) cat \"$d/si\" ;;\n"
              "-sr) cat \"$d/sr\" ;;\n"
              "esac\n",
              0755);
   root.Write("usr/bin/sd", sd);
   root.Write("usr/bin/si", si);
   root.Write("usr/bin/sr", sr);
}

/* ------------------------------------------------- distribution names */

struct DistroCase {
   const char *fixture;
   const char *description;   /* the full name after "Linux <release> " */
   // Ends in "-64" throughout, because the test uses Kernel's default machine, x86_64.
   const char *shortName;
};

TEST(HostinfoOSNames, DistributionFixtures)
{
   // The description is the field values joined by spaces, not the pretty name alone. For rhel92
   // these are the name, "9.2 (Plow)", "9.2", the pretty name and the cpe string, the same values
   // that DetailedDataOfOsRelease finds under separate keys.
   const DistroCase cases[] = {
      {"ubuntu2204", "Ubuntu 22.04.3 LTS Ubuntu 22.04 22.04.3 LTS (Jammy Jellyfish)",
       "ubuntu-64"},
      {"debian12", "Debian GNU/Linux 12 (bookworm) Debian GNU/Linux 12 12 (bookworm)",
       "debian12-64"},
      {"rhel92",
       "Red Hat Enterprise Linux 9.2 (Plow) 9.2 Red Hat Enterprise Linux 9.2 (Plow) "
       "cpe:/o:redhat:enterprise_linux:9::baseos",
       "rhel9-64"},
      {"sles15sp5",
       "SLES 15-SP5 15.5 SUSE Linux Enterprise Server 15 SP5 cpe:/o:suse:sles:15:sp5",
       "sles15-64"},
      {"opensuseleap", "openSUSE Leap 15.5 openSUSE Leap 15.5", "opensuse-64"},
      {"amazon1", "Amazon Linux AMI 2018.03 1 Amazon Linux 1", "amazonlinux2-64"},
      /* No os-release: the older identification files. */
      {"centos610", "CentOS release 6.10 (Final)", "centos6-64"},
      {"suse11old", "SUSE Linux Enterprise Desktop 11 (x86_64)", "sles11-64"},
   };
   for (const DistroCase &c : cases) {
      SCOPED_TRACE(c.fixture);
      Names n = OSNamesUnder(kFixtures + "/" + c.fixture, Kernel("6.8.0-31-generic"));
      EXPECT_TRUE(n.ok);
      EXPECT_EQ(n.fullName, std::string("Linux 6.8.0-31-generic ") + c.description);
      EXPECT_EQ(n.shortName, c.shortName);
   }
}

TEST(HostinfoOSNames, DetailedDataOfOsRelease)
{
   // Keys stand in alphabetical order with their values in single quotes. The machine x86_64 is
   // split into architecture X86 and bitness 64.
   Names n = OSNamesUnder(kFixtures + "/rhel92", Kernel("5.14.0-284.el9.x86_64"));
   EXPECT_EQ(n.detailed,
             "architecture='X86' bitness='64' "
             "cpeString='cpe:/o:redhat:enterprise_linux:9::baseos' "
             "distroAddlVersion='9.2 (Plow)' distroName='Red Hat Enterprise Linux' "
             "distroVersion='9.2' familyName='Linux' kernelVersion='5.14.0-284.el9.x86_64' "
             "prettyName='Red Hat Enterprise Linux 9.2 (Plow)'");
}

TEST(HostinfoOSNames, DetailedDataOfReleaseFile)
{
   // A release file has no keys, so its text becomes prettyName and distroName falls back to the
   // system name. The 6.10 in the text does not become a distroVersion: fields without a value are
   // left out.
   Names n = OSNamesUnder(kFixtures + "/centos610", Kernel("2.6.32-754.el6.x86_64"));
   EXPECT_EQ(n.detailed,
             "architecture='X86' bitness='64' distroName='Linux' familyName='Linux' "
             "kernelVersion='2.6.32-754.el6.x86_64' prettyName='CentOS release 6.10 (Final)'");
}

TEST(HostinfoOSNames, DetailedDataEscapesAndTrims)
{
   TempRoot root;
   // The value ends in three spaces, which must go, and holds an apostrophe, which must come out
   // as \' so that it does not close the quoted value. The single backslash in NAME must come out
   // doubled.
   root.Write("etc/os-release", "PRETTY_NAME=\"Joe's Linux   \"\nNAME=back\\slash\n");
   Names n = OSNamesUnder(root.Path(), Kernel("6.1.0", "i686"));
   // Neither value matches a known distribution, so the kernel's major version 6 picks the name.
   // The i686 machine gives no "-64".
   EXPECT_EQ(n.shortName, "other6xlinux");
   EXPECT_EQ(n.detailed,
             "architecture='X86' bitness='32' distroName='back\\\\slash' familyName='Linux' "
             "kernelVersion='6.1.0' prettyName='Joe\\'s Linux'");
}

TEST(HostinfoOSNames, NamesThatDoNotFitAreNotMade)
{
   TempRoot root;
   // With "Linux 6.1.0 " in front, 600 characters are more than the names have room for, so the
   // call returns false.
   root.Write("etc/os-release", "PRETTY_NAME=\"" + std::string(600, 'x') + "\"\n");
   Names n = OSNamesUnder(root.Path(), Kernel("6.1.0"));
   EXPECT_FALSE(n.ok);
   /* The detailed data is made all the same. */
   EXPECT_NE(n.detailed.find("prettyName='xxx"), std::string::npos);
}

TEST(HostinfoOSNames, KernelDefaultsWhenNothingIdentifies)
{
   TempRoot root;
   // Here lsb_release exists and runs but prints nothing, which must count the same as no answer.
   WriteLsbRelease(root, "", "", "");
   Names n = OSNamesUnder(root.Path(), Kernel("6.8.0"));
   EXPECT_TRUE(n.ok);
   EXPECT_EQ(n.fullName, "Linux 6.8.0 Other Linux 6.x kernel");
   EXPECT_EQ(n.shortName, "other6xlinux-64");

   // Major version 7 has no name of its own: the long name then shows major and minor, "7.1",
   // while the short name is other5xlinux.
   n = OSNamesUnder(root.Path(), Kernel("7.1.3"));
   EXPECT_EQ(n.fullName, "Linux 7.1.3 Other Linux 7.1 kernel");
   EXPECT_EQ(n.shortName, "other5xlinux-64");

   // Kernels 2.4 and 2.6 are told apart by their minor number, and a 32-bit machine gets no
   // suffix.
   n = OSNamesUnder(root.Path(), Kernel("2.4.20", "i686"));
   EXPECT_EQ(n.fullName, "Linux 2.4.20 Other Linux 2.4.x kernel");
   EXPECT_EQ(n.shortName, "other24xlinux");
}

TEST(HostinfoOSNames, DefaultLinuxByKernel)
{
   // The edges of the ranges: anything listed below 2.4 is "other", the development series 2.5
   // counts as 2.4, and the majors 0 and 7, which have no entry, share the fallback with major and
   // minor in the long name.
   struct Case {
      const char *release;
      const char *longName;
      const char *shortName;
   } cases[] = {
      {"1.2.13", "Other OSes", "other"},
      {"2.2.26", "Other OSes", "other"},
      {"2.4.37", "Other Linux 2.4.x kernel", "other24xlinux"},
      {"2.5.75", "Other Linux 2.4.x kernel", "other24xlinux"},
      {"2.6.32", "Other Linux 2.6.x kernel", "other26xlinux"},
      {"3.10.0", "Other Linux 3.x kernel", "other3xlinux"},
      {"4.19.0", "Other Linux 4.x kernel", "other4xlinux"},
      {"5.15.0", "Other Linux 5.x kernel", "other5xlinux"},
      {"6.8.0", "Other Linux 6.x kernel", "other6xlinux"},
      {"7.1.0", "Other Linux 7.1 kernel", "other5xlinux"},
      {"0.99.0", "Other Linux 0.99 kernel", "other5xlinux"},
   };
   for (const Case &c : cases) {
      char longName[128];
      char shortName[HOSTINFO_OS_NAME_LEN];
      // The kernel is x86_64, yet the expected short names have no "-64": the suffix is added
      // later, as "other6xlinux-64" in KernelDefaultsWhenNothingIdentifies shows.
      HostinfoDefaultLinux(Kernel(c.release), longName, sizeof longName, shortName,
                           sizeof shortName);
      EXPECT_STREQ(longName, c.longName) << c.release;
      EXPECT_STREQ(shortName, c.shortName) << c.release;
   }
}

TEST(HostinfoOSNames, OtherSystems)
{
   // The full name is the system name and release, and the short name takes the major number, 13
   // of "13.2-RELEASE". Unlike on Linux, the 64-bit machine adds no suffix.
   HostinfoKernel bsd = Kernel("13.2-RELEASE", "amd64");
   bsd.sysname = "FreeBSD";
   Names n = OSNamesUnder("/nonexistent-root", bsd);
   EXPECT_TRUE(n.ok);
   EXPECT_EQ(n.fullName, "FreeBSD 13.2-RELEASE");
   EXPECT_EQ(n.shortName, "freeBSD13");

   // SunOS 5.11 is Solaris 11, so the short name takes the minor number, not the major one.
   HostinfoKernel sun = Kernel("5.11", "i86pc");
   sun.sysname = "SunOS";
   n = OSNamesUnder("/nonexistent-root", sun);
   EXPECT_TRUE(n.ok);
   EXPECT_EQ(n.shortName, "solaris11");

   // An unknown system gets no names, but its detailed data is still made, with the system name
   // standing for both distribution and family.
   HostinfoKernel other = Kernel("1.0", "x86_64");
   other.sysname = "Plan9";
   n = OSNamesUnder("/nonexistent-root", other);
   EXPECT_FALSE(n.ok);
   EXPECT_EQ(n.detailed,
             "architecture='X86' bitness='64' distroName='Plan9' familyName='Plan9' "
             "kernelVersion='1.0'");
}

TEST(HostinfoOSNames, LsbReleaseOutput)
{
   TempRoot root;
   // The quotes around the description must be dropped. The full name takes the description alone;
   // id and release show up as distroName and distroVersion.
   WriteLsbRelease(root, "\"Fedora release 39 (Thirty Nine)\"\n", "Fedora\n", "39\n");
   Names n = OSNamesUnder(root.Path(), Kernel("6.5.6-300.fc39.x86_64"));
   EXPECT_EQ(n.fullName, "Linux 6.5.6-300.fc39.x86_64 Fedora release 39 (Thirty Nine)");
   EXPECT_EQ(n.shortName, "Fedora-64");
   EXPECT_NE(n.detailed.find("distroName='Fedora' distroVersion='39'"), std::string::npos);
}

TEST(HostinfoOSNames, OsReleaseAgainstLsbRelease)
{
   /* lsb_release with two non-empty slots (id and description). */
   struct Case {
      // The source with more non-empty values names the system: three against two, then two
      // against two, then one against two, where lsb_release wins.
      const char *osRelease;
      bool osReleaseWins;
   } cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04\"\n", true},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", true},   /* ties go to os-release */
      {"NAME=\"Ubuntu\"\n", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.osRelease);
      TempRoot root;
      // The empty last argument leaves the release slot unfilled, which keeps the count at two.
      WriteLsbRelease(root, "Pardus 2019\n", "Pardus\n", "");
      root.Write("etc/os-release", c.osRelease);
      Names n = OSNamesUnder(root.Path(), Kernel("6.1.0"));
      EXPECT_EQ(n.shortName, c.osReleaseWins ? "ubuntu-64" : "pardus-64");
   }
}

TEST(HostinfoOSNames, FourOsReleaseNamesSpareLsbRelease)
{
   /* An lsb_release that notes each run beside itself. */
   struct Case {
      // Four values are enough to skip lsb_release altogether. With three it is still run,
      // although os-release then wins, and with one its answer is used.
      const char *osRelease;
      bool lsbRuns;
      const char *shortName;
   } cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04\"\n"
       "BUILD_ID=7\n",
       false, "ubuntu-64"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04\"\n", true,
       "ubuntu-64"},
      {"NAME=\"Ubuntu\"\n", true, "pardus-64"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.osRelease);
      TempRoot root;
      root.Write("usr/bin/lsb_release",
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "echo \"$1\" >>\"$d/runs\"\n"
                 "case \"$1\" in\n"
                 "-sd) echo 'Pardus 2019' ;;\n"
                 "-si) echo Pardus ;;\n"
                 "esac\n",
                 0755);
      root.Write("etc/os-release", c.osRelease);
      Names n = OSNamesUnder(root.Path(), Kernel("6.1.0"));
      EXPECT_EQ(n.shortName, c.shortName);
      EXPECT_EQ(access((root.Path() + "/usr/bin/runs").c_str(), F_OK) == 0, c.lsbRuns);
   }
   /* Every fixture with four os-release names reads as before without lsb_release. */
   for (const char *fixture : {"ubuntu2204", "debian12", "rhel92", "sles15sp5"}) {
      // The fixture's os-release is copied into a root that also has a recording lsb_release. All
      // three texts must equal those read from the fixture directory, and the missing runs file
      // proves that the script was not started.
      SCOPED_TRACE(fixture);
      TempRoot root;
      std::ifstream in(kFixtures + "/" + fixture + "/etc/os-release", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      root.Write("etc/os-release", text);
      root.Write("usr/bin/lsb_release", "#!/bin/sh\necho run >>\"$(dirname \"$0\")/runs\"\n",
                 0755);
      Names withScript = OSNamesUnder(root.Path(), Kernel("6.8.0-31-generic"));
      Names fixtureNames = OSNamesUnder(kFixtures + "/" + fixture, Kernel("6.8.0-31-generic"));
      EXPECT_EQ(withScript.fullName, fixtureNames.fullName);
      EXPECT_EQ(withScript.shortName, fixtureNames.shortName);
      EXPECT_EQ(withScript.detailed, fixtureNames.detailed);
      EXPECT_NE(access((root.Path() + "/usr/bin/runs").c_str(), F_OK), 0);
   }
}

TEST(HostinfoOSNames, OsReleaseQuoting)
{
   TempRoot root;
   /* A quoted value runs to the last quote of its line; no final newline. */
   root.Write("etc/os-release", "PRETTY_NAME=\"Say \"hi\" OS\" trailing\nNAME=Plain");
   std::optional<HostinfoDistroData> d;
   {
      // The root is needed just for this read; ending the guard here leaves room for the second
      // guard further down.
      RootGuard guard(root.Path());
      d = HostinfoReadDistroFile(true, "/etc/os-release", hostinfoOsReleaseKeys);
   }
   ASSERT_TRUE(d.has_value());
   // Slots follow the order of the key table, where PRETTY_NAME is 0 and NAME is 1. The word after
   // the last quote is dropped, and the inner quotes stay.
   EXPECT_EQ(d->slots[0], "Say \"hi\" OS");
   EXPECT_EQ(d->slots[1], "Plain");
   // The long text is the values joined by one space, without their keys or outer quotes.
   EXPECT_EQ(d->longText, "Say \"hi\" OS Plain");

   // An opening quote with no closing one makes the whole file unreadable, even though the
   // VERSION_ID line after it is well formed.
   root.Write("etc/os-release", "NAME=\"Broken\nVERSION_ID=1\n");
   RootGuard guard(root.Path());
   EXPECT_FALSE(HostinfoReadDistroFile(true, "/etc/os-release", hostinfoOsReleaseKeys));
   /* Strict mode wants a key; plain mode takes the whole file. */
   root.Write("etc/os-release", "nothing here\n");
   EXPECT_FALSE(HostinfoReadDistroFile(true, "/etc/os-release", hostinfoOsReleaseKeys));
   // The same file now succeeds: without strict mode a file with no known key is taken whole,
   // final newline included, and wholeFile tells the caller so.
   d = HostinfoReadDistroFile(false, "/etc/os-release", hostinfoDistroKeys);
   ASSERT_TRUE(d.has_value());
   EXPECT_TRUE(d->wholeFile);
   EXPECT_EQ(d->longText, "nothing here\n");
   /* Missing and empty files give nothing, and errno is kept. */
   root.Write("etc/empty-release", "");
   // An arbitrary value set beforehand; a failed open inside the reader would otherwise replace
   // it.
   errno = 1234;
   EXPECT_FALSE(HostinfoReadDistroFile(false, "/etc/empty-release", hostinfoDistroKeys));
   EXPECT_FALSE(HostinfoReadDistroFile(false, "/etc/missing-release", hostinfoDistroKeys));
   EXPECT_EQ(errno, 1234);
}

/* Lines come in pieces of at most 1,023 bytes: a piece that ends at
 * neither a newline nor the end of the file is a line too long, and the
 * piece after it is read as a line of its own. */
TEST(HostinfoOSNames, OsReleaseLongLines)
{
   // The lengths sit on both sides of the limit. "NAME=" and 1,017 letters make 1,022 bytes, which
   // leaves room for a newline in a piece of 1,023; one letter more fills the piece before its
   // newline is reached.
   const std::string name1022 = "NAME=" + std::string(1017, 'n');
   const std::string name1023 = "NAME=" + std::string(1018, 'n');
   struct Case {
      // A piece that is too long spoils the file when it begins with a wanted key. The PRETTY_X
      // line is 9 + 1,014 = 1,023 bytes under an unknown key, so it is passed over and "NAME=Tail"
      // counts as the next line. The row of 1,023 '#' is passed over in the same way.
      std::string text;
      bool read;
      std::string name;   // slot 1 when read
   } cases[] = {
      {name1022 + "\n", true, name1022.substr(5)},
      {name1022, true, name1022.substr(5)},           // last line, no newline
      {name1023, false, ""},                          // fills the reader's buffer
      {name1023 + "\n", false, ""},
      {"NAME=" + std::string(1500, 'x') + "\n", false, ""},
      {"PRETTY_X=" + std::string(1014, 'a') + "NAME=Tail\n", true, "Tail"},
      {"VERSION_ID=\"1\"\n" + std::string(1023, '#') + "\nNAME=Last", true, "Last"},
   };
   for (const Case &c : cases) {
      // The label holds the first 40 bytes and the size, since the texts differ mainly in length
      // and would flood the output.
      SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
      TempRoot root;
      root.Write("etc/os-release", c.text);
      RootGuard guard(root.Path());
      std::optional<HostinfoDistroData> d =
         HostinfoReadDistroFile(true, "/etc/os-release", hostinfoOsReleaseKeys);
      // An assertion, not an expectation: it leaves the test when a value is missing, so the
      // dereference below is not reached with an empty result.
      ASSERT_EQ(d.has_value(), c.read);
      if (c.read) {
         EXPECT_EQ(d->slots[1], c.name);
      }
   }
}

TEST(HostinfoOSNames, PickShortName)
{
   // Overlapping descriptions must be told apart, such as Red Hat Enterprise Linux from Red Hat
   // Linux, or openSUSE from SUSE Linux. Some names have a lowest number: Debian 3.1 gives debian4
   // and Amazon Linux 1 gives amazonlinux2.
   struct Case {
      const char *description;
      // Null when no version was found. SLES, Oracle and Asianux entries then still take a number
      // from the description, as "12 SP5" gives sles12, while CentOS and Red Hat entries get the
      // bare name.
      const char *version;
      // Null means the description is not recognised, and the caller has to choose a name by other
      // means.
      const char *expected;
   } cases[] = {
      {"Red Hat Enterprise Linux release 9.2", "9.2", "rhel9"},
      {"Red Hat Enterprise Linux", nullptr, "rhel"},
      {"Red Hat Linux release 9", nullptr, "redhat"},
      {"CentOS Linux release 7.9", "7.9", "centos7"},
      {"CentOS release 5.11", nullptr, "centos"},
      {"Debian GNU/Linux 3.1", "3.1", "debian4"},
      {"Debian GNU/Linux", nullptr, "debian4"},
      {"Debian GNU/Linux 11", "11", "debian11"},
      {"Amazon Linux 1", "1", "amazonlinux2"},
      {"Amazon Linux 2023", "2023", "amazonlinux2023"},
      {"SUSE Linux Enterprise Desktop 15 SP5", "15", "sles15"},
      {"SUSE Linux Enterprise Server for SAP Applications 12 SP5", nullptr, "sles12"},
      {"SUSE Linux Enterprise Micro", nullptr, "sles"},
      {"Novell SUSE Linux Desktop", nullptr, "nld9"},
      {"SUSE Linux 9.3", nullptr, "suse"},
      {"openSUSE Leap", nullptr, "opensuse"},
      {"Oracle Linux Server 8.7", "8.7", "oraclelinux8"},
      {"Enterprise Linux Enterprise Linux Server release 5", nullptr, "oraclelinux5"},
      {"Asianux Server 4", nullptr, "asianux4"},
      {"Asianux 2", nullptr, "asianux"},
      {"Rocky Linux 9.2 (Blue Onyx)", "9.2", "rockyLinux"},
      {"AlmaLinux 9.2", "9.2", "almaLinux"},
      {"Norvane Aurel 5", "5", "norvane-aurel"},
      {"BigCloud Enterprise Linux 8", "8", "other6xlinux"},
      {"Linux Mint 21", "21", nullptr},
   };
   // The kernel matters for the BigCloud entry, which is named after it: version 6.8.0 gives
   // other6xlinux.
   HostinfoKernel kernel = Kernel("6.8.0");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.description);
      // The preset text shows that a refused description leaves the output as it was.
      char out[HOSTINFO_OS_NAME_LEN] = "untouched";
      bool picked = HostinfoPickShortName(kernel, c.description, c.version, out, sizeof out);
      EXPECT_EQ(picked, c.expected != nullptr);
      EXPECT_STREQ(out, c.expected != nullptr ? c.expected : "untouched");
   }
}

TEST(HostinfoOSNames, PublicNamesAreKeptForTheProcess)
{
   // The names are cached on first use, so they are read in a child and the parent's cache stays
   // unfilled. The real kernel and machine are used here, which is why the full name is searched
   // for a part and the short name is compared over the 8 letters of "debian12", without any
   // suffix.
   EXPECT_EXIT(
      {
         HostPath_SetRoot((kFixtures + "/debian12").c_str());
         char *full = Hostinfo_GetOSFullName();
         char *shortName = Hostinfo_GetOSShortName();
         char *detailed = Hostinfo_GetOSDetailedData();
         /* A later change of the host does not change the kept names. */
         HostPath_SetRoot((kFixtures + "/ubuntu2204").c_str());
         char *again = Hostinfo_GetOSShortName();
         bool good = full != nullptr && shortName != nullptr && detailed != nullptr &&
                     strstr(full, "Debian GNU/Linux 12 (bookworm)") != nullptr &&
                     strncmp(shortName, "debian12", 8) == 0 && strcmp(again, shortName) == 0 &&
                     strstr(detailed, "distroVersion='12'") != nullptr;
         _exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

/* ------------------------------------------------------ kernel version */

TEST(HostinfoKernelVersion, Parse)
{
   struct Case {
      const char *release;
      // Major, minor, patch and the number after the first hyphen. Parts that are absent become 0,
      // as in "5.4", and text after the fourth number, such as ".el8.x86_64", is ignored.
      int32_t v[4];
   } cases[] = {
      {"6.8.0", {6, 8, 0, 0}},
      {"4.18.0-513.el8.x86_64", {4, 18, 0, 513}},
      {"5.15.0-91-generic", {5, 15, 0, 91}},
      {"5.4", {5, 4, 0, 0}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.release);
      // Preset to -1, so a zero in the result must have been written by the parser.
      int32_t v[4] = {-1, -1, -1, -1};
      ASSERT_TRUE(HostinfoParseOSVersion(c.release, v));
      EXPECT_EQ(std::vector<int32_t>(v, v + 4), std::vector<int32_t>(c.v, c.v + 4));
   }
   int32_t v[4];
   EXPECT_FALSE(HostinfoParseOSVersion("bogus", v));
}

TEST(HostinfoKernelVersion, Public)
{
   struct utsname u;
   ASSERT_EQ(uname(&u), 0);
   int32_t v[4];
   // The expected values come from the running kernel itself, since this public call is not given
   // a fixture.
   ASSERT_TRUE(HostinfoParseOSVersion(u.release, v));
   for (unsigned int i = 0; i < 4; i++) {
      EXPECT_EQ(Hostinfo_OSVersion(i), v[i]);
   }
   // Index 4 is one past the last number and must give 0, not whatever lies behind the array.
   EXPECT_EQ(Hostinfo_OSVersion(4), 0);
   EXPECT_STREQ(Hostinfo_OSVersionString(), u.release);
   EXPECT_EQ(Hostinfo_GetSystemBitness(), HostinfoBitnessOf(u.machine));
   EXPECT_EQ(Hostinfo_OSIsBasalt(), strcmp(u.sysname, "Basalt") == 0);
}

/* -------------------------------------------------- machine identifier */

void WriteInterface(const TempRoot &root, const std::string &name, const char *type,
                    const char *address, bool physical)
{
   // Mirrors the kernel's layout. The type file holds the hardware type, 1 for Ethernet and 772
   // for loopback, and the device entry is what marks an interface as backed by hardware.
   std::string base = "sys/class/net/" + name;
   root.Write(base + "/type", std::string(type) + "\n");
   root.Write(base + "/address", std::string(address) + "\n");
   if (physical) {
      root.Mkdir(base + "/device");
   }
}

uint64_t ExpectedID(const uint8_t mac[6])
{
   // The six address bytes are copied in memory order, so the number depends on the machine's byte
   // order while the layout does not. On a little-endian machine 52:54:00:12:34:56 gives
   // 0x0000563412005452.
   uint8_t bytes[8] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0, 0};
   uint64_t id;
   memcpy(&id, bytes, sizeof id);
   return id;
}

TEST(HostinfoMachineID, FirstNonLoopbackAddressWithoutEthNames)
{
   TempRoot root;
   WriteInterface(root, "lo", "772", "00:00:00:00:00:00", false);
   // A usable Ethernet address, but with no device entry, so the hardware interface enp3s0 must be
   // preferred.
   WriteInterface(root, "docker0", "1", "02:42:ac:11:00:01", false);
   WriteInterface(root, "enp3s0", "1", "52:54:00:12:34:56", true);
   // Hardware without an address: all zeros identifies nothing and must not be chosen.
   WriteInterface(root, "wlp2s0", "1", "00:00:00:00:00:00", true);
   RootGuard guard(root.Path());
   uint64_t id = 1;
   ASSERT_EQ(HostinfoObtainHardwareID(&id), 0);
   const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
   EXPECT_EQ(id, ExpectedID(mac));
   /* The 12-byte layout: the address first in memory, then two zero bytes. */
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&id);
   EXPECT_EQ(memcmp(bytes, mac, 6), 0);
   EXPECT_EQ(bytes[6], 0);
   EXPECT_EQ(bytes[7], 0);
}

TEST(HostinfoMachineID, EthNamesComeFirstAndVirtualLast)
{
   TempRoot root;
   WriteInterface(root, "enp0s1", "1", "52:54:00:00:00:01", true);
   // The name outranks the hardware: eth1 has no device entry and is still taken before enp0s1,
   // which has one.
   WriteInterface(root, "eth1", "1", "52:54:00:00:00:02", false);
   {
      RootGuard guard(root.Path());
      uint64_t id = 0;
      ASSERT_EQ(HostinfoObtainHardwareID(&id), 0);
      const uint8_t eth1[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x02};
      EXPECT_EQ(id, ExpectedID(eth1));
   }

   TempRoot virt;
   // A virtual interface is better than none. It wins here because bond0 has an address that does
   // not parse and ib0, though backed by hardware, has 20 bytes instead of 6. Its name contains
   // "eth" but does not begin with it.
   WriteInterface(virt, "veth9", "1", "aa:bb:cc:dd:ee:ff", false);
   WriteInterface(virt, "bond0", "1", "not an address", false);
   WriteInterface(virt, "ib0", "32", "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01",
                  true);
   RootGuard guard(virt.Path());
   uint64_t id = 0;
   ASSERT_EQ(HostinfoObtainHardwareID(&id), 0);
   const uint8_t veth[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
   EXPECT_EQ(id, ExpectedID(veth));
}

TEST(HostinfoMachineID, NoUsableInterfaceGivesZero)
{
   TempRoot root;
   WriteInterface(root, "lo", "772", "00:00:00:00:00:00", false);
   RootGuard guard(root.Path());
   // Starts at a nonzero value, so the check below proves that the failing call clears it.
   uint64_t id = 7;
   EXPECT_EQ(HostinfoObtainHardwareID(&id), ENODEV);
   EXPECT_EQ(id, 0u);
}

TEST(HostinfoMachineID, HostNameHash)
{
   // The hash starts at 5381 and takes each byte as h * 33 + byte. The empty name gives the start
   // value, and "a" gives 177573 + 97 = 177670.
   EXPECT_EQ(HostinfoHostNameHash(""), 5381u);
   EXPECT_EQ(HostinfoHostNameHash("a"), 5381u * 33 + 'a');
   /* Bytes count as unsigned; the sum wraps at 32 bits. */
   EXPECT_EQ(HostinfoHostNameHash("\xc3\xa9"), (5381u * 33 + 0xc3) * 33 + 0xa9);
   // The loop works out the expected value in 32-bit arithmetic. The name is long enough to wrap:
   // 5381 * 33^4 is about 6.4 billion, past the 32-bit limit of some 4.3 billion by the fourth
   // byte.
   uint32_t h = 5381;
   for (const char *p = "a-rather-long-host-name.example.com"; *p != '\0'; p++) {
      h = h * 33 + (unsigned char)*p;
   }
   EXPECT_EQ(HostinfoHostNameHash("a-rather-long-host-name.example.com"), h);
}

/* In a child: the pair is computed once, from the host as it was then. */
[[noreturn]] void CheckPublicMachineID(const std::string &rootPath)
{
   // Expectations that fail in a child do not reach the parent's results, so everything is
   // gathered into one exit status.
   HostPath_SetRoot(rootPath.c_str());
   uint32_t hash1, hash2;
   uint64_t hw1, hw2;
   Hostinfo_MachineID(&hash1, &hw1);
   // With the root gone, a fresh computation would look at the real host's interfaces. An equal
   // second pair therefore shows that the first was kept.
   HostPath_SetRoot(nullptr);
   Hostinfo_MachineID(&hash2, &hw2);
   // Must stay the same as the address PublicPairIsKept writes for ens5.
   const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
   char *name = Hostinfo_HostName();
   // Without a host name the hash half of the pair is expected to be 0.
   uint32_t expectHash = name != nullptr ? HostinfoHostNameHash(name) : 0;
   free(name);
   bool good = hw1 == ExpectedID(mac) && hw2 == hw1 && hash1 == hash2 && hash1 == expectHash;
   _exit(good ? 0 : 1);
}

TEST(HostinfoMachineID, PublicPairIsKept)
{
   /* The pair is kept per process: a child forked from a process that has
    * computed it already would only see the parent's. */
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   TempRoot root;
   WriteInterface(root, "ens5", "1", "0a:1b:2c:3d:4e:5f", true);
   EXPECT_EXIT(CheckPublicMachineID(root.Path()), ::testing::ExitedWithCode(0), "");
}

/* ------------------------------------------------------------- /proc */

const char kCpuinfo[] =
   "processor\t: 0\n"
   "vendor_id\t: GenuineIntel\n"
   "model name\t: Test CPU A @ 2.90GHz\n"
   "cpu MHz\t\t: 2893.202\n"
   "\n"
   "processor\t: 1\n"
   "vendor_id\t: GenuineIntel\n"
   "model name\t:   Test CPU B   \n"
   "cpu MHz\t\t: 2893.5\n"
   "\n";

TEST(HostinfoProc, CpuInfoFields)
{
   TempRoot root;
   root.Write("proc/cpuinfo", kCpuinfo);
   RootGuard guard(root.Path());

   // Turns a missing description into a text that can be compared, and frees the string, which
   // belongs to the caller.
   auto description = [](int n) {
      char *d = Hostinfo_GetCpuDescription(n);
      std::string s = d != nullptr ? d : "(null)";
      free(d);
      return s;
   };
   EXPECT_EQ(description(0), "Test CPU A @ 2.90GHz");
   EXPECT_EQ(description(1), "Test CPU B");
   EXPECT_EQ(description(5), "Test CPU B");   /* fewer processors: the last one */
   EXPECT_EQ(description(-1), "(null)");

   uint32_t mhz = 0;
   EXPECT_TRUE(Hostinfo_GetCpuMHz(0, &mhz));
   EXPECT_EQ(mhz, 2893u);
   EXPECT_TRUE(Hostinfo_GetCpuMHz(1, &mhz));
   EXPECT_EQ(mhz, 2894u);   /* half rounds up */
   // A field that no processor has gives no value instead of an empty one.
   EXPECT_FALSE(HostinfoGetCpuInfo(0, "bogomips").has_value());

   // A model name without a speed line: the speed look-up must fail, not report the earlier
   // number.
   root.Write("proc/cpuinfo", "model name : x\n");
   EXPECT_FALSE(Hostinfo_GetCpuMHz(0, &mhz));
}

/* One read for every processor gives what the per-processor look-ups give. */
TEST(HostinfoProc, CpuInfoAllMatchesEachProcessor)
{
   TempRoot root;
   RootGuard guard(root.Path());
   // Two complete processors, then a file with neither a processor line nor a speed, then an empty
   // file. The call must succeed on all three.
   for (const char *text : {kCpuinfo, "model name : x\n", ""}) {
      root.Write("proc/cpuinfo", text);
      // One more than the two processors listed, so the repetition of the last processor is
      // compared as well.
      constexpr int kCount = 3;
      uint32_t mhz[kCount];
      char *desc[kCount];
      ASSERT_TRUE(Hostinfo_GetCpuInfoAll(kCount, mhz, desc));
      for (int i = 0; i < kCount; i++) {
         uint32_t one = 0;
         if (!Hostinfo_GetCpuMHz(i, &one)) {
            // The single look-up reports a missing speed by returning false, the bulk call by
            // storing 0. Setting 0 here makes the two comparable.
            one = 0;
         }
         EXPECT_EQ(mhz[i], one) << text << i;
         char *d = Hostinfo_GetCpuDescription(i);
         EXPECT_EQ(desc[i] != nullptr ? std::string(desc[i]) : "(null)",
                   d != nullptr ? std::string(d) : "(null)")
            << text << i;
         free(d);
         // The bulk call hands over one string per processor, or null, and the caller frees them
         // one by one.
         free(desc[i]);
      }
   }
   root.Write("proc/cpuinfo", kCpuinfo);
   // A file that cannot be opened is a failure, unlike an empty one, and the outputs must still be
   // set to 0 and null so that the caller can free them blindly.
   HostPath_SetRoot("/nonexistent-root");
   uint32_t mhz = 1;
   char *desc = nullptr;
   EXPECT_FALSE(Hostinfo_GetCpuInfoAll(1, &mhz, &desc));
   EXPECT_EQ(mhz, 0u);
   EXPECT_EQ(desc, nullptr);
}

TEST(HostinfoProc, NumCPUs)
{
   // The count is cached for the process: the child runs this test alone,
   // so that no earlier test's count is in it.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   TempRoot root;
   root.Write("proc/cpuinfo", kCpuinfo);
   std::string rootPath = root.Path();
   // The order matters. The failed count of -1 must not be cached, or the second call would not
   // find 2; the 2 must be cached, or the third call would count the real host's processors.
   EXPECT_EXIT(
      {
         HostPath_SetRoot("/nonexistent-root");
         int missing = Hostinfo_NumCPUs();
         HostPath_SetRoot(rootPath.c_str());
         int two = Hostinfo_NumCPUs();
         HostPath_SetRoot(nullptr);
         int kept = Hostinfo_NumCPUs();
         _exit(missing == -1 && two == 2 && kept == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   // Back in the parent, where no root is set, this counts the processors of the real host.
   EXPECT_GE(Hostinfo_NumCPUs(), 1);
}

/* At start the processor count and every processor's look-up that follows
 * it share one read of the file; a later look-up reads it anew.  Line ends
 * of every form split lines as the line reader does. */
TEST(HostinfoProc, CountAndEveryProcessorShareOneRead)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   TempRoot root;
   // The first processor's lines end in CR LF, a lone CR and LF in turn, and the last line has no
   // end at all. A reader that missed the lone CR would run the model name and the speed together.
   root.Write("proc/cpuinfo", "processor : 0\r\nmodel name : A\rcpu MHz : 1000\n"
                              "processor : 1\nmodel name : B\ncpu MHz : 2000.5");
   std::string rootPath = root.Path();
   std::string file = rootPath + "/proc/cpuinfo";
   // The file is replaced between the count and the look-up. The first look-up must still give A
   // and B, with 2000.5 rounded to 2001, from the text the count read. The second must read C, the
   // one processor left, and repeat it for both entries.
   EXPECT_EXIT(
      {
         HostPath_SetRoot(rootPath.c_str());
         int count = Hostinfo_NumCPUs();
         FILE *f = fopen(file.c_str(), "w");
         fputs("processor : 0\nmodel name : C\ncpu MHz : 3000\n", f);
         fclose(f);
         uint32_t mhz[2];
         char *desc[2];
         bool first = Hostinfo_GetCpuInfoAll(2, mhz, desc);
         bool kept = first && mhz[0] == 1000 && mhz[1] == 2001 && desc[0] != nullptr &&
                     strcmp(desc[0], "A") == 0 && desc[1] != nullptr && strcmp(desc[1], "B") == 0;
         free(desc[0]);
         free(desc[1]);
         bool again = Hostinfo_GetCpuInfoAll(2, mhz, desc);
         bool anew = again && mhz[0] == 3000 && mhz[1] == 3000 && strcmp(desc[1], "C") == 0;
         free(desc[0]);
         free(desc[1]);
         _exit(count == 2 && kept && anew ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostinfoProc, MemInfo)
{
   TempRoot root;
   RootGuard guard(root.Path());
   uint32_t kb = 1;
   EXPECT_FALSE(HostinfoGetMemInfo(&kb));   /* no file */
   EXPECT_EQ(kb, 0u);

   // "SwapCached:" ends in the wanted key, so a search that is not tied to the start of the line
   // would wrongly report 7.
   root.Write("proc/meminfo", "MemTotal: 100 kB\nSwapCached:\t  7 kB\n");
   EXPECT_FALSE(HostinfoGetMemInfo(&kb));
   root.Write("proc/meminfo", "MemTotal: 100 kB\nCached:\t x kB\n");
   EXPECT_FALSE(HostinfoGetMemInfo(&kb));
   // Larger than the 4,294,967,295 that 32 bits hold, so the value must be refused and not
   // wrapped.
   root.Write("proc/meminfo", "MemTotal: 100 kB\nCached: 99999999999 kB\n");
   EXPECT_FALSE(HostinfoGetMemInfo(&kb));
   // The wanted line is neither first nor last and has mixed tabs and spaces before its number.
   root.Write("proc/meminfo", "MemTotal: 100 kB\nBuffers: 5 kB\nCached:\t \t 4096 kB\n"
                              "SwapCached: 7 kB\n");
   EXPECT_TRUE(HostinfoGetMemInfo(&kb));
   EXPECT_EQ(kb, 4096u);

   uint32_t minSize = 0, maxSize = 0, current = 0;
   EXPECT_TRUE(Hostinfo_GetMemoryInfoInPages(&minSize, &maxSize, &current));
   EXPECT_EQ(minSize, 128u);
   // Pages are 4 KiB here: 256 of them make 1 MiB, so 8 * 256 = 2,048 make 8 MiB. In the same unit
   // the fixture's 4,096 kB of cache are 1,024 pages.
   EXPECT_EQ(maxSize % (8 * 256), 0u);   /* whole multiples of 8 MiB */
   EXPECT_GE(current, 1024u);            /* the fixture's 4 MiB of cache at least */
   // Null is accepted for outputs the caller does not want.
   EXPECT_TRUE(Hostinfo_GetSwapInfoInPages(nullptr, nullptr));
}

TEST(HostinfoProc, UpTime)
{
   // Seconds with a fraction become whole microseconds, so 12345.67 gives 12,345,670,000. The
   // second number in the file is ignored, and text that is not a number gives 0.
   EXPECT_EQ(HostinfoParseUptime("12345.67 54321.00\n"), 12345670000);
   EXPECT_EQ(HostinfoParseUptime("garbage"), 0);

   TempRoot root;
   root.Write("proc/uptime", "42.5 1.0\n");
   std::string rootPath = root.Path();
   // The missing file comes first: it must give 0 without keeping the next call from reading 42.5
   // seconds as 42,500,000 microseconds.
   EXPECT_EXIT(
      {
         HostPath_SetRoot("/nonexistent-root");
         int64_t none = Hostinfo_SystemUpTime();
         HostPath_SetRoot(rootPath.c_str());
         int64_t fixture = Hostinfo_SystemUpTime();
         _exit(none == 0 && fixture == 42500000 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostinfoProc, Clocks)
{
   uint64_t a = Hostinfo_SystemTimerNS();
   uint64_t b = Hostinfo_SystemTimerNS();
   // Equal readings are allowed, since two calls can fall on the same clock tick.
   EXPECT_LE(a, b);
   int64_t now;
   Hostinfo_GetTimeOfDay(&now);
   // The time is in microseconds, and time() drops the fraction of a second, so the two may differ
   // by up to a second before any delay between the calls.
   EXPECT_NEAR((double)now / 1e6, (double)time(nullptr), 2.0);
   // The host's load cannot be known beforehand, so this and the logging calls below are merely
   // run, without a check on their result.
   uint32_t load = 0;
   Hostinfo_GetLoadAverage(&load);
   Hostinfo_LogLoadAverage();
   Hostinfo_LogMemUsage();
}

/* ------------------------------------------------------------- CPUID */

TEST(HostinfoCpuid, Dump)
{
#if defined(__x86_64__) || defined(__i386__)
   char *s = Hostinfo_GetCpuidStr();
   ASSERT_NE(s, nullptr);
   // One group per CPUID leaf: the leaf in 8 hex digits, a colon, and four registers of 8 digits
   // each, with dashes between the groups.
   EXPECT_TRUE(std::regex_match(s, std::regex("[0-9A-F]{8}:[0-9A-F]{32}"
                                              "(-[0-9A-F]{8}:[0-9A-F]{32})*")))
      << s;
   EXPECT_EQ(strncmp(s, "00000000:", 9), 0);
   free(s);

   HostinfoCpuIdInfo info;
   ASSERT_TRUE(Hostinfo_GetCpuid(&info));
   // The base fields alone, without the extended family and model bits. A version word of
   // 0x000906EA gives family 6, model 14 and stepping 10.
   EXPECT_EQ(info.family, (info.version >> 8) & 0xF);
   EXPECT_EQ(info.model, (info.version >> 4) & 0xF);
   EXPECT_EQ(info.stepping, info.version & 0xF);
#else
   GTEST_SKIP() << "no CPUID here";
#endif
}

/* ------------------------------------------ host, process and user */

TEST(HostinfoIdentity, NamesAndPaths)
{
   char *host = Hostinfo_HostName();
   ASSERT_NE(host, nullptr);
   EXPECT_GT(strlen(host), 0u);
   free(host);
   EXPECT_EQ(Hostinfo_NameGet(), Hostinfo_NameGet());

   char *user = Hostinfo_GetUser();
   ASSERT_NE(user, nullptr);
   struct passwd *pw = getpwuid(getuid());
   // A user id may have no passwd entry, as happens in containers; there is then nothing to
   // compare the name with.
   if (pw != nullptr) {
      EXPECT_STREQ(user, pw->pw_name);
   }
   free(user);

   char exe[PATH_MAX];
   // readlink does not end the text with a zero byte, so one byte is held back for it and filled
   // in below.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';
   char *module = Hostinfo_GetModulePath(HOSTINFO_PRIV_CURRENT);
   ASSERT_NE(module, nullptr);
   EXPECT_STREQ(module, exe);
   free(module);
   module = Hostinfo_GetModulePath(HOSTINFO_PRIV_SUPERUSER);
   EXPECT_STREQ(module, exe);
   free(module);
   // The two named privilege values above give the same path; another value gives null.
   EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);

   // The address of a function in the library must lead to the library's own file. This needs the
   // tests linked against the shared library, not a static one.
   char *lib = Hostinfo_GetLibraryPath(reinterpret_cast<void *>(&Hostinfo_NumCPUs));
   ASSERT_NE(lib, nullptr);
   EXPECT_NE(strstr(lib, "libnorvane.so"), nullptr) << lib;
   free(lib);
}

TEST(HostinfoIdentity, ProcessIsAlive)
{
   EXPECT_EQ(Hostinfo_ProcessIsAlive(getpid()), HOSTINFO_PROCESS_QUERY_ALIVE);
   // Process 1 normally belongs to root. An ordinary user may not signal it, and it must still
   // count as alive.
   EXPECT_EQ(Hostinfo_ProcessIsAlive(1), HOSTINFO_PROCESS_QUERY_ALIVE);

   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      _exit(0);
   }
   // The child has to be waited for first: until then it remains as a zombie and its pid still
   // exists.
   ASSERT_EQ(waitpid(child, nullptr, 0), child);
   EXPECT_EQ(Hostinfo_ProcessIsAlive(child), HOSTINFO_PROCESS_QUERY_DEAD);
   /* 0 and negative numbers are process groups, not processes. */
   EXPECT_EQ(Hostinfo_ProcessIsAlive(0), HOSTINFO_PROCESS_QUERY_UNKNOWN);
   EXPECT_EQ(Hostinfo_ProcessIsAlive(-1), HOSTINFO_PROCESS_QUERY_UNKNOWN);

   HostinfoProcessQuery q = Hostinfo_ProcessQueryBegin();
   ASSERT_NE(q, nullptr);
   EXPECT_EQ(Hostinfo_ProcessQueryIsAlive(q, getpid()), HOSTINFO_PROCESS_QUERY_ALIVE);
   Hostinfo_ProcessQueryEnd(q);
   // The address of a local variable is not a handle that Begin returned, and ending it must stop
   // the program with a message naming the module.
   EXPECT_DEATH(Hostinfo_ProcessQueryEnd(reinterpret_cast<HostinfoProcessQuery>(&q)),
                "VERIFY lib/system/hostinfoPosix:");
}

/* ------------------------------------------------- process management */

TEST(HostinfoProcess, CommandOutput)
{
   // Newlines are removed and the lines run together, so "a" and "b" come back as "ab".
   EXPECT_EQ(HostinfoGetCmdOutput("printf 'a\\nb\\n'").value_or("none"), "ab");
   // A command that succeeds but prints nothing gives no value, the same as having no output to
   // use.
   EXPECT_FALSE(HostinfoGetCmdOutput("true").has_value());
}

TEST(HostinfoProcess, ExecuteKeepsOnlyTheGivenDescriptors)
{
   int kept = open("/dev/null", O_RDONLY);
   int dropped = open("/dev/null", O_RDONLY);
   // Numbers 0 to 2 are the standard streams, so descriptors below 3 would not show whether the
   // keep list is followed.
   ASSERT_GE(kept, 3);
   ASSERT_GE(dropped, 3);
   // The shell looks at its own descriptors and exits with 0 only if the kept one is open and the
   // other is closed.
   std::string script = "test -e /proc/self/fd/" + std::to_string(kept) +
                        " && ! test -e /proc/self/fd/" + std::to_string(dropped);
   char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                   const_cast<char *>(script.c_str()), nullptr};
   // The result is a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS below.
   int status = Hostinfo_Execute("/bin/sh", argv, true, &kept, 1);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   close(kept);
   close(dropped);

   char *fail[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                   const_cast<char *>("exit 3"), nullptr};
   status = Hostinfo_Execute("/bin/sh", fail, true, nullptr, 0);
   EXPECT_EQ(WEXITSTATUS(status), 3);
   char *missing[] = {const_cast<char *>("nope"), nullptr};
   status = Hostinfo_Execute("/nonexistent/program", missing, true, nullptr, 0);
   // 127 is the shell's customary code for a program that could not be found.
   EXPECT_EQ(WEXITSTATUS(status), 127);
   EXPECT_EQ(Hostinfo_Execute(nullptr, nullptr, true, nullptr, 0), 1);
}

#if defined(__x86_64__) && defined(SYS_iopl)
/* In a child in which the kernel refuses iopl, as kernels built without it
 * and locked-down containers do: a program still starts. */
[[noreturn]] void ExecuteWithoutIopl()
{
   // Loads the system call number and compares it with iopl. On a match the next instruction
   // returns ENOSYS; otherwise one instruction is skipped and the call is allowed.
   struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
   };
   struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
   // Without new-privileges switched off first, the kernel refuses a filter from an unprivileged
   // process. Exit codes keep the causes apart: 2 for a filter that cannot be installed, 3 for one
   // that has no effect, 1 for a program that did not run.
   if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(2);
   }
   if (syscall(SYS_iopl, 0) == 0 || errno != ENOSYS) {
      _exit(3);
   }
   char *argv[] = {const_cast<char *>("true"), nullptr};
   // The filter is inherited through fork and exec, so the started program's side is refused iopl
   // as well.
   int status = Hostinfo_Execute("/bin/true", argv, true, nullptr, 0);
   _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}
#endif

TEST(HostinfoProcess, ExecuteSurvivesRefusedIopl)
{
#if defined(__x86_64__) && defined(SYS_iopl)
   // A filter cannot be taken off again, so it must be installed in a child and not in the test
   // process.
   EXPECT_EXIT(ExecuteWithoutIopl(), ::testing::ExitedWithCode(0), "");
#else
   GTEST_SKIP() << "no iopl here";
#endif
}

// A file that does not exist reads as an empty string, which the polling callers take to mean not
// yet.
std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Waits (bounded) for the daemon to have written its PID file. */
pid_t WaitForPid(const std::string &pidPath)
{
   // The final newline shows that the number is complete: without that check "12" might be read
   // while "1234" is still being written. Gives -1 when the wait runs out.
   std::string text;
   if (!testsupport::WaitUntil([&] {
          text = ReadFile(pidPath);
          return !text.empty() && text.back() == '\n';
       })) {
      return -1;
   }
   return (pid_t)atol(text.c_str());
}

TEST(HostinfoProcess, DaemonizeWritesAndLocksThePidFile)
{
   TempRoot dir;
   std::string pidPath = dir.Path() + "/daemon.pid";
   // Long enough to outlast the checks, yet the process ends by itself if the test stops early.
   char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
   ASSERT_TRUE(Hostinfo_Daemonize("/bin/sleep", argv, HOSTINFO_DAEMONIZE_LOCKPID,
                                  pidPath.c_str(), nullptr, 0));
   pid_t pid = WaitForPid(pidPath);
   // This must stop the test on failure: WaitForPid gives -1 on a timeout, and kill with -1 at the
   // end would signal every process the user may reach.
   ASSERT_GT(pid, 0);
   EXPECT_NE(pid, getpid());
   EXPECT_EQ(Hostinfo_ProcessIsAlive(pid), HOSTINFO_PROCESS_QUERY_ALIVE);

   /* The daemon holds the lock past its exec: a second one is refused. */
   int fd = open(pidPath.c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   // The fresh open has a lock state of its own, so it conflicts with the daemon's lock, and
   // LOCK_NB makes it fail at once instead of waiting.
   EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
   close(fd);
   errno = 0;
   EXPECT_FALSE(Hostinfo_Daemonize("/bin/sleep", argv, HOSTINFO_DAEMONIZE_LOCKPID,
                                   pidPath.c_str(), nullptr, 0));
   EXPECT_EQ(errno, EWOULDBLOCK);
   EXPECT_EQ(WaitForPid(pidPath), pid);   /* the holder's file is left alone */

   kill(pid, SIGKILL);
}

TEST(HostinfoProcess, DaemonizeReportsExecFailure)
{
   TempRoot dir;
   std::string pidPath = dir.Path() + "/daemon.pid";
   char *argv[] = {const_cast<char *>("missing"), nullptr};
   errno = 0;
   // The program is missing, so the failure arises at the exec; it must still come back to this
   // caller as a false result with its errno.
   EXPECT_FALSE(Hostinfo_Daemonize("/nonexistent/program", argv, 0, pidPath.c_str(),
                                   nullptr, 0));
   EXPECT_EQ(errno, ENOENT);
   EXPECT_NE(access(pidPath.c_str(), F_OK), 0);   /* the PID file is removed */

   errno = 0;
   // Here the program exists and the directory of the PID file does not, so the same errno comes
   // from a different step.
   EXPECT_FALSE(Hostinfo_Daemonize("/bin/true", argv, 0, "/nonexistent/dir/x.pid", nullptr,
                                   0));
   EXPECT_EQ(errno, ENOENT);
}

TEST(HostinfoProcess, DaemonizeDetachesAndRuns)
{
   TempRoot dir;
   std::string marker = dir.Path() + "/ran";
   // The output goes to a temporary name and is then renamed, so the marker appears complete and
   // the polling below cannot see half of it. The paths are absolute because the daemon changes
   // its directory.
   std::string script = "pwd > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker +
                        "'";
   char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                   const_cast<char *>(script.c_str()), nullptr};
   ASSERT_TRUE(Hostinfo_Daemonize("/bin/sh", argv, 0, nullptr, nullptr, 0));
   std::string text;
   // The result of the wait is not checked here: after a timeout the text is still empty and the
   // comparison below fails.
   testsupport::WaitUntil([&] {
      text = ReadFile(marker);
      return !text.empty();
   });
   EXPECT_EQ(text, "/\n");   /* the daemon runs in the root directory */
}

} // namespace
