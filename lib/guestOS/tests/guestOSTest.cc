/*
 * Guest operating systems: every key of the table against its id and back,
 * the key forms the search accepts and refuses, set membership, tools
 * images and recommended settings.
 */
#include "guestOS/guestOS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr release a record through GuestOS_FreeInfo, which also frees the two strings the
// record owns. A plain delete would not suit memory that came from calloc.
struct InfoFree {
   void operator()(GuestOSInfo *info) const { GuestOS_FreeInfo(info); }
};
using Info = std::unique_ptr<GuestOSInfo, InfoFree>;

/* Every guest id with all the keys that select it; the first is canonical. */
struct IdKeys {
   // Looking up any key of the row must give this id.
   GuestOSType id;
   // Keys separated by blanks, split by Words. Where a row runs over several literals, the blank
   // at the end of a literal keeps two keys from joining.
   const char *keys;
};

// The order inside a row matters: the first key must belong to the first variant, in table order,
// that carries the id, because GuestOS_GetInfoById answers with that one. Adding or dropping a key
// also changes the total of 264 that two tests expect.
const IdKeys kIdKeys[] = {
   {0x5001, "dos"},
   {0x5002, "win31"},
   {0x5003, "win95"},
   {0x5004, "win98"},
   {0x5005, "winMe"},
   {0x5006, "nt4 winNT"},
   {0x5007, "win2000 win2000AdvServ win2000Pro win2000Serv"},
   {0x5008, "whistler winXPHome winXPPro"},
   {0x5009, "winXPPro-64"},
   {0x500a, "winNetBusiness winNetDatacenter winNetEnterprise winNetStandard winNetWeb"},
   {0x500b, "winNetDatacenter-64 winNetEnterprise-64 winNetStandard-64"},
   {0x500c, "longhorn winServer2008Cluster-32 winServer2008Datacenter-32 "
            "winServer2008DatacenterCore-32 winServer2008Enterprise-32 "
            "winServer2008EnterpriseCore-32 winServer2008SmallBusiness-32 "
            "winServer2008SmallBusinessPremium-32 winServer2008Standard-32 "
            "winServer2008StandardCore-32 winServer2008Web-32"},
   {0x500d, "longhorn-64 winServer2008Cluster-64 winServer2008Datacenter-64 "
            "winServer2008DatacenterCore-64 winServer2008Enterprise-64 "
            "winServer2008EnterpriseCore-64 winServer2008SmallBusiness-64 "
            "winServer2008SmallBusinessPremium-64 winServer2008Standard-64 "
            "winServer2008StandardCore-64 winServer2008Web-64"},
   {0x500e, "winVista"},
   {0x500f, "winVista-64"},
   {0x5010, "windows7"},
   {0x5011, "windows7-64"},
   {0x5012, "windows8"},
   {0x5013, "windows8-64"},
   {0x5014, "windows9"},
   {0x5015, "windows9-64"},
   {0x5016, "arm-windows10-64"},
   {0x5017, "windows11-64"},
   {0x5018, "arm-windows11-64"},
   {0x5019, "windows12-64"},
   {0x501a, "arm-windows12-64"},
   {0x501b, "windows7srv-64"},
   {0x501c, "windows8srv-64"},
   {0x501d, "windows9srv-64"},
   {0x501e, "windows2019srv-64"},
   {0x501f, "windows2019srvNext-64"},
   {0x5020, "windows2022srvNext-64"},
   {0x5021, "winHyperV"},
   {0x5022, "os2 os2experimental"},
   {0x5023, "eComStation"},
   {0x5024, "eComStation2"},
   {0x5025, "linux otherlinux"},
   {0x5026, "otherlinux-64"},
   {0x5027, "other24xlinux rhel2 rhel3 sjds"},
   {0x5028, "other24xlinux-64 rhel3-64"},
   {0x5029, "asianux3 asianux4 Fedora mandrake mandriva nld9 oes opensuse "
            "other26xlinux redhat rhel4 rhel5 sles sles10 sles11 sles12 suse "
            "turbolinux"},
   {0x502a, "asianux3-64 asianux4-64 Fedora-64 mandrake-64 mandriva-64 opensuse-64 "
            "other26xlinux-64 rhel4-64 rhel5-64 sles-64 sles10-64 sles11-64 "
            "sles12-64 suse-64 turbolinux-64 ubuntu-64"},
   {0x502b, "other3xlinux"},
   {0x502c, "asianux5-64 asianux7-64 asianux8-64 coreos-64 other3xlinux-64 sles15-64"},
   {0x502d, "other4xlinux"},
   {0x502e, "fusionos-64 other4xlinux-64"},
   {0x502f, "other5xlinux"},
   {0x5030, "almaLinux-64 asianux9-64 flatcar-64 kylinlinux-64 miraclelinux-64 "
            "other5xlinux-64 rockyLinux-64 sles16-64"},
   {0x5031, "arm-almaLinux-64 arm-Fedora-64 arm-other5xlinux-64 arm-rockyLinux-64 "
            "arm-ubuntu-64"},
   {0x5032, "other6xlinux"},
   {0x5033, "other6xlinux-64"},
   {0x5034, "arm-other6xlinux-64"},
   {0x5035, "other7xlinux"},
   {0x5036, "other7xlinux-64"},
   {0x5037, "arm-other7xlinux-64"},
   {0x5038, "other"},
   {0x5039, "other-64"},
   {0x503a, "arm-other-64"},
   {0x503b, "ubuntu"},
   {0x503e, "debian4 debian5 debian6 debian7 debian8 debian9 debian10 debian11 "
            "debian12 debian13"},
   {0x503f, "debian4-64 debian5-64 debian6-64 debian7-64 debian8-64 debian9-64 "
            "debian10-64 debian11-64 debian12-64 debian13-64"},
   {0x5040, "arm-debian10-64 arm-debian11-64 arm-debian12-64 arm-debian13-64"},
   {0x5041, "rhel6 rhel7"},
   {0x5042, "rhel6-64 rhel7-64 rhel8-64"},
   {0x5043, "rhel9-64"},
   {0x5044, "arm-rhel9-64"},
   {0x5045, "rhel10-64"},
   {0x5046, "arm-rhel10-64"},
   {0x5047, "freeBSD"},
   {0x5048, "freeBSD-64"},
   {0x5049, "freeBSD11"},
   {0x504a, "freeBSD11-64"},
   {0x504b, "freeBSD12"},
   {0x504c, "freeBSD12-64"},
   {0x504d, "freeBSD13"},
   {0x504e, "freeBSD13-64"},
   {0x504f, "arm-freeBSD13-64"},
   {0x5050, "freeBSD14"},
   {0x5051, "freeBSD14-64"},
   {0x5052, "arm-freeBSD14-64"},
   {0x5053, "freeBSD15"},
   {0x5054, "freeBSD15-64"},
   {0x5055, "arm-freeBSD15-64"},
   {0x5056, "solaris6 solaris7"},
   {0x5057, "solaris8"},
   {0x5058, "solaris9"},
   {0x5059, "solaris10"},
   {0x505a, "solaris10-64"},
   {0x505b, "solaris11-64"},
   {0x505c, "darwin"},
   {0x505d, "darwin-64"},
   {0x505e, "darwin10"},
   {0x505f, "darwin10-64"},
   {0x5060, "darwin11"},
   {0x5061, "darwin11-64"},
   {0x5062, "darwin12-64"},
   {0x5063, "darwin13-64"},
   {0x5064, "darwin14-64"},
   {0x5065, "darwin15-64"},
   {0x5066, "darwin16-64"},
   {0x5067, "darwin17-64"},
   {0x5068, "darwin18-64"},
   {0x5069, "darwin19-64"},
   {0x506a, "darwin20-64"},
   {0x506b, "darwin21-64"},
   {0x506c, "darwin22-64"},
   {0x506d, "darwin23-64"},
   {0x506e, "darwin24-64"},
   {0x506f, "openserver5 openserver6"},
   {0x5070, "unixware7"},
   {0x5071, "netware4"},
   {0x5072, "netware5"},
   {0x5073, "netware6"},
   {0x5074, "basalt"},
   {0x5075, "basalt5"},
   {0x5076, "basalt6"},
   {0x5077, "basalt65"},
   {0x5078, "basalt7"},
   {0x5079, "arm-basalt7"},
   {0x507a, "basalt8"},
   {0x507b, "arm-basalt8"},
   {0x507c, "basalt9"},
   {0x507d, "arm-basalt9"},
   {0x507e, "norvane-aurel-64"},
   {0x507f, "arm-norvane-aurel-64"},
   {0x5080, "oraclelinux"},
   {0x5081, "oraclelinux-64"},
   {0x5082, "oraclelinux6"},
   {0x5083, "oraclelinux6-64"},
   {0x5084, "oraclelinux7-64"},
   {0x5085, "oraclelinux8-64"},
   {0x5086, "oraclelinux9-64"},
   {0x5087, "oraclelinux10-64"},
   {0x5088, "centos"},
   {0x5089, "centos-64"},
   {0x508a, "centos6"},
   {0x508b, "centos6-64"},
   {0x508c, "centos7-64"},
   {0x508d, "centos8-64"},
   {0x508e, "centos9-64"},
   {0x508f, "amazonlinux2-64"},
   {0x5090, "amazonlinux3-64"},
   {0x5091, "PodvaleSys1-64"},
   {0x5092, "arm-PodvaleSys1-64"},
   {0x5093, "PodvaleSys2-64"},
   {0x5094, "arm-PodvaleSys2-64"},
   {0x5095, "PodvalePod1-64"},
   {0x5096, "arm-PodvalePod1-64"},
   {0x5097, "linuxMint-64"},
   {0x509c, "prolinux-64"},
   {0x509d, "pardus-64"},
};

