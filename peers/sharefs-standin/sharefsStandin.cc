/*
 * SHAREFS server stand-in (see sharefsStandin.h).  It serves exactly the
 * requests the file copy sends, with the layouts of hgFileCopy/sharefs.h.
 */
#include "sharefs-standin/sharefsStandin.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hgFileCopy/sharefs.h"

namespace {

const uint64_t kSessionId = 0x1122334455667788ull;

struct Entry {
   std::string name;
   SharefsAttr attr;
};

struct Search {
   std::vector<Entry> entries;
};

} // namespace

struct SharefsStandin {
   std::string root;
   SharefsStandinOptions opt{};
   bool session = false;
   std::map<uint32_t, int> files;
   std::map<uint32_t, Search> searches;
   uint32_t nextHandle = 1;
   uint32_t counts[64] = {};
   uint32_t lastOpenMode = 0;
   std::vector<uint8_t> reply;
   std::vector<uint8_t> data;
   /* A write answered before it is made (SharefsStandin_HandleDeferred);
    * its data stays in the caller's packet until the flush. */
   bool deferring = false;
   struct {
      bool set = false;
      uint32_t handle = 0;
      int fd = -1;
      const uint8_t *data = nullptr;
      uint32_t size = 0;
      uint64_t offset = 0;
   } pending;
   /* The status of a deferred write that failed, by handle, until the
    * handle's next request reports it. */
   std::map<uint32_t, uint32_t> failed;
};

