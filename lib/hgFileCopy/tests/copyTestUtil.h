/*
 * Fixture of the end-to-end copy tests: a temporary root with a host side
 * and a guest side served by the SHAREFS stand-in, recorded user messages,
 * scripted question answers, and tree snapshots to compare.
 */
#ifndef HGFILECOPY_TESTS_COPYTESTUTIL_H
#define HGFILECOPY_TESTS_COPYTESTUTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/testFiles.h"
#include "hgfcTestUtil.h"
#include "msg/msg.h"

namespace hgfctest {

struct Item {
   char type;           /* 'f', 'd', 'l' */
   std::string data;    /* content or link target */
   mode_t mode;
   int64_t mtime100ns;  /* not compared for links */

   // A link is equal by type and target alone. For files and directories the permission bits and
   // the time must agree too, so a directory whose time moved makes two trees differ.
   bool operator==(const Item &o) const
   {
      return type == o.type && data == o.data && (type == 'l' || (mode == o.mode &&
                                                                  mtime100ns == o.mtime100ns));
   }
};

inline void PrintTo(const Item &i, std::ostream *os)
{
   *os << i.type << " mode " << std::oct << i.mode << std::dec << " mtime " << i.mtime100ns
       << " data[" << i.data.size() << "]";
}

using Tree = std::map<std::string, Item>;

inline void SnapshotInto(const std::string &dir, const std::string &rel, Tree *tree)
{
   for (const std::string &name : filetest::List(dir)) {
      std::string path = dir + "/" + name;
      std::string key = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      // lstat describes a link itself, so a link to a directory is recorded as 'l' and not
      // descended into. A name that can't be examined is left out of the tree.
      if (lstat(path.c_str(), &st) != 0) {
         continue;
      }
      Item item;
      item.mode = st.st_mode & 07777;
      // Whole seconds become 100 ns units and a smaller remainder is dropped: 2 s and 350 ns give
      // 20000000 + 3 = 20000003.
      item.mtime100ns = (int64_t)st.st_mtim.tv_sec * 10000000 + st.st_mtim.tv_nsec / 100;
      if (S_ISLNK(st.st_mode)) {
         char buf[4096];
         ssize_t n = readlink(path.c_str(), buf, sizeof buf);
         item.type = 'l';
         // readlink adds no terminator, so its return value sets the length; a failure leaves the
         // target empty.
         item.data.assign(buf, n > 0 ? (size_t)n : 0);
      } else if (S_ISDIR(st.st_mode)) {
         item.type = 'd';
         SnapshotInto(path, key, tree);
      } else {
         item.type = 'f';
         item.data = filetest::ReadAll(path);
      }
      (*tree)[key] = item;
   }
}

inline Tree Snapshot(const std::string &dir)
{
   Tree t;
   SnapshotInto(dir, "", &t);
   return t;
}

// The keys come out in the map's byte order, so an expected list must be sorted the same way, with
// "sub" before "sub/b".
inline std::vector<std::string> Keys(const Tree &t)
{
   std::vector<std::string> k;
   for (const auto &e : t) {
      k.push_back(e.first);
   }
   return k;
}

/* Recorded user interface, shared by the callbacks. */
struct Ui {
   std::vector<std::string> posts;
   std::vector<std::string> questions;
   std::deque<unsigned int> answers;
   int progressCalls = 0;
};

// The recorders use this without a null test, so a message may arrive only between SetUp and
// TearDown.
inline Ui *gUi = nullptr;

inline void RecordPost(MsgSeverity, const char *, const char *message)
{
   gUi->posts.push_back(message);
}

inline unsigned int RecordQuestion(const char *const *, int, const char *, const char *message)
{
   gUi->questions.push_back(message);
   // Scripted answers are taken from the front, one for each question. Once they run out the
   // answer is 0.
   unsigned int a = 0;
   if (!gUi->answers.empty()) {
      a = gUi->answers.front();
      gUi->answers.pop_front();
   }
   return a;
}

inline int RecordProgress(const char *, const char *, int, bool)
{
   gUi->progressCalls++;
   return 0;
}

class CopyTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      host_ = Path("host");
      guest_ = Path("guest");
      mkdir(host_.c_str(), 0755);
      mkdir(guest_.c_str(), 0755);
      gUi = &ui_;
      MsgCallbacks cb = {};
      cb.post = RecordPost;
      cb.question = RecordQuestion;
      cb.progress = RecordProgress;
      Msg_SetCallbacks(&cb);
   }

   void TearDown() override
   {
      // The pump keeps a raw pointer to the server, so it goes first.
      pump_.reset();
      SharefsStandin_Destroy(server_);
      // Some tests call TearDown and SetUp in a loop; the null keeps the next Serve from
      // destroying the same server twice.
      server_ = nullptr;
      Msg_Exit();
      gUi = nullptr;
      filetest::TempDirTest::TearDown();
   }

   /* A fresh server over the guest side and a pump to it. */
   Pump &Serve(const SharefsStandinOptions &options = {})
   {
      // This ends the pump an earlier call returned, so a reference kept from that call must not
      // be used after it.
      pump_.reset();
      SharefsStandin_Destroy(server_);
      server_ = SharefsStandin_Create(guest_.c_str(), &options);
      pump_ = std::make_unique<Pump>(server_);
      return *pump_;
   }

   void Send(const std::string &hostPath, const std::string &guestPath, uint32_t flags)
   {
      // The pump is passed as client data for both sending and completion, and Pump::Done expects
      // the two to be equal.
      HGFileCopy_SendFile(hostPath.c_str(), guestPath.c_str(), Pump::Send, pump_.get(),
                          Pump::Done, pump_.get(), flags);
      pump_->Run();
   }

   void Get(const std::string &hostPath, const std::string &guestPath, uint32_t flags)
   {
      HGFileCopy_GetFile(hostPath.c_str(), guestPath.c_str(), Pump::Send, pump_.get(),
                         Pump::Done, pump_.get(), flags);
      pump_->Run();
   }

   void Write(const std::string &path, const std::string &data, mode_t mode = 0644)
   {
      filetest::WriteAll(path, data);
      // The mode is set separately so that neither the umask nor the mode of an already existing
      // file shows in the result.
      chmod(path.c_str(), mode);
   }

   /* Every path of the temporary root outside dir (to see nothing else changed). */
   Tree Outside(const std::string &dir)
   {
      Tree all = Snapshot(dir_);
      Tree out;
      // dir must lie below dir_; the extra 1 drops the slash, so the host directory becomes
      // "host".
      std::string rel = dir.substr(dir_.size() + 1);
      for (const auto &e : all) {
         // Comparing with the slash included drops "host" and "host/x" but would keep a sibling
         // such as "hosts".
         if (e.first != rel && e.first.compare(0, rel.size() + 1, rel + "/") != 0) {
            out[e.first] = e.second;
         }
      }
      return out;
   }

   std::string host_;
   std::string guest_;
   // SetUp, TearDown and Serve leave its contents alone, so records add up over several copies
   // until a test assigns a new Ui.
   Ui ui_;
   SharefsStandin *server_ = nullptr;
   std::unique_ptr<Pump> pump_;
};

} // namespace hgfctest

#endif