/* Ids inside the guest range that no key carries. */
const GuestOSType kKeylessIds[] = {0x503c, 0x503d, 0x5098, 0x5099, 0x509a, 0x509b};

// Splits at runs of white space. An empty text gives an empty vector, so a row needs at least one
// key before front() may be called on its words.
std::vector<std::string>
Words(const char *text)
{
   std::istringstream in(text);
   std::vector<std::string> words;
   for (std::string w; in >> w;) {
      words.push_back(w);
   }
   return words;
}

// Checks both directions of the mapping: key to id for all the listed keys, then id to the first
// key of its row.
TEST(GuestOS, EveryKeyMapsToItsIdAndEveryIdToItsCanonicalKey)
{
   size_t keys = 0;
   for (const IdKeys &row : kIdKeys) {
      std::vector<std::string> words = Words(row.keys);
      for (const std::string &key : words) {
         SCOPED_TRACE(key);
         keys++;
         EXPECT_EQ(GuestOS_GetId(key.c_str()), row.id);
         Info info(GuestOS_GetInfoByName(key.c_str()));
         // Stops the test, since the lines below read through the pointer.
         ASSERT_NE(info, nullptr);
         EXPECT_EQ(info->id, row.id);
         // One side is a std::string, so the contents are compared and not the pointers. Equality
         // also shows that the key selected its own row and not an older version's.
         EXPECT_EQ(info->key, key);   // every listed key is its own variant's name
      }
      Info byId(GuestOS_GetInfoById(row.id));
      ASSERT_NE(byId, nullptr) << std::hex << row.id;
      // For 0x5029 this must be "asianux3", although some twenty keys share the id.
      EXPECT_EQ(byId->key, words.front());
      EXPECT_EQ(byId->id, row.id);
   }
   // Guards the list itself: a key lost in an edit would otherwise just go untested.
   EXPECT_EQ(keys, 264u);
}