namespace {

typedef SharefsStandin Server;

uint64_t NtTime(const struct timespec &ts)
{
   return Sharefs_TimeToNtTime(ts.tv_sec, ts.tv_nsec);
}

SharefsAttr AttrOf(const Server *s, const struct stat &st)
{
   SharefsAttr a{};
   a.mask = 0x1 | 0x2 | 0x8 | 0x10 | 0x20 | 0x3C0 | 0x1000 | 0x2000;
   a.type = S_ISDIR(st.st_mode) ? SHAREFS_TYPE_DIRECTORY
          : S_ISLNK(st.st_mode) ? SHAREFS_TYPE_SYMLINK
                                : SHAREFS_TYPE_REGULAR;
   a.size = (uint64_t)st.st_size;
   a.accessTime = NtTime(st.st_atim);
   a.writeTime = NtTime(st.st_mtim);
   a.attrChangeTime = NtTime(st.st_ctim);
   a.specialPerms = (uint8_t)((st.st_mode >> 9) & 7);
   a.ownerPerms = (uint8_t)((st.st_mode >> 6) & 7);
   a.groupPerms = (uint8_t)((st.st_mode >> 3) & 7);
   a.otherPerms = (uint8_t)(st.st_mode & 7);
   a.userId = st.st_uid;
   a.groupId = st.st_gid;
   if (a.type == SHAREFS_TYPE_REGULAR) {
      if (s->opt.streamMode) {
         a.mask |= 0x400;
         a.flags = SHAREFS_ATTR_FLAG_STREAM;
      }
      if (s->opt.hostile & STANDIN_HOSTILE_SETUID) {
         a.specialPerms = 6;
      }
   }
   return a;
}

/* The CPName's components below the root; FALSE when it leaves the root. */
bool Components(const uint8_t *name, size_t len, std::vector<std::string> *out)
{
   std::vector<std::string> comps;
   size_t start = 0;
   for (size_t i = 0; i <= len; i++) {
      if (i == len || name[i] == 0) {
         if (i > start) {
            comps.emplace_back((const char *)name + start, i - start);
         }
         start = i + 1;
      }
   }
   if (comps.empty() || comps[0] != "root") {
      return false;
   }
   size_t skip = 1;
   if (comps.size() >= 3 && comps[1] == "drive") {
      skip = 3;
   } else if (comps.size() >= 4 && comps[1] == "unc") {
      skip = 4;
   }
   for (size_t i = skip; i < comps.size(); i++) {
      const std::string &c = comps[i];
      if (c == "." || c == ".." || c.find('/') != std::string::npos) {
         return false;
      }
      out->push_back(c);
   }
   return true;
}

/* The parent directory's descriptor and the leaf ("." for the root). */
int Resolve(const Server *s, const uint8_t *name, size_t len, std::string *leaf)
{
   std::vector<std::string> comps;
   if (!Components(name, len, &comps)) {
      errno = EACCES;
      return -1;
   }
   int fd = open(s->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   if (comps.empty()) {
      *leaf = ".";
      return fd;
   }
   for (size_t i = 0; i + 1 < comps.size(); i++) {
      int next = openat(fd, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int saved = errno;
      close(fd);
      if (next < 0) {
         errno = saved;
         return -1;
      }
      fd = next;
   }
   *leaf = comps.back();
   return fd;
}

uint32_t ErrStatus()
{
   return SharefsErrnoToStatus(errno);
}

/* Reads a counted name at p inside [p, end); FALSE when it does not fit. */
bool Name(const uint8_t *p, const uint8_t *end, const uint8_t **name, size_t *len)
{
   if (end - p < 4) {
      return false;
   }
   uint32_t n = Sharefs_Get32(p);
   if ((size_t)(end - p - 4) < n) {
      return false;
   }
   *name = p + 4;
   *len = n;
   return true;
}

void Put32(std::vector<uint8_t> *v, uint32_t x)
{
   uint8_t b[4];
   Sharefs_Put32(b, x);
   v->insert(v->end(), b, b + 4);
}

void Put64(std::vector<uint8_t> *v, uint64_t x)
{
   uint8_t b[8];
   Sharefs_Put64(b, x);
   v->insert(v->end(), b, b + 8);
}

void PutAttr(std::vector<uint8_t> *v, const SharefsAttr &a, bool v2)
{
   uint8_t b[SHAREFS_ATTR_SIZE];
   if (v2) {
      SharefsAttr_Pack(&a, b);
      v->insert(v->end(), b, b + SHAREFS_ATTR_SIZE);
   } else {
      SharefsAttr_PackV1(&a, b);
      v->insert(v->end(), b, b + SHAREFS_ATTR_V1_SIZE);
   }
}

struct Result {
   uint32_t status = 0;
   std::vector<uint8_t> fields;
   /* Bytes that follow the fields, where a read left them. */
   const uint8_t *data = nullptr;
   size_t dataLength = 0;
};

Result Fail(uint32_t status)
{
   Result r;
   r.status = status;
   return r;
}

uint32_t NewHandle(Server *s)
{
   return s->nextHandle++;
}

void ApplyAttr(int dirFd, const std::string &leaf, const SharefsAttr &a, uint64_t hints,
               bool v2)
{
   struct timespec ts[2];
   ts[0].tv_nsec = UTIME_OMIT;
   ts[1].tv_nsec = UTIME_OMIT;
   ts[0].tv_sec = ts[1].tv_sec = 0;
   bool access = v2 ? (a.mask & 0x8) != 0 : (hints & 0x4) != 0;
   bool write = v2 ? (a.mask & 0x10) != 0 : (hints & 0x8) != 0;
   if (access) {
      Sharefs_NtTimeToTimespec(&ts[0], a.accessTime);
   }
   if (write) {
      Sharefs_NtTimeToTimespec(&ts[1], a.writeTime);
   }
   utimensat(dirFd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
   if (v2 && (a.mask & 0x3C0) != 0) {
      struct stat st;
      if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
         mode_t m = st.st_mode & 07777;
         if (a.mask & 0x40) m = (m & ~07000) | (mode_t)(a.specialPerms & 7) << 9;
         if (a.mask & 0x80) m = (m & ~0700) | (mode_t)(a.ownerPerms & 7) << 6;
         if (a.mask & 0x100) m = (m & ~070) | (mode_t)(a.groupPerms & 7) << 3;
         if (a.mask & 0x200) m = (m & ~07) | (mode_t)(a.otherPerms & 7);
         fchmodat(dirFd, leaf.c_str(), m, 0);
      }
   }
   (void)hints;
}

Result Open(Server *s, const uint8_t *name, size_t len, uint32_t mode, uint32_t flags)
{
   s->lastOpenMode = mode;
   std::string leaf;
   int dfd = Resolve(s, name, len, &leaf);
   if (dfd < 0) {
      return Fail(ErrStatus());
   }
   bool write = (mode & 3) == 1 || (mode & 3) == 2;
   int oflags = O_NOFOLLOW | O_CLOEXEC | (write ? O_WRONLY : O_RDONLY);
   if (write && flags == 4) {
      oflags |= O_CREAT | O_TRUNC;
   }
   int fd = openat(dfd, leaf.c_str(), oflags, 0644);
   int saved = errno;
   close(dfd);
   if (fd < 0) {
      errno = saved;
      return Fail(ErrStatus());
   }
   uint32_t h = NewHandle(s);
   s->files[h] = fd;
   Result r;
   Put32(&r.fields, h);
   return r;
}

/* The failure of a deferred write of the handle, once. */
uint32_t TakeFailure(Server *s, uint32_t handle)
{
   auto it = s->failed.find(handle);
   if (it == s->failed.end()) {
      return 0;
   }
   uint32_t status = it->second;
   s->failed.erase(it);
   return status;
}

/* Makes the deferred write whole; a failure waits for its handle. */
void FlushPending(Server *s)
{
   if (!s->pending.set) {
      return;
   }
   s->pending.set = false;
   size_t done = 0;
   while (done < s->pending.size) {
      ssize_t n = pwrite(s->pending.fd, s->pending.data + done, s->pending.size - done,
                         (off_t)(s->pending.offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         /* A regular file that takes nothing has no room left. */
         s->failed[s->pending.handle] = n < 0 ? ErrStatus() : (uint32_t)SHAREFS_NO_SPACE;
         break;
      }
      done += (size_t)n;
   }
   s->pending.data = nullptr;
}

Result Read(Server *s, uint32_t handle, uint64_t offset, uint32_t size, bool v3)
{
   auto it = s->files.find(handle);
   if (it == s->files.end()) {
      return Fail(SHAREFS_INVALID_HANDLE);
   }
   if (uint32_t failure = TakeFailure(s, handle)) {
      return Fail(failure);
   }
   if (s->opt.shortReads != 0 && size > s->opt.shortReads) {
      size = s->opt.shortReads;
   }
   if (s->opt.streamMode && size > 1000) {
      size = 1000;
   }
   /* Read into the server's own buffer, kept from packet to packet; the
    * reply refers to it and copies it once, into the frame. */
   if (s->data.size() < size) {
      s->data.resize(size);
   }
   ssize_t n = pread(it->second, s->data.data(), size, (off_t)offset);
   if (n < 0) {
      return Fail(ErrStatus());
   }
   Result r;
   uint32_t count = (uint32_t)n;
   if ((s->opt.hostile & STANDIN_HOSTILE_READ_COUNT) && count > 0) {
      count += 4096;
   }
   Put32(&r.fields, count);
   if (v3) {
      Put64(&r.fields, 0);   /* the body's data starts at 12 */
   }
   r.data = s->data.data();
   r.dataLength = (size_t)n;
   return r;
}

Result Write(Server *s, uint32_t handle, uint64_t offset, const uint8_t *data, uint32_t size,
             const uint8_t *end, bool stream, bool v3)
{
   auto it = s->files.find(handle);
   if (it == s->files.end()) {
      return Fail(SHAREFS_INVALID_HANDLE);
   }
   if ((size_t)(end - data) < size) {
      return Fail(SHAREFS_PROTOCOL_ERROR);
   }
   if (uint32_t failure = TakeFailure(s, handle)) {
      return Fail(failure);
   }
   if (s->deferring && !stream) {
      s->pending.set = true;
      s->pending.handle = handle;
      s->pending.fd = it->second;
      s->pending.data = data;
      s->pending.size = size;
      s->pending.offset = offset;
      Result r;
      Put32(&r.fields, size);
      if (v3) {
         r.fields.resize(12, 0);
      }
      return r;
   }
   ssize_t n = stream ? write(it->second, data, size) : pwrite(it->second, data, size,
                                                               (off_t)offset);
   if (n < 0) {
      return Fail(ErrStatus());
   }
   Result r;
   Put32(&r.fields, (uint32_t)n);
   if (v3) {
      r.fields.resize(12, 0);   /* the smallest body the copy accepts */
   }
   return r;
}

Result Close(Server *s, uint32_t handle)
{
   auto it = s->files.find(handle);
   if (it == s->files.end()) {
      return Fail(SHAREFS_INVALID_HANDLE);
   }
   close(it->second);
   s->files.erase(it);
   if (uint32_t failure = TakeFailure(s, handle)) {
      return Fail(failure);
   }
   return Result();
}

Result SearchOpen(Server *s, const uint8_t *name, size_t len)
{
   std::string leaf;
   int dfd = Resolve(s, name, len, &leaf);
   if (dfd < 0) {
      return Fail(ErrStatus());
   }
   int fd = openat(dfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   int saved = errno;
   close(dfd);
   if (fd < 0) {
      errno = saved;
      return Fail(ErrStatus());
   }
   DIR *d = fdopendir(fd);
   Search search;
   std::vector<std::string> names;
   while (struct dirent *e = readdir(d)) {
      names.push_back(e->d_name);
   }
   std::sort(names.begin(), names.end());
   if (s->opt.hostile & STANDIN_HOSTILE_PLANT_LINK) {
      Entry planted{"d", {}};
      planted.attr.mask = 0x3;
      planted.attr.type = SHAREFS_TYPE_SYMLINK;
      search.entries.push_back(planted);
   }
   for (const std::string &n : names) {
      struct stat st;
      if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
         search.entries.push_back({n, AttrOf(s, st)});
      }
   }
   closedir(d);
   uint32_t h = NewHandle(s);
   s->searches[h] = search;
   Result r;
   Put32(&r.fields, h);
   return r;
}

Result SearchRead(Server *s, uint32_t handle, uint32_t index, bool v2)
{
   auto it = s->searches.find(handle);
   if (it == s->searches.end()) {
      return Fail(SHAREFS_INVALID_HANDLE);
   }
   Result r;
   if (index >= it->second.entries.size()) {
      PutAttr(&r.fields, SharefsAttr{}, v2);
      Put32(&r.fields, 0);
      r.fields.push_back(0);
      return r;
   }
   const Entry &e = it->second.entries[index];
   PutAttr(&r.fields, e.attr, v2);
   uint32_t len = (uint32_t)e.name.size();
   if (s->opt.hostile & STANDIN_HOSTILE_NAME_LENGTH) {
      len += 100000;
   }
   Put32(&r.fields, len);
   r.fields.insert(r.fields.end(), e.name.begin(), e.name.end());
   r.fields.push_back(0);
   return r;
}

Result GetAttr(Server *s, const uint8_t *name, size_t len, bool v2)
{
   std::string leaf;
   int dfd = Resolve(s, name, len, &leaf);
   if (dfd < 0) {
      return Fail(ErrStatus());
   }
   struct stat st;
   if (fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      uint32_t status = ErrStatus();
      close(dfd);
      return Fail(status);
   }
   std::string target;
   if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlinkat(dfd, leaf.c_str(), buf, sizeof buf);
      if (n > 0) {
         target.assign(buf, (size_t)n);
      }
   }
   close(dfd);
   Result r;
   PutAttr(&r.fields, AttrOf(s, st), v2);
   if (v2) {
      std::replace(target.begin(), target.end(), '/', '\0');
      uint32_t tl = (uint32_t)target.size();
      if (s->opt.hostile & STANDIN_HOSTILE_TARGET_LENGTH) {
         tl += 100000;
      }
      Put32(&r.fields, tl);
      r.fields.insert(r.fields.end(), target.begin(), target.end());
      r.fields.push_back(0);
   }
   return r;
}

Result SetAttr(Server *s, const uint8_t *name, size_t len, const SharefsAttr &a, uint64_t hints,
               bool v2)
{
   std::string leaf;
   int dfd = Resolve(s, name, len, &leaf);
   if (dfd < 0) {
      return Fail(ErrStatus());
   }
   ApplyAttr(dfd, leaf, a, hints, v2);
   close(dfd);
   return Result();
}

Result CreateDir(Server *s, const uint8_t *name, size_t len, uint8_t perms)
{
   std::string leaf;
   int dfd = Resolve(s, name, len, &leaf);
   if (dfd < 0) {
      return Fail(ErrStatus());
   }
   int rc = mkdirat(dfd, leaf.c_str(), (mode_t)(perms & 7) << 6 | 0055);
   int saved = errno;
   close(dfd);
   if (rc != 0) {
      errno = saved;
      return Fail(ErrStatus());
   }
   return Result();
}

Result Symlink(Server *s, const uint8_t *name, size_t len, const uint8_t *target, size_t tlen)
{
   if (s->opt.refuseLinks) {
      return Fail(SHAREFS_NOT_SUPPORTED);
   }
   std::string leaf;
   int dfd = Resolve(s, name, len, &leaf);
   if (dfd < 0) {
      return Fail(ErrStatus());
   }
   std::string t((const char *)target, tlen);
   std::replace(t.begin(), t.end(), '\0', '/');
   int rc = symlinkat(t.c_str(), dfd, leaf.c_str());
   int saved = errno;
   close(dfd);
   if (rc != 0) {
      errno = saved;
      return Fail(ErrStatus());
   }
   return Result();
}

/* q: the op's fields (legacy offset 8, or the body of ops 24 and up). */
Result Dispatch(Server *s, uint32_t op, const uint8_t *q, const uint8_t *end)
{
   size_t n = (size_t)(end - q);
   const uint8_t *name;
   size_t len;
   SharefsAttr a{};
   switch (op) {
   case SHAREFS_OP_OPEN:
      if (n < 9 || !Name(q + 9, end, &name, &len)) break;
      return Open(s, name, len, Sharefs_Get32(q), Sharefs_Get32(q + 4));
   case SHAREFS_OP_READ:
      if (n < 16) break;
      return Read(s, Sharefs_Get32(q), Sharefs_Get64(q + 4), Sharefs_Get32(q + 12), false);
   case SHAREFS_OP_WRITE:
      if (n < 17) break;
      return Write(s, Sharefs_Get32(q), Sharefs_Get64(q + 5), q + 17, Sharefs_Get32(q + 13), end,
                   false, false);
   case SHAREFS_OP_CLOSE:
      if (n < 4) break;
      return Close(s, Sharefs_Get32(q));
   case SHAREFS_OP_SEARCH_OPEN:
      if (!Name(q, end, &name, &len)) break;
      return SearchOpen(s, name, len);
   case SHAREFS_OP_SEARCH_READ:
   case SHAREFS_OP_SEARCH_READ_V2:
      if (n < 8) break;
      return SearchRead(s, Sharefs_Get32(q), Sharefs_Get32(q + 4),
                        op == SHAREFS_OP_SEARCH_READ_V2);
   case SHAREFS_OP_SEARCH_CLOSE:
      if (n < 4) break;
      return s->searches.erase(Sharefs_Get32(q)) ? Result() : Fail(SHAREFS_INVALID_HANDLE);
   case SHAREFS_OP_GETATTR:
      if (!Name(q, end, &name, &len)) break;
      return GetAttr(s, name, len, false);
   case SHAREFS_OP_GETATTR_V2:
      if (n < 12 || !Name(q + 12, end, &name, &len)) break;
      return GetAttr(s, name, len, true);
   case SHAREFS_OP_SETATTR:
      if (n < 46 || !Name(q + 46, end, &name, &len)) break;
      SharefsAttr_UnpackV1(q + 1, &a);
      return SetAttr(s, name, len, a, q[0], false);
   case SHAREFS_OP_SETATTR_V2:
      if (n < 116 || !Name(q + 116, end, &name, &len)) break;
      SharefsAttr_Unpack(q + 8, &a);
      return SetAttr(s, name, len, a, Sharefs_Get64(q), true);
   case SHAREFS_OP_CREATE_DIR:
      if (n < 1 || !Name(q + 1, end, &name, &len)) break;
      return CreateDir(s, name, len, q[0]);
   case SHAREFS_OP_SYMLINK_CREATE: {
      if (!Name(q, end, &name, &len)) break;
      const uint8_t *t = name + len + 1;
      const uint8_t *tname;
      size_t tlen;
      if (t > end || !Name(t, end, &tname, &tlen)) break;
      return Symlink(s, name, len, tname, tlen);
   }
   case SHAREFS_OP_OPEN_V3:
      if (n < 81 || Sharefs_Get32(q + 64) > n - 80) break;
      {
         Result r = Open(s, q + 80, Sharefs_Get32(q + 64), Sharefs_Get32(q + 8),
                         Sharefs_Get32(q + 12));
         if (r.status == 0) {
            r.fields.resize(16, 0);
         }
         return r;
      }
   case SHAREFS_OP_READ_V3:
      if (n < 24) break;
      return Read(s, Sharefs_Get32(q), Sharefs_Get64(q + 4), Sharefs_Get32(q + 12), true);
   case SHAREFS_OP_WRITE_V3:
      if (n < 25) break;
      return Write(s, Sharefs_Get32(q), Sharefs_Get64(q + 5), q + 25, Sharefs_Get32(q + 13), end,
                   false, true);
   case SHAREFS_OP_WRITE_STREAM_V3:
      if (n < 24) break;
      return Write(s, Sharefs_Get32(q), 0, q + 24, Sharefs_Get32(q + 12), end, true, true);
   default:
      return Fail(SHAREFS_NOT_SUPPORTED);
   }
   return Fail(SHAREFS_PROTOCOL_ERROR);
}

void Frame(Server *s, bool withSession, uint32_t requestId, uint32_t op, const Result &r)
{
   /* The reply is built once, in the buffer kept for it: a read's
    * half-megabyte of data is copied once and the buffer is not faulted in
    * anew for every packet. */
   std::vector<uint8_t> &out = s->reply;
   out.clear();
   size_t legacy = !withSession || op <= 23 ? 8 : 0;
   size_t header = withSession ? SHAREFS_HEADER_SIZE : 0;
   size_t body = legacy + r.fields.size() + r.dataLength;
   out.reserve(header + body);
   if (withSession) {
      out.assign(SHAREFS_HEADER_SIZE, 0);
      out[0] = s->opt.version != 0 ? s->opt.version : 1;
      out[4] = SHAREFS_MARKER;
      Sharefs_Put32(&out[8], (uint32_t)(SHAREFS_HEADER_SIZE + body));
      Sharefs_Put32(&out[12], SHAREFS_HEADER_SIZE);
      Sharefs_Put32(&out[16], requestId);
      Sharefs_Put32(&out[20], op);
      Sharefs_Put32(&out[24], r.status);
      Sharefs_Put32(&out[28], SHAREFS_REPLY_FLAG);
      Sharefs_Put64(&out[36], kSessionId);
   }
   if (legacy != 0) {
      Put32(&out, requestId);
      Put32(&out, r.status);
   }
   out.insert(out.end(), r.fields.begin(), r.fields.end());
   if (r.dataLength > 0) {
      out.insert(out.end(), r.data, r.data + r.dataLength);
   }
}

/* Where a request's parts are. */
struct Request {
   bool withSession;
   uint32_t requestId;
   uint32_t op;
   const uint8_t *q;   /* the op's fields */
   const uint8_t *end;
};

Request Parse(const uint8_t *packet, size_t length)
{
   Request in;
   in.withSession = length >= SHAREFS_HEADER_SIZE && Sharefs_Get32(packet + 4) == SHAREFS_MARKER;
   in.end = packet + length;
   if (in.withSession) {
      in.requestId = Sharefs_Get32(packet + 16);
      in.op = Sharefs_Get32(packet + 20);
      uint32_t size = Sharefs_Get32(packet + 8);
      in.end = packet + std::min<size_t>(size, length);
      in.q = packet + SHAREFS_HEADER_SIZE + (in.op <= 23 ? SHAREFS_LEGACY_HEADER_SIZE : 0);
   } else {
      in.requestId = length >= 4 ? Sharefs_Get32(packet) : 0;
      in.op = length >= 8 ? Sharefs_Get32(packet + 4) : UINT32_MAX;
      in.q = packet + SHAREFS_LEGACY_HEADER_SIZE;
   }
   if (in.q > in.end) {
      in.q = in.end;
   }
   return in;
}

/* The open file of a session's version-3 read that the server answers as
 * it comes (no status 7 forced), else -1. */
int AheadFile(const Server *s, const Request &in, uint32_t *handle)
{
   if (!in.withSession || in.op != SHAREFS_OP_READ_V3 || in.end - in.q < 16 ||
       (s->opt.status7Ops >> SHAREFS_OP_READ_V3 & 1)) {
      return -1;
   }
   *handle = Sharefs_Get32(in.q);
   auto it = s->files.find(*handle);
   if (it == s->files.end() || s->failed.count(*handle) != 0) {
      return -1;
   }
   return it->second;
}

bool Stamp(int fd, SharefsStandinStamp *stamp)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return false;
   }
   *stamp = SharefsStandinStamp{(uint64_t)st.st_dev,     (uint64_t)st.st_ino,
                                (int64_t)st.st_size,     (int64_t)st.st_mtim.tv_sec,
                                (int64_t)st.st_mtim.tv_nsec, (int64_t)st.st_ctim.tv_sec,
                                (int64_t)st.st_ctim.tv_nsec};
   return true;
}

} // namespace

