/*
 * Fuzzes the snapshot database reader with two texts (the configuration,
 * then the database, split at the first NUL byte): no crash or overrun, and
 * a tree that reads is written to two texts that read back to the same
 * tree.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

namespace {

// Gives a null its own text, so a null string that comes back as an empty one shows up as a
// difference.
std::string Text(const char *s)
{
   return s != nullptr ? s : "(null)";
}

// Appends one line per node in pre-order: the loop follows siblings and the recursion goes down to
// children, so stack depth grows with the depth of the tree and not with its width. Two trees
// count as equal when these texts match, so a node field left out here is not covered by the round
// trip.
void Describe(SnapshotTreeNode *node, std::string *out)
{
   for (SnapshotTreeNode *n = node; n != nullptr; n = n->sibling) {
      *out += "node " + std::to_string(n->uid) + " parent " +
              std::to_string(n->parent != nullptr ? n->parent->uid : -1) + " type " +
              std::to_string(n->type) + " file " + Text(n->fileName) + " name " +
              Text(n->displayName) + " desc " + Text(n->description) + " manifest " +
              Text(n->backupManifest) + " flags " + std::to_string(n->clientFlags) + " time " +
              std::to_string(n->createTime) + " disks " + std::to_string(n->numDisks);
      for (int32_t k = 0; k < n->numDisks; k++) {
         *out += " " + Text(n->disks[k].node) + "/" + std::to_string(n->disks[k].mode) + "/" +
                 std::to_string(n->disks[k].epoch);
      }
      *out += " tiers";
      // The tier list has no count: it ends at the first 0, and a null pointer stands for no
      // tiers.
      for (const uint32_t *t = n->tiers; t != nullptr && *t != 0; t++) {
         *out += " " + std::to_string(*t);
      }
      *out += " clones";
      for (SnapshotStringList *c = n->clones; c != nullptr; c = c->next) {
         *out += " " + Text(c->str);
      }
      *out += "\n";
      Describe(n->child, out);
   }
}

// Adds the state kept outside the nodes to the tree's text. The current node is dereferenced
// without a test, so a successful read must have set it. MRU entries and tiers are written in
// array order, so a mere reordering also counts as a change.
std::string Describe(SnapshotConfigInfo *info)
{
   std::string out;
   Describe(info->root, &out);
   out += "current " + std::to_string(info->current->uid) + " last " +
          std::to_string(info->lastUID) + " mru";
   for (int32_t i = 0; i < info->mruCount; i++) {
      out += " " + std::to_string(info->mru[i]);
   }
   out += " tiers";
   for (int32_t i = 0; i < info->numTiers; i++) {
      out += " " + std::to_string(info->tiers[i].uid);
   }
   return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string input(reinterpret_cast<const char *>(data), size);
   size_t split = input.find('\0');
   // With no NUL in the input, split is npos and substr takes everything as the configuration,
   // leaving the database empty.
   std::string config = input.substr(0, split);
   std::string database = split == std::string::npos ? "" : input.substr(split + 1);
   // Anything after a second NUL is dropped: "ab", NUL, "cd", NUL, "ef" gives configuration "ab"
   // and database "cd".
   database = database.substr(0, database.find('\0'));

   SnapshotConfigInfo *first = SnapshotConfigInfoReadFromBuffers(config.c_str(),
                                                                 database.c_str());
   if (first == nullptr) {
      return 0;
   }
   char *configText = nullptr;
   char *databaseText = nullptr;
   size_t configLength = 0;
   size_t databaseLength = 0;
   SnapshotError err = SnapshotConfigInfoWriteToBuffers(first, &configText, &configLength,
                                                        &databaseText, &databaseLength);
   // A tree that reads but cannot be written is accepted; only texts that were written have to
   // read back.
   if (err.code == SNAPSHOT_SUCCESS) {
      SnapshotConfigInfo *second = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
      if (second == nullptr) {
         fprintf(stderr, "written texts do not read back:\n%s\n--\n%s\n", configText,
                 databaseText);
         abort();
      }
      std::string a = Describe(first);
      std::string b = Describe(second);
      // The two trees are compared, not the texts, so the writer is free to lay out the input
      // differently.
      if (a != b) {
         fprintf(stderr, "tree changed:\n%s\n--\n%s\n", a.c_str(), b.c_str());
         abort();
      }
      SnapshotConfigInfoFree(second);
   }
   // Both pointers start out null, so these calls also hold when the write failed before setting
   // them.
   free(configText);
   free(databaseText);
   SnapshotConfigInfoFree(first);
   return 0;
}