// Compares the iterator's output with the key list, so a variant missing from either side shows
// up.
TEST(GuestOS, IterationWalksEveryVariantOnce)
{
   std::set<std::string> expected;
   for (const IdKeys &row : kIdKeys) {
      for (const std::string &key : Words(row.keys)) {
         expected.insert(key);
      }
   }
   std::set<std::string> seen;
   // Counted apart from the set, because a set would swallow a variant that was handed out twice.
   size_t count = 0;
   GuestOSIter *iter = GuestOS_IterCreate();
   // Each reset frees the previous record, so one record is held at a time; a NULL from the
   // iterator ends the loop.
   for (Info info(GuestOS_IterNext(iter)); info; info.reset(GuestOS_IterNext(iter))) {
      count++;
      seen.insert(info->key);
      // Closes the circle: the key built for a variant must lead back to the same id when it is
      // looked up.
      EXPECT_EQ(GuestOS_GetId(info->key), info->id) << info->key;
      // Keys begin with their family's name; the server families' with "windows".
      std::string family = info->family;
      // rfind with position 0 is a test for a prefix. "windowsSrv" also covers "windowsSrvNext";
      // neither name begins its own keys, which have the number after "windows".
      std::string stem = family.rfind("windowsSrv", 0) == 0 ? "windows" : family;
      EXPECT_EQ(std::string(info->key).rfind(stem, 0), 0u) << info->key;
   }
   EXPECT_EQ(GuestOS_IterNext(iter), nullptr);   // stays at the end
   GuestOS_IterDestroy(iter);
   EXPECT_EQ(count, 264u);
   EXPECT_EQ(seen, expected);
}

// Ids that no variant carries must give NULL, whether they lie in gaps of the guest range or
// outside it.
TEST(GuestOS, IdsWithoutAVariant)
{
   for (GuestOSType id : kKeylessIds) {
      EXPECT_EQ(GuestOS_GetInfoById(id), nullptr) << std::hex << id;
      EXPECT_FALSE(GuestOS_UsesPreGlibc25Tools(id));
   }
   // 0x509e is one past the last id in the list. The u suffixes give all elements one type, which
   // the braced list needs.
   for (GuestOSType id : {GUEST_OS_ANY, GUEST_OS_NONE, GUEST_OS_UNKNOWN, 0x509eu, 0u}) {
      EXPECT_EQ(GuestOS_GetInfoById(id), nullptr) << std::hex << id;
   }
   // Freeing NULL must do nothing.
   GuestOS_FreeInfo(nullptr);
}

// A key in any spelling and the id it must give. GUEST_OS_UNKNOWN marks a refused key, and
// GUEST_OS_NONE stands for the null key alone.
struct KeyCase {
   const char *key;
   GuestOSType id;
};