extern "C" {

void SharefsStandin_HandleDeferred(SharefsStandin *s, const uint8_t *packet, size_t length,
                                   const uint8_t **reply, size_t *replyLength)
{
   s->deferring = true;
   SharefsStandin_Handle(s, packet, length, reply, replyLength);
   s->deferring = false;
}

void SharefsStandin_Flush(SharefsStandin *s)
{
   FlushPending(s);
}

bool SharefsStandin_ReadAhead(SharefsStandin *s, const uint8_t *packet, size_t length,
                              const uint8_t **reply, size_t *replyLength,
                              SharefsStandinStamp *stamp)
{
   FlushPending(s);
   Request in = Parse(packet, length);
   uint32_t handle = 0;
   int fd = AheadFile(s, in, &handle);
   /* The stamp comes first: a change during the read shows at the take. */
   if (fd < 0 || !Stamp(fd, stamp)) {
      return false;
   }
   Frame(s, true, in.requestId, in.op,
         Read(s, handle, Sharefs_Get64(in.q + 4), Sharefs_Get32(in.q + 12), true));
   *reply = s->reply.data();
   *replyLength = s->reply.size();
   return true;
}

bool SharefsStandin_NextRead(const uint8_t *packet, size_t length, const uint8_t *reply,
                             size_t replyLength, uint8_t *next)
{
   const size_t body = SHAREFS_HEADER_SIZE;
   if (length < body + 24 || replyLength < body + 12 ||
       Sharefs_Get32(packet + 4) != SHAREFS_MARKER ||
       Sharefs_Get32(packet + 20) != SHAREFS_OP_READ_V3 ||
       Sharefs_Get32(reply + 20) != SHAREFS_OP_READ_V3 || Sharefs_Get32(reply + 24) != 0) {
      return false;
   }
   uint32_t asked = Sharefs_Get32(packet + body + 12);
   uint32_t count = Sharefs_Get32(reply + body);
   if (count == 0 || count != asked) {
      return false;
   }
   memmove(next, packet, length);
   Sharefs_Put64(next + body + 4, Sharefs_Get64(packet + body + 4) + count);
   return true;
}

bool SharefsStandin_IsDataWrite(const uint8_t *packet, size_t length)
{
   return length >= SHAREFS_HEADER_SIZE && Sharefs_Get32(packet + 4) == SHAREFS_MARKER &&
          Sharefs_Get32(packet + 20) == SHAREFS_OP_WRITE_V3;
}

bool SharefsStandin_TakeAhead(SharefsStandin *s, const uint8_t *packet, size_t length,
                              const SharefsStandinStamp *stamp)
{
   FlushPending(s);
   Request in = Parse(packet, length);
   uint32_t handle = 0;
   int fd = AheadFile(s, in, &handle);
   SharefsStandinStamp now;
   if (fd < 0 || !Stamp(fd, &now) || memcmp(&now, stamp, sizeof now) != 0) {
      return false;
   }
   s->counts[in.op]++;
   return true;
}

SharefsStandin *SharefsStandin_Create(const char *root, const SharefsStandinOptions *options)
{
   Server *s = new Server;
   s->root = root;
   if (options != nullptr) {
      s->opt = *options;
   }
   return s;
}

void SharefsStandin_Destroy(SharefsStandin *s)
{
   if (s == nullptr) {
      return;
   }
   FlushPending(s);
   for (auto &f : s->files) {
      close(f.second);
   }
   delete s;
}

void SharefsStandin_Handle(SharefsStandin *s, const uint8_t *packet, size_t length,
                           const uint8_t **reply, size_t *replyLength)
{
   FlushPending(s);
   Request in = Parse(packet, length);
   bool withSession = in.withSession;
   uint32_t requestId = in.requestId;
   uint32_t op = in.op;
   const uint8_t *q = in.q;
   const uint8_t *end = in.end;
   if (op < 64) {
      s->counts[op]++;
   }
   Result r;
   if (op == SHAREFS_OP_CREATE_SESSION_V4) {
      if (s->opt.noSessions) {
         s->reply.clear();
         Put32(&s->reply, 1);
         Put32(&s->reply, SHAREFS_PROTOCOL_ERROR);
         *reply = s->reply.data();
         *replyLength = s->reply.size();
         return;
      }
      uint32_t proposed = (size_t)(end - q) >= 8 ? Sharefs_Get32(q + 4) : 0;
      if (s->opt.hostile & STANDIN_HOSTILE_HUGE_PACKET) {
         proposed = 0xFFFFFFFFu;
      } else if (s->opt.hostile & STANDIN_HOSTILE_TINY_PACKET) {
         proposed = 2048;
      }
      s->session = true;
      Put64(&r.fields, kSessionId);
      Put32(&r.fields, 0);
      Put32(&r.fields, proposed);
      r.fields.resize(36, 0);
      Frame(s, true, requestId, op, r);
   } else if (op == SHAREFS_OP_DESTROY_SESSION_V4) {
      s->session = false;
      Frame(s, true, requestId, op, r);
   } else if (op < 64 && (s->opt.status7Ops >> op & 1)) {
      Frame(s, withSession, requestId, op, Fail(SHAREFS_PROTOCOL_ERROR));
   } else {
      Frame(s, withSession, requestId, op, Dispatch(s, op, q, end));
   }
   *reply = s->reply.data();
   *replyLength = s->reply.size();
}

uint32_t SharefsStandin_OpCount(const SharefsStandin *s, uint32_t op)
{
   return op < 64 ? s->counts[op] : 0;
}

uint32_t SharefsStandin_LastOpenMode(const SharefsStandin *s)
{
   return s->lastOpenMode;
}

uint32_t SharefsStandin_OpenHandles(const SharefsStandin *s)
{
   return (uint32_t)(s->files.size() + s->searches.size());
}

bool SharefsStandin_SessionOpen(const SharefsStandin *s)
{
   return s->session;
}

} // extern "C"
