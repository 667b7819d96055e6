/*
 * The stage contract and the file stages: the input opener, the file
 * source and the file sink.
 *
 * The sink writes through a 1 MiB stdio buffer of its own.  A sink on a
 * path writes a temporary beside it, syncs it on the final call and only
 * then renames it over the path (and syncs the directory), so a reader of
 * the path sees either the old file or the whole new one.
 */
#include "datatransform/dataTransformInt.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "text/msgList.h"

using namespace datatransform;

namespace {

// Connects descriptors to the stage interface at the two ends of a chain. DataTransform_Read and
// DataTransform_Write dispatch through the stage's function pointers; a FileSource answers with
// read(2), and a FileSink collects bytes in a stdio stream until the final call. The constructors
// open or duplicate a descriptor and hand it to a stage whose destructor closes it. For a sink on
// a path, tempPath records unfinished work: while it is set, destruction unlinks that file, and a
// successful rename clears it.
#define DT_MSG_FILE_MEMORY MSGID(dt.file.memory.failure) "A file memory allocation failed."
#define DT_MSG_FILE_IO MSGID(dt.file.io.error) "A file I/O error occurred: %s."
#define DT_MSG_FILE_SEEK MSGID(dt.file.seek.error) "A file seek error occurred: %s."
#define DT_MSG_FILE_OPEN MSGID(dt.file.open.failed) "The file open on '%s' failed: %s."

/* ---- File source ---- */

struct FileSource : DataTransform {
   int fd = -1;
   bool moreData = true;

   ~FileSource()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

// Makes one successful read(2) per call, so a pipe may deliver less than was asked for; FillChunk
// loops where a full buffer is needed.
bool FileSourceRead(DataTransform *stage, void *destination, size_t size, size_t *count,
                    MsgList **messages)
{
   FileSource *s = StageOf<FileSource>(stage);
   *count = 0;
   // read(2) returns 0 at the end of a file, so an empty request passed on would be mistaken for
   // the end.
   if (size == 0) {
      return true;
   }
   ssize_t n;
   // A signal that arrives before any byte is read gives EINTR, which is no failure of the stream.
   do {
      n = read(s->fd, destination, size);
   } while (n < 0 && errno == EINTR);
   if (n < 0) {
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno));
      return false;
   }
   if (n == 0) {
      s->moreData = false;
      *count = DATATRANSFORM_END;
      return true;
   }
   *count = static_cast<size_t>(n);
   return true;
}

/* ---- File sink ---- */

struct FileSink : DataTransform {
   FILE *stream = nullptr;
   SecretBuffer buffer;         /* the stream's buffer: it holds plaintext */
   std::string path;            /* the file the temporary replaces, or empty */
   // Set while the temporary exists and has not been renamed; empty for standard output and for a
   // sink on a descriptor.
   std::string tempPath;
   bool moreData = true;
   bool failed = false;

   static void Refuse(MsgList **messages)
   {
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(EIO));
   }

   ~FileSink()
   {
      // fclose may still write from buffer, which works because members are destroyed only after
      // this body has run.
      if (stream != nullptr) {
         fclose(stream);
      }
      if (!tempPath.empty()) {
         unlink(tempPath.c_str());
      }
   }
};

// A length of 0 succeeds without looking at bytes. fwrite may only fill the stream's buffer, so a
// full disk can show up on a later call or in the fflush of the final one.
bool WriteAll(FileSink *s, const void *bytes, size_t length, MsgList **messages)
{
   if (length != 0 && fwrite(bytes, 1, length, s->stream) != length) {
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno != 0 ? errno : EIO));
      return false;
   }
   return true;
}

// Makes the rename itself durable by syncing the directory that holds the entry: "a/b" gives "a",
// "/b" gives "/", and a bare "b" gives ".". Errors are not reported, as the new file is already in
// place.
void SyncDirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
   }
}

// The order on the final call matters: fflush hands the stdio buffer to the kernel, fsync pushes
// it to the disk, and only then does rename expose the file. Renaming earlier could leave path
// naming an incomplete file after a crash. For a sink on a path, a failure returns with tempPath
// still set, so the destructor removes the temporary.
bool FileSinkWriteOnce(DataTransform *stage, int final, const void *bytes, size_t length,
                       MsgList **messages)
{
   FileSink *s = StageOf<FileSink>(stage);
   if (!WriteAll(s, bytes, length, messages)) {
      return false;
   }
   if (!final) {
      return true;
   }
   s->moreData = false;
   if (fflush(s->stream) != 0) {
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno));
      return false;
   }
   int fd = fileno(s->stream);
   /* A pipe or a terminal cannot be synced; that is no failure. */
   if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno));
      return false;
   }
   if (s->tempPath.empty()) {
      return true;
   }
   if (rename(s->tempPath.c_str(), s->path.c_str()) != 0) {
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno));
      return false;
   }
   // The temporary's name is gone after the rename; if it stayed set, the destructor would try to
   // unlink it.
   s->tempPath.clear();
   SyncDirectoryOf(s->path);
   return true;
}