TEST(GuestOS, KeyForms)
{
   // 136 characters, over the limit of 128. It is a named string because the case table keeps a
   // pointer to its characters.
   const std::string longKey = "ubuntu" + std::string(130, 'x');
   // The accepted oddities follow from how versions are chosen. "windows07" reads as 7.
   // "windows10-64" takes row 9, the last not above 10, and "windows13-64" takes row 12. "debian3"
   // is below all its family's rows and gets the first of its bitness. "windows8srv" has a valid
   // shape and matches the server family, but it counts as 32-bit and finds no row. "ubuntu-x"
   // keeps its ending in the exact comparison and matches no family.
   const KeyCase cases[] = {
      {nullptr, GUEST_OS_NONE},
      {"", GUEST_OS_UNKNOWN},
      {"foo", GUEST_OS_UNKNOWN},
      {longKey.c_str(), GUEST_OS_UNKNOWN},
      {"Windows7-64", 0x5011},
      {"WINDOWS7-64", 0x5011},
      {"windows7", 0x5010},
      {"windows07", 0x5010},
      {"windows10-64", 0x5015},
      {"windows13-64", 0x5019},
      {"windows2025srvNext-64", 0x5020},
      {"windows10srv-64", 0x501d},
      {"WINDOWS2019SRV-64", 0x501e},
      {"windows12345-64", GUEST_OS_UNKNOWN},
      {"windows9abcdefghijklmnop-64", GUEST_OS_UNKNOWN},   // 16-character suffix
      {"windows9abcdefghijklmno-64", GUEST_OS_UNKNOWN},    // 15: shape ok, no family
      {"windows7-32", GUEST_OS_UNKNOWN},
      {"windows8srv", GUEST_OS_UNKNOWN},
      {"windows", GUEST_OS_UNKNOWN},
      {"UBUNTU", 0x503b},
      {"ubuntu-x", GUEST_OS_UNKNOWN},
      {"almaLinux", GUEST_OS_UNKNOWN},
      {"dos-64", GUEST_OS_UNKNOWN},
      {"basalt4", 0x5074},
      {"debian14-64", 0x503f},
      {"debian3", 0x503e},
      {"rhel", 0x5027},
      {"rhel-64", 0x5028},
      {"winServer2008Web", 0x500c},
      {"winServer2008Web-64", 0x500d},
      {"darwin99-64", 0x506e},
      {"arm-windows13-64", 0x501a},
   };
   for (const KeyCase &c : cases) {
      SCOPED_TRACE(c.key != nullptr ? c.key : "(null)");
      EXPECT_EQ(GuestOS_GetId(c.key), c.id);
      Info info(GuestOS_GetInfoByName(c.key));
      // The record lookup does not tell a null key from an unknown one; both give NULL.
      if (c.id == GUEST_OS_NONE || c.id == GUEST_OS_UNKNOWN) {
         EXPECT_EQ(info, nullptr);
      } else {
         ASSERT_NE(info, nullptr);
         EXPECT_EQ(info->id, c.id);
      }
   }
}

// Checks the fields of records reached by key and by id, including values that do not show in the
// key.
TEST(GuestOS, InfoRecordCarriesTheVariant)
{
   // Asked for in capitals, yet the record must carry the table's spelling.
   Info basalt(GuestOS_GetInfoByName("BASALT65"));
   ASSERT_NE(basalt, nullptr);
   EXPECT_STREQ(basalt->key, "basalt65");
   EXPECT_STREQ(basalt->family, "basalt");
   // The 65 in the key is split into major 6 and minor 5.
   EXPECT_EQ(basalt->major, 6);
   EXPECT_EQ(basalt->minor, 5);
   // 0x10 for x86 plus 0x02 for 64-bit, although the key has no "-64" ending.
   EXPECT_EQ(basalt->flags, 0x12u);
   EXPECT_EQ(basalt->toolsImage, nullptr);

   Info arm(GuestOS_GetInfoByName("arm-windows11-64"));
   ASSERT_NE(arm, nullptr);
   // 0x20 for Arm plus 0x02 for 64-bit.
   EXPECT_EQ(arm->flags, 0x22u);
   EXPECT_STREQ(arm->toolsImage, "windows.iso");

   Info srv(GuestOS_GetInfoById(0x501f));
   ASSERT_NE(srv, nullptr);
   // The family's name differs from the start of its key, "windows2019srvNext-64", so the record
   // has to carry it separately.
   EXPECT_STREQ(srv->family, "windowsSrvNext");
   EXPECT_EQ(srv->major, 2019);
}

// A key and its tools image; a null image means that the guest has none.
struct ToolsCase {
   const char *key;
   const char *image;
};

