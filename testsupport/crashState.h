/*
 * Power-loss states of one operation.  Start() snapshots a folder and records,
 * in this process, the writes, truncations, syncs and name changes made under
 * it (the test program's own definitions of those calls stand in front of the
 * C library's, so every library it links is seen); Stop() ends the record.
 * States() then builds the folders a power loss can leave under ext4's ordered
 * mode: name changes survive as an ordered prefix, up to the last sync at
 * least; a file's data is durable once a later sync of that file returned,
 * and the range of a write made with RWF_DSYNC once that write returned;
 * any other written 512-byte sector may or may not have reached the disk, each
 * on its own, and a size only grows together with the data written before it.
 * Replay() applies the whole record: it must give the folder as the operation
 * left it, the proof that nothing was missed.  Names below the folder are
 * "sub/name"; lock folders are left out.  The preload form
 * (libnorvane_crashstate.so) records a child process the same way.
 */
#ifndef TESTSUPPORT_CRASHSTATE_H
#define TESTSUPPORT_CRASHSTATE_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace crashstate {

/* File names relative to the folder, and their bytes. */
typedef std::map<std::string, std::string> Folder;

struct Op {
   /* kDurableWrite: a write whose own range is on the disk once it
    * returned (RWF_DSYNC); the file's other pending writes are not. */
   enum Kind { kWrite, kTruncate, kSync, kCreate, kRename, kUnlink, kDurableWrite } kind;
   uint64_t ino;        // the file written, synced, created, renamed or unlinked
   std::string name;    // the name made, renamed or removed
   std::string to;      // a rename's new name
   uint64_t offset;     // a write's offset, a truncation's size
   std::string data;    // a write's bytes
};

struct Record {
   Folder before;
   std::map<std::string, uint64_t> names;   // the names before, to their files
   std::vector<Op> ops;
};

/* Reads every regular file directly in root. */
Folder Snapshot(const std::string &root);
/* Makes root hold exactly folder's files. */
void Materialize(const std::string &root, const Folder &folder);

void Start(const std::string &root);
Record Stop();

/* The folder after the first `count` operations had all reached the disk. */
Folder Replay(const Record &record, size_t count);
/* The whole record. */
inline Folder Replay(const Record &record) { return Replay(record, record.ops.size()); }

struct CrashState {
   size_t point;       // operations issued before the power went
   Folder folder;
};

/* The record in a file, as the preloaded recorder writes it for the child
 * it traces, and back. */
bool Save(const Record &record, const std::string &file);
bool Load(const std::string &file, Record *record);

/* The environment of a traced child: LD_PRELOAD of the recorder's preload
 * form (NORVANE_CRASHSTATE_PRELOAD, set by the build), root to record and
 * the file the record goes to. */
inline constexpr char kPreloadRoot[] = "NORVANE_CRASHSTATE_ROOT";
inline constexpr char kPreloadOut[] = "NORVANE_CRASHSTATE_OUT";

/* At most `bound` states, crash points spread over the whole record (the end
 * always among them), chosen from `seed`. */
std::vector<CrashState> States(const Record &record, uint32_t seed, size_t bound);

}  // namespace crashstate

#endif