/* Wraps an open descriptor (the sink takes it). */
FileSink *NewFdSink(int fd, MsgList **messages)
{
   FileSink *s = new (std::nothrow) FileSink;
   // The descriptor is closed on each failure path of this function, so a caller has only its own
   // temporary left to remove.
   if (s == nullptr || !s->buffer.Allocate(DATATRANSFORM_CHUNK_SIZE)) {
      delete s;
      close(fd);
      MsgList_Append(messages, DT_MSG_FILE_MEMORY);
      return nullptr;
   }
   s->read = nullptr;
   s->write = LatchedWrite<FileSink, FileSinkWriteOnce>;
   s->destroy = DeleteStage<FileSink>;
   s->next = nullptr;
   s->stream = fdopen(fd, "wb");
   if (s->stream == nullptr) {
      // fdopen leaves the descriptor open when it fails. errno is saved first because close and
      // delete may change it.
      int err = errno;
      close(fd);
      delete s;
      MsgList_Append(messages, DT_MSG_FILE_IO, strerror(err));
      return nullptr;
   }
   // Has to come before the first write to the stream.
   setvbuf(s->stream, reinterpret_cast<char *>(s->buffer.Data()), _IOFBF, s->buffer.Size());
   return s;
}

/* A new file beside path that no one else has opened. */
int CreateTemporary(const std::string &path, mode_t mode, std::string *tempPath)
{
   // O_EXCL refuses a name that is taken, and only that error draws a new tag. A tag of 0x1a2b on
   // "out" gives "out.00001a2b~". Staying beside path keeps both names in one directory, so the
   // rename does not cross file systems.
   for (int attempt = 0; attempt < 16; attempt++) {
      uint32_t tag = 0;
      CryptoRandom_GetBytes(&tag, sizeof tag);
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".%08x~", tag);
      std::string candidate = path + suffix;
      int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
         *tempPath = candidate;
         return fd;
      }
      if (errno != EEXIST) {
         return -1;
      }
   }
   // The caller puts errno into its message, so it is set explicitly once the attempts are used
   // up.
   errno = EEXIST;
   return -1;
}

}  // namespace

namespace datatransform {

// Short and empty reads just go round again. A stream that ends exactly where the buffer is full
// leaves ended false; the next fill of the emptied chunk then finds the end with length 0.
bool FillChunk(Chunk &chunk, DataTransform *next, MsgList **messages)
{
   while (!chunk.ended && chunk.length < chunk.buffer.Size()) {
      size_t count = 0;
      if (!DataTransform_Read(next, chunk.buffer.Data() + chunk.length,
                              chunk.buffer.Size() - chunk.length, &count, messages)) {
         return false;
      }
      // Tested before adding, because DATATRANSFORM_END is the largest size_t and would lower
      // length by one.
      if (count == DATATRANSFORM_END) {
         chunk.ended = true;
      } else {
         chunk.length += count;
      }
   }
   return true;
}

}  // namespace datatransform