TEST(GuestOS, ToolsImages)
{
   // Several pairs sit on both sides of a change inside one family: darwin14 and darwin15, debian5
   // and debian6, rhel4 and rhel5, sles10 and sles11. The image belongs to the variant and not to
   // the id, so a key lookup can tell apart keys that share an id.
   const ToolsCase cases[] = {
      {"windows11-64", "windows.iso"},   {"arm-windows12-64", nullptr},
      {"longhorn", "windows.iso"},       {"winServer2008Web-64", "windows.iso"},
      {"winVista-64", "winVista.iso"},   {"winXPPro-64", "winPreVista.iso"},
      {"winNetWeb", "winPreVista.iso"},  {"win98", "winPre2k.iso"},
      {"nt4", "winPre2k.iso"},           {"winHyperV", nullptr},
      {"darwin14-64", "darwinPre15.iso"}, {"darwin15-64", "darwin.iso"},
      {"darwin", "darwinPre15.iso"},     {"freeBSD13-64", "freebsd.iso"},
      {"arm-freeBSD13-64", nullptr},     {"netware5", "netware.iso"},
      {"solaris10-64", "solaris.iso"},   {"debian5", "linuxPreGlibc25.iso"},
      {"debian6-64", "linux.iso"},       {"rhel4-64", "linuxPreGlibc25.iso"},
      {"rhel5", "linux.iso"},            {"sles10-64", "linuxPreGlibc25.iso"},
      {"sles11", "linux.iso"},           {"asianux4", "linuxPreGlibc25.iso"},
      {"asianux5-64", "linux.iso"},      {"centos", "linux.iso"},
      {"oraclelinux10-64", "linux.iso"}, {"ubuntu-64", "linux.iso"},
      {"other24xlinux", "linuxPreGlibc25.iso"}, {"other26xlinux", "linux.iso"},
      {"other7xlinux-64", "linux.iso"},  {"otherlinux", nullptr},
      {"coreos-64", nullptr},            {"dos", nullptr},
   };
   for (const ToolsCase &c : cases) {
      SCOPED_TRACE(c.key);
      Info info(GuestOS_GetInfoByName(c.key));
      ASSERT_NE(info, nullptr);
      if (c.image == nullptr) {
         EXPECT_EQ(info->toolsImage, nullptr);
      } else {
         EXPECT_STREQ(info->toolsImage, c.image);
      }
   }
   EXPECT_TRUE(GuestOS_UsesPreGlibc25Tools(0x5029));   // asianux3 first, though sles11 differs
   // The first variant with this id is "linux". "otherlinux" has the same id but no image, as the
   // cases above show.
   EXPECT_TRUE(GuestOS_UsesPreGlibc25Tools(0x5025));
   // "otherlinux-64" is the one key with this id, and it has no image.
   EXPECT_FALSE(GuestOS_UsesPreGlibc25Tools(0x5026));
   EXPECT_FALSE(GuestOS_UsesPreGlibc25Tools(0x5030));
}

// A set predicate with ids that must be inside and ids that must be outside. The cases are
// samples, not full listings of the sets.
struct SetCase {
   const char *name;
   bool (*inSet)(GuestOSType);
   std::vector<GuestOSType> in;
   std::vector<GuestOSType> out;
};

// Calls the generated predicates through pointers, mostly with ids at the edges of their sets.
TEST(GuestOS, NamedSets)
{
   // The sets do not always follow the order of the ids. Windows7OrHigher holds 0x5018 and 0x501b
   // but not 0x5019 and 0x501a between them, so it cannot be one plain range. Some sets also hold
   // ids that no key carries, such as 0x503c in Linux64 and 0x503d in Arm.
   const SetCase cases[] = {
      {"WinNT", GuestOS_IsWinNT, {0x5006, 0x5021}, {0x5005, 0x5022}},
      {"Windows32", GuestOS_IsWindows32, {0x5003, 0x5005, 0x5014}, {0x5011, 0x5015}},
      {"Windows64", GuestOS_IsWindows64, {0x5009, 0x5021}, {0x5010, 0x5014}},
      {"Win2000OrHigher", GuestOS_IsWin2000OrHigher, {0x5007, 0x500b, 0x5021}, {0x5006}},
      {"WinXPOrHigher", GuestOS_IsWinXPOrHigher, {0x5008, 0x500c}, {0x5007}},
      {"Windows7OrHigher", GuestOS_IsWindows7OrHigher, {0x5018, 0x501b}, {0x5019, 0x501a}},
      {"Windows9OrHigher", GuestOS_IsWindows9OrHigher, {0x5014, 0x5020}, {0x5019, 0x501c}},
      {"Windows11OrSrvNext", GuestOS_IsWindows11OrSrvNext, {0x5018, 0x501f}, {0x5019}},
      {"Linux", GuestOS_IsLinux, {0x5025, 0x503b, 0x5074, 0x509d}, {0x5038, 0x5047, 0x5075}},
      {"Linux64", GuestOS_IsLinux64, {0x503c, 0x5089, 0x509b}, {0x503b, 0x5088}},
      {"Solaris32", GuestOS_IsSolaris32, {0x5056, 0x5059}, {0x505a, 0x505b}},
      {"Darwin13OrHigher", GuestOS_IsDarwin13OrHigher, {0x5063, 0x506e}, {0x5062, 0x505d}},
      {"Arm", GuestOS_IsArm, {0x501a, 0x503d, 0x509b}, {0x5017, 0x509a}},
      {"64Bit", GuestOS_Is64Bit, {0x505d, 0x5039, 0x503a, 0x5074, 0x5055, 0x5021},
       {0x505c, 0x5038, 0x5047, 0x5056, 0x5001}},
      {"LongModeGuest", GuestOS_IsLongModeGuest, {0x502a, 0x5011}, {0x503b, 0x5010}},
      {"Podvale", GuestOS_IsPodvale, {0x5091, 0x5096}, {0x5097}},
      {"EComStation2", GuestOS_IsEComStation2, {0x5024}, {0x5023}},
   };
   for (const SetCase &c : cases) {
      SCOPED_TRACE(c.name);
      for (GuestOSType id : c.in) {
         EXPECT_TRUE(c.inSet(id)) << std::hex << id;
      }
      for (GuestOSType id : c.out) {
         EXPECT_FALSE(c.inSet(id)) << std::hex << id;
      }
      // Matters most for the OrHigher sets: the unknown id is the largest 32-bit value and must
      // not pass as a late version.
      EXPECT_FALSE(c.inSet(GUEST_OS_UNKNOWN));
      EXPECT_FALSE(c.inSet(GUEST_OS_NONE));
   }
   // Runs over the whole guest range, keyless ids included, so the two sets must stay equal when
   // either of them changes.
   for (GuestOSType id = 0x5001; id <= 0x509d; id++) {
      ASSERT_EQ(GuestOS_IsLongModeGuest(id), GuestOS_Is64Bit(id));
   }
}

/* The sets that follow from the family of a key agree with the table. */
TEST(GuestOS, FamilySetsAgreeWithVariants)
{
   // Walks the variants themselves, so a new table row is checked here without a new case. The
   // comparisons fail both when a set lacks an id and when it holds one too many.
   GuestOSIter *iter = GuestOS_IterCreate();
   for (Info info(GuestOS_IterNext(iter)); info; info.reset(GuestOS_IterNext(iter))) {
      std::string family = info->family;
      SCOPED_TRACE(info->key);
      // 0x20 is the Arm bit of the record's flags.
      EXPECT_EQ(GuestOS_IsArm(info->id), (info->flags & 0x20) != 0);
      EXPECT_EQ(GuestOS_IsDarwin(info->id), family == "darwin");
      EXPECT_EQ(GuestOS_IsSolaris(info->id), family == "solaris");
      // Arm guests have families of their own with an "arm-" name, so a set covering both
      // platforms has to match two names.
      EXPECT_EQ(GuestOS_IsFreeBSD(info->id), family == "freeBSD" || family == "arm-freeBSD");
      EXPECT_EQ(GuestOS_IsNetware(info->id), family == "netware");
      EXPECT_EQ(GuestOS_IsBasalt(info->id), family == "basalt" || family == "arm-basalt");
   }
   GuestOS_IterDestroy(iter);
}

TEST(GuestOS, ListMembership)
{
   EXPECT_TRUE(GuestOS_IsOneOf(0x5011, GUEST_OS_ANY, 0u));
   // The wildcard matches even the unknown id, so callers cannot rely on it to sort out bad keys.
   EXPECT_TRUE(GuestOS_IsOneOf(GUEST_OS_UNKNOWN, GUEST_OS_ANY, 0u));
   EXPECT_FALSE(GuestOS_IsOneOf(0x5011, 0u));
   EXPECT_TRUE(GuestOS_IsOneOf(0x5011, 0x5010u, 0x5011u, 0u));
   // The matching id stands after the 0, where the list has already ended.
   EXPECT_FALSE(GuestOS_IsOneOf(0x5012, 0x5010u, 0x5011u, 0u, 0x5012u));

   // Two elements longer than the limit of 128 and at first without a 0, so that the limit alone
   // ends the search.
   GuestOSType list[130];
   for (size_t i = 0; i < 130; i++) {
      list[i] = 0x6000 + static_cast<GuestOSType>(i);
   }
   EXPECT_TRUE(GuestOS_IsInList(0x6000 + 127, list));    // the 128th element
   EXPECT_FALSE(GuestOS_IsInList(0x6000 + 128, list));   // beyond the limit
   // An early 0 hides the elements behind it, although element 6 still holds the id asked for.
   list[5] = 0;
   EXPECT_FALSE(GuestOS_IsInList(0x6000 + 6, list));
   list[0] = GUEST_OS_ANY;
   // The wildcard at position 0 is met before the 0 at position 5, so an id from outside the list
   // matches.
   EXPECT_TRUE(GuestOS_IsInList(0x1234, list));
   EXPECT_FALSE(GuestOS_IsInList(0x5011, nullptr));
}

// One settings query and the answer expected, with sizes in MB.
struct PropCase {
   // 0 searches the tables in their order; 7 asks for that version alone.
   uint32_t table;
   const char *key;
   uint32_t hostMB;
   uint64_t minMB, maxMB, recMB, diskMB;
   uint32_t vcpus, maxVcpus, number;
   // 1 when the host is too small for the guest.
   uint8_t low;
   uint64_t flags;   // 0: not checked
};