extern "C" {

bool DataTransform_Read(DataTransform *stage, void *destination, size_t size, size_t *count,
                        MsgList **messages)
{
   *count = 0;
   if (stage == nullptr || stage->read == nullptr) {
      MsgList_Append(messages, MSGID(dt.read.unavailable) "No read method is available.");
      return false;
   }
   return stage->read(stage, destination, size, count, messages);
}

bool DataTransform_Write(DataTransform *stage, int final, const void *bytes, size_t length,
                         MsgList **messages)
{
   if (stage == nullptr || stage->write == nullptr) {
      MsgList_Append(messages, MSGID(dt.write.unavailable) "No write method is available.");
      return false;
   }
   return stage->write(stage, final, bytes, length, messages);
}

void DataTransform_Destroy(DataTransform *chain)
{
   if (chain == nullptr) {
      return;
   }
   DataTransform_Destroy(chain->next);
   // Cleared so that the stage's own destroy cannot reach the stage just released.
   chain->next = nullptr;
   if (chain->destroy != nullptr) {
      chain->destroy(chain);
   }
}

int DataTransform_OpenInput(const char *path, int64_t offset, MsgList **messages)
{
   if (offset < 0) {
      MsgList_Append(messages, MSGID(dt.file.invalidStartingOffset)
                     "The specified starting offset is invalid.");
      return -1;
   }
   if (strcmp(path, "-") == 0) {
      /* Standard input cannot seek: read the leading bytes and drop them. */
      uint8_t scratch[4096];
      int64_t left = offset;
      while (left > 0) {
         // An offset of 5000 takes 4096 bytes, then 904. Never more than what is left, since bytes
         // read too far could not be put back.
         size_t want = left < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(left)
                                                                   : sizeof scratch;
         ssize_t n = read(STDIN_FILENO, scratch, want);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n < 0) {
            MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno));
            return -1;
         }
         if (n == 0) {
            MsgList_Append(messages, DT_MSG_FILE_SEEK, strerror(ESPIPE));
            return -1;
         }
         left -= n;
      }
      // The stage closes its descriptor, so a duplicate keeps the process's own standard input
      // open.
      int fd = dup(STDIN_FILENO);
      if (fd < 0) {
         MsgList_Append(messages, DT_MSG_FILE_IO, strerror(errno));
      }
      return fd;
   }
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      MsgList_Append(messages, DT_MSG_FILE_OPEN, path, strerror(errno));
      return -1;
   }
   // Seeking past the end of a regular file succeeds; such an offset shows only as an immediate
   // end of stream.
   if (lseek(fd, offset, SEEK_SET) != offset) {
      MsgList_Append(messages, DT_MSG_FILE_SEEK, strerror(errno));
      close(fd);
      return -1;
   }
   return fd;
}

// On failure fd stays the caller's, unlike in NewFdSink, which closes it.
DataTransform *DataTransform_CreateFdSource(int fd, MsgList **messages)
{
   FileSource *s = new (std::nothrow) FileSource;
   if (s == nullptr) {
      MsgList_Append(messages, DT_MSG_FILE_MEMORY);
      return nullptr;
   }
   s->read = FileSourceRead;
   s->write = nullptr;
   s->destroy = DeleteStage<FileSource>;
   s->next = nullptr;
   s->fd = fd;
   return s;
}

DataTransform *DataTransform_CreateFileSource(const char *path, int64_t offset,
                                              MsgList **messages)
{
   int fd = DataTransform_OpenInput(path, offset, messages);
   if (fd < 0) {
      return nullptr;
   }
   DataTransform *s = DataTransform_CreateFdSource(fd, messages);
   if (s == nullptr) {
      close(fd);
   }
   return s;
}

DataTransform *DataTransform_CreateFileSink(const char *path, const void *leading,
                                            size_t leadingLength, mode_t mode,
                                            MsgList **messages)
{
   FileSink *s;
   if (strcmp(path, "-") == 0) {
      int fd = dup(STDOUT_FILENO);
      if (fd < 0) {
         MsgList_Append(messages, DT_MSG_FILE_OPEN, path, strerror(errno));
         return nullptr;
      }
      s = NewFdSink(fd, messages);
      if (s == nullptr) {
         return nullptr;
      }
   } else {
      std::string tempPath;
      int fd = CreateTemporary(path, mode, &tempPath);
      if (fd < 0) {
         MsgList_Append(messages, DT_MSG_FILE_OPEN, path, strerror(errno));
         return nullptr;
      }
      s = NewFdSink(fd, messages);
      if (s == nullptr) {
         // No sink exists that would remove the temporary, so it goes here; NewFdSink has already
         // closed the descriptor.
         unlink(tempPath.c_str());
         return nullptr;
      }
      // From here on deleting the sink also removes the temporary, which the failed leading write
      // below relies on.
      s->path = path;
      s->tempPath = tempPath;
   }
   if (leading != nullptr && !WriteAll(s, leading, leadingLength, messages)) {
      delete s;
      return nullptr;
   }
   return s;
}

DataTransform *DataTransform_CreateFdSink(int fd, int64_t offset, MsgList **messages)
{
   // A negative offset skips the seek and writes at the current position, which also admits pipes.
   if (offset >= 0 && lseek(fd, offset, SEEK_SET) != offset) {
      MsgList_Append(messages, DT_MSG_FILE_SEEK, strerror(errno));
      close(fd);
      return nullptr;
   }
   return NewFdSink(fd, messages);
}

}  // extern "C"