TEST(GuestOS, RecommendedSettings)
{
   // Many maxima are the host's memory less a reserve: 1024 - 144 = 880, 16384 - 144 = 16240, 8192
   // - 1024 = 7168. The same key appears with several host sizes to reach different tiers.
   // winXPPro gets a 40960 MB disk through version 0 but 8192 from table 7, which shows that the
   // newer table is searched first. "genericLinux" has settings although it is not among the guest
   // keys above, as the settings rows are searched on their own.
   const PropCase cases[] = {
      {0, "windows11-64", 1024, 4096, 0, 4096, 65536, 2, 32, 8, 1, 0x9f7578751},
      {0, "windows11-64", 8192, 4096, 7168, 4096, 65536, 2, 32, 8, 0, 0},
      {0, "windows11-64", 512, 4096, 0, 4096, 65536, 2, 32, 8, 1, 0},   // never below 0
      {0, "winXPPro", 1024, 128, 880, 512, 40960, 1, 32, 8, 0, 0x470301},
      {0, "WINXPPRO", 300, 128, 176, 160, 40960, 1, 32, 8, 0, 0x470301},
      {7, "winXPPro", 100, 64, 64, 64, 8192, 1, 2, 8, 1, 0x470301},
      {0, "ubuntu-64", 1024, 256, 880, 512, 20480, 2, 32, 16, 0, 0},
      {0, "ubuntu-64", 16384, 2048, 16240, 4096, 20480, 2, 32, 16, 0, 0},
      {0, "ubuntu-64", 500, 256, 272, 256, 20480, 2, 32, 16, 1, 0},
      {0, "rhel9-64", 4096, 1024, 3952, 2048, 20480, 2, 32, 16, 0, 0},
      {0, "darwin24-64", 4096, 4096, 4096, 4096, 81920, 2, 32, 16, 0, 0},
      {0, "darwin24-64", 6144, 4096, 5120, 4096, 81920, 2, 32, 16, 0, 0},
      {0, "darwin11", 1024, 512, 880, 1024, 40960, 1, 32, 16, 0, 0},
      {0, "basalt8", 8192, 4096, 8048, 4096, 145408, 2, 32, 16, 0, 0},
      {0, "basalt7", 2048, 4096, 4096, 4096, 145408, 2, 32, 16, 1, 0},   // list default 2
      {0, "norvane-aurel-64", 100, 32, 0, 512, 20480, 2, 32, 16, 0, 0},
      {0, "norvane-aurel-64", 1500, 32, 1356, 512, 20480, 2, 32, 16, 0, 0},
      {0, "openserver5", 4096, 64, 3500, 128, 8192, 1, 32, 16, 0, 0},
      {0, "fedora-64", 1024, 256, 880, 512, 20480, 1, 32, 16, 0, 0},   // list says Fedora-64
      {0, "dos", 1024, 4, 32, 32, 2048, 1, 1, 8, 0, 0},
      {0, "netware5", 1024, 64, 880, 256, 4096, 1, 1, 8, 0, 0},
      {7, "netware5", 1024, 64, 880, 256, 4096, 1, 1, 8, 0, 0},
      {0, "eComStation", 1024, 64, 880, 256, 8192, 1, 4, 16, 0, 0},
      {0, "eComStation2", 1024, 512, 880, 1024, 8192, 1, 8, 16, 0, 0},
      {0, "win2000Pro", 1024, 128, 880, 512, 8192, 1, 2, 8, 0, 0},
      {0, "os2", 1024, 64, 880, 256, 8192, 1, 1, 16, 0, 0},
      {0, "genericLinux", 1024, 64, 880, 256, 8192, 1, 32, 16, 0, 0},
      {0, "freeBSD14", 4096, 1024, 3952, 2048, 20480, 1, 32, 16, 0, 0},
   };
   for (const PropCase &c : cases) {
      // Keys repeat in the list, so the trace also names the table and the host size.
      SCOPED_TRACE(std::string(c.key) + " table " + std::to_string(c.table) + " host " +
                   std::to_string(c.hostMB));
      GuestOSProperties p;
      // p is not initialised, so the test must stop here on a miss before the fields are read.
      ASSERT_TRUE(GuestOS_GetProperties(c.table, c.key, c.hostMB, &p));
      EXPECT_EQ(p.minMemoryMB, c.minMB);
      EXPECT_EQ(p.maxMemoryMB, c.maxMB);
      EXPECT_EQ(p.recommendedMemoryMB, c.recMB);
      EXPECT_EQ(p.diskSizeMB, c.diskMB);
      EXPECT_EQ(p.numVcpus, c.vcpus);
      EXPECT_EQ(p.maxVcpus, c.maxVcpus);
      EXPECT_EQ(p.number, c.number);
      EXPECT_EQ(p.lowHostMemory, c.low);
      if (c.flags != 0) {
         EXPECT_EQ(p.flags, c.flags);
      }
   }
}

/* The tables are filled by the first look-up of a run; threads making it
 * together each see them whole: their answers are the later serial ones. */
TEST(GuestOS, FirstLookUpsFromManyThreadsSeeWholeTables)
{
   // The keys go through different family behaviours and settings rows, so a partly filled table
   // has several places to show.
   const char *const keys[] = {"windows11-64", "ubuntu-64", "darwin24-64", "arm-windows11-64",
                               "winXPPro"};
   constexpr int kThreads = 8;
   // One slot for each thread, so the threads write without a lock and the results are compared
   // after the join.
   struct Seen {
      std::vector<GuestOSType> ids;
      std::vector<std::string> canonical;
      std::vector<uint64_t> recommended;
   } seen[kThreads];
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // t is copied because the loop changes it while the threads run. The rest is captured by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
         for (const char *key : keys) {
            // Half the threads start with the settings, half with the families.
            GuestOSProperties p = {};
            // Both entry points fill the tables on first use, so either may be the one that starts
            // the filling. The race arises when nothing earlier in the process has used the
            // tables, for example when this test runs by itself.
            if (t % 2 == 0) {
               GuestOS_GetProperties(0, key, 8192, &p);
            }
            seen[t].ids.push_back(GuestOS_GetId(key));
            Info info(GuestOS_GetInfoByName(key));
            // A missing record is stored as an empty text, which fails the comparison later
            // instead of crashing the thread.
            seen[t].canonical.push_back(info ? info->key : "");
            if (t % 2 != 0) {
               GuestOS_GetProperties(0, key, 8192, &p);
            }
            // p started as zeros, so a failed settings lookup is recorded as 0 and not as a stray
            // value.
            seen[t].recommended.push_back(p.recommendedMemoryMB);
         }
      });
   }
   // All writes to seen must be finished before the main thread reads it.
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (size_t k = 0; k < std::size(keys); k++) {
      SCOPED_TRACE(keys[k]);
      // Asked again on one thread, when the tables are certainly filled; these answers are the
      // measure for all the threads.
      GuestOSType id = GuestOS_GetId(keys[k]);
      EXPECT_NE(id, GUEST_OS_UNKNOWN);
      Info info(GuestOS_GetInfoByName(keys[k]));
      ASSERT_TRUE(info);
      GuestOSProperties p = {};
      GuestOS_GetProperties(0, keys[k], 8192, &p);
      for (int t = 0; t < kThreads; t++) {
         EXPECT_EQ(seen[t].ids[k], id);
         EXPECT_EQ(seen[t].canonical[k], info->key);
         EXPECT_EQ(seen[t].recommended[k], p.recommendedMemoryMB);
      }
   }
}

TEST(GuestOS, RecommendedSettingsMisses)
{
   GuestOSProperties p;
   // A byte pattern unlike a plausible answer, so that a write to any field would show in the
   // final memcmp.
   memset(&p, 0xab, sizeof p);
   GuestOSProperties before = p;
   // This key has settings when the version is 0, but not in table 7, and a named version must not
   // fall through to the other table.
   EXPECT_FALSE(GuestOS_GetProperties(7, "windows11-64", 1024, &p));
   EXPECT_FALSE(GuestOS_GetProperties(0, "no-such-guest", 1024, &p));
   // No table has version 9, so a key that is otherwise known misses too.
   EXPECT_FALSE(GuestOS_GetProperties(9, "winXPPro", 1024, &p));
   EXPECT_FALSE(GuestOS_GetProperties(0, nullptr, 1024, &p));
   // None of the four misses may have written to the caller's record.
   EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
}

// Either of the bits 0x20 and 0x40 counts as a match for the mask 0x60. The windows11-64 flags
// 0x9f7578751 end in 0x51, which holds 0x40; the winXPPro flags 0x470301 end in 0x01, which holds
// neither.
TEST(GuestOS, ScsiAdapterFlags)
{
   const std::pair<const char *, bool> cases[] = {
      {"windows11-64", true}, {"winXPPro", false}, {"ubuntu-64", true}, {"dos", false},
   };
   for (const auto &[key, lsi] : cases) {
      GuestOSProperties p;
      ASSERT_TRUE(GuestOS_GetProperties(0, key, 1024, &p));
      EXPECT_EQ((p.flags & GUESTOS_PROP_LSILOGIC_MASK) != 0, lsi) << key;
   }
}

} // namespace

// The family bits of the VM search: the Windows families give 2, every
// other known guest 1, an id no family carries 0.
TEST(GuestOS, FamilyBits)
{
   struct Row {
      const char *key;
      uint32_t bits;
   };
   // The Windows rows cover both ways a family is recognised, by its kind of comparison and by its
   // name. The names "nt4", "whistler" and "longhorn" do not begin with "win" and need entries of
   // their own.
   const Row rows[] = {
      {"windows11-64", 2}, {"windows2019srv-64", 2}, {"winXPPro", 2},     {"nt4", 2},
      {"whistler", 2},     {"longhorn", 2},          {"arm-windows11-64", 2},
      {"ubuntu-64", 1},    {"freeBSD14-64", 1},      {"darwin24-64", 1}, {"other", 1},
   };
   for (const Row &row : rows) {
      // The function takes an id, so the bits come from the first family that carries the id and
      // not from the family of the key used here.
      GuestOSType id = GuestOS_GetId(row.key);
      // An unknown id would give 0 bits below, so a mistyped key is reported here by name first.
      ASSERT_NE(id, GUEST_OS_UNKNOWN) << row.key;
      EXPECT_EQ(GuestOS_GetFamilyBits(id), row.bits) << row.key;
   }
   EXPECT_EQ(GuestOS_GetFamilyBits(GUEST_OS_UNKNOWN), 0u);
   // The wildcard has no special meaning here; it is just an id that no family carries.
   EXPECT_EQ(GuestOS_GetFamilyBits(GUEST_OS_ANY), 0u);
}
