/*
 * Frame encoding and decoding (the format is written down in vmdbcnx.h).
 * The decoder reads a length, checks it against the bound and the bytes
 * left before it takes anything, so a hostile peer can make it allocate no
 * more than the frame it sent.
 */
#include "vmdbcnx/vmdbcnxFrame.h"

#include <string.h>

#include "vmdbcnx/vmdbcnx.h"

namespace vmdbcnx {

namespace {

class Writer {
public:
   void U8(uint32_t v) { out_.push_back(static_cast<char>(v & 0xff)); }
   void U16(uint32_t v)
   {
      U8(v >> 8);
      U8(v);
   }
   void U32(uint32_t v)
   {
      U16(v >> 16);
      U16(v & 0xffff);
   }
   void Path(const std::string &p)
   {
      U16(static_cast<uint32_t>(p.size()));
      out_ += p;
   }
   void Text(const std::string &t)
   {
      U32(static_cast<uint32_t>(t.size()));
      out_ += t;
   }
   void Val(const Value &v)
   {
      Path(v.path);
      U8(v.hasValue ? 1 : 0);
      if (v.hasValue) {
         Text(v.text);
      }
   }
   std::string &Out() { return out_; }

private:
   std::string out_;
};

class Reader {
public:
   Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
   bool U8(uint32_t *v)
   {
      if (n_ < 1) {
         return false;
      }
      *v = *p_++;
      n_--;
      return true;
   }
   bool U16(uint32_t *v)
   {
      uint32_t a, b;
      if (!U8(&a) || !U8(&b)) {
         return false;
      }
      *v = a << 8 | b;
      return true;
   }
   bool U32(uint32_t *v)
   {
      uint32_t a, b;
      if (!U16(&a) || !U16(&b)) {
         return false;
      }
      *v = a << 16 | b;
      return true;
   }
   bool Bytes(size_t len, std::string *out)
   {
      if (len > n_ || memchr(p_, '\0', len) != nullptr) {
         return false;
      }
      out->assign(reinterpret_cast<const char *>(p_), len);
      p_ += len;
      n_ -= len;
      return true;
   }
   bool Path(std::string *out)
   {
      uint32_t len;
      if (!U16(&len) || len < 1 || len > VMDB_PATH_MAX || !Bytes(len, out)) {
         return false;
      }
      // Absolute, ending in "/", no empty, "." or ".." names.
      if ((*out)[0] != '/' || out->back() != '/') {
         return false;
      }
      for (size_t pos = 1; pos < out->size();) {
         size_t end = out->find('/', pos);
         std::string_view name(out->data() + pos, end - pos);
         if (name.empty() || name == "." || name == "..") {
            return false;
         }
         pos = end + 1;
      }
      return true;
   }
   bool Text(std::string *out)
   {
      uint32_t len;
      return U32(&len) && len <= VMDBCNX_MAX_TEXT && Bytes(len, out);
   }
   bool Val(Value *v)
   {
      uint32_t has;
      if (!Path(&v->path) || !U8(&has) || has > 1) {
         return false;
      }
      v->hasValue = has == 1;
      return !v->hasValue || Text(&v->text);
   }
   /* A count whose items take at least min bytes each. */
   bool Count(uint32_t max, size_t min, uint32_t *n, bool wide)
   {
      if (!(wide ? U32(n) : U16(n)) || *n > max) {
         return false;
      }
      return static_cast<uint64_t>(*n) * min <= n_;
   }
   bool Done() const { return n_ == 0; }

private:
   const uint8_t *p_;
   size_t n_;
};

bool ValidTag(const std::string &tag)
{
   if (tag.empty() || tag.size() > VMDBCNX_MAX_TAG) {
      return false;
   }
   for (char c : tag) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
         return false;
      }
   }
   return true;
}

bool DecodeBody(Reader &r, Frame *f)
{
   uint32_t n, v;
   switch (f->type) {
   case VMDBCNX_HELLO:
      if (!r.U16(&v) || !r.U32(&f->maxFrame) || !r.U8(&n)) {
         return false;
      }
      f->version = static_cast<uint16_t>(v);
      return r.Bytes(n, &f->tag) && ValidTag(f->tag);
   case VMDBCNX_COMMIT:
      // action, path length and one byte of path, has
      if (!r.Count(VMDBCNX_MAX_UPDATES, 4, &n, true)) {
         return false;
      }
      f->updates.resize(n);
      for (Update &u : f->updates) {
         uint32_t action;
         if (!r.U8(&action) || (action != 1 && action != 2)) {
            return false;
         }
         u.action = static_cast<int>(action);
         if (action == 2) {
            if (!r.Path(&u.v.path)) {
               return false;
            }
         } else if (!r.Val(&u.v)) {
            return false;
         }
      }
      return true;
   case VMDBCNX_MOUNT:
      if (!r.U32(&f->reqId) || !r.Count(VMDBCNX_MAX_MOUNTS, 7, &n, false)) {
         return false;
      }
      f->mounts.resize(n);
      for (MountEntry &m : f->mounts) {
         uint32_t present;
         if (!r.Path(&m.remote) || !r.Path(&m.local) || !r.U8(&present) || present > 1) {
            return false;
         }
         m.present = present == 1;
      }
      if (!r.Count(VMDBCNX_MAX_UPDATES, 4, &n, true)) {
         return false;
      }
      f->values.resize(n);
      for (Value &val : f->values) {
         if (!r.Val(&val)) {
            return false;
         }
      }
      return true;
   case VMDBCNX_SNAPSHOT:
      if (!r.U32(&f->reqId) || !r.Path(&f->remote) ||
          !r.Count(VMDBCNX_MAX_UPDATES, 4, &n, true)) {
         return false;
      }
      f->values.resize(n);
      for (Value &val : f->values) {
         if (!r.Val(&val)) {
            return false;
         }
      }
      return true;
   case VMDBCNX_RESULT:
      if (!r.U32(&f->reqId) || !r.U32(&v)) {
         return false;
      }
      f->code = static_cast<int32_t>(v);
      return f->code <= 0;
   case VMDBCNX_CLOSE:
      if (!r.U32(&v)) {
         return false;
      }
      f->code = static_cast<int32_t>(v);
      return true;
   default:
      return false;
   }
}

}  // namespace

std::string Encode(const Frame &f)
{
   Writer w;
   w.U32(0);
   w.U8(static_cast<uint32_t>(f.type));
   switch (f.type) {
   case VMDBCNX_HELLO:
      w.U16(f.version);
      w.U32(f.maxFrame);
      w.U8(static_cast<uint32_t>(f.tag.size()));
      w.Out() += f.tag;
      break;
   case VMDBCNX_COMMIT:
      w.U32(static_cast<uint32_t>(f.updates.size()));
      for (const Update &u : f.updates) {
         w.U8(static_cast<uint32_t>(u.action));
         if (u.action == 2) {
            w.Path(u.v.path);
         } else {
            w.Val(u.v);
         }
      }
      break;
   case VMDBCNX_MOUNT:
      w.U32(f.reqId);
      w.U16(static_cast<uint32_t>(f.mounts.size()));
      for (const MountEntry &m : f.mounts) {
         w.Path(m.remote);
         w.Path(m.local);
         w.U8(m.present ? 1 : 0);
      }
      w.U32(static_cast<uint32_t>(f.values.size()));
      for (const Value &v : f.values) {
         w.Val(v);
      }
      break;
   case VMDBCNX_SNAPSHOT:
      w.U32(f.reqId);
      w.Path(f.remote);
      w.U32(static_cast<uint32_t>(f.values.size()));
      for (const Value &v : f.values) {
         w.Val(v);
      }
      break;
   case VMDBCNX_RESULT:
   case VMDBCNX_CLOSE:
      if (f.type == VMDBCNX_RESULT) {
         w.U32(f.reqId);
      }
      w.U32(static_cast<uint32_t>(f.code));
      break;
   }
   std::string &out = w.Out();
   uint32_t len = static_cast<uint32_t>(out.size() - 4);
   for (int i = 0; i < 4; i++) {
      out[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
   }
   return std::move(out);
}

int Decode(const uint8_t *data, size_t size, Frame *f, size_t *used)
{
   if (size < 4) {
      return 0;
   }
   uint32_t len = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
   if (len < 1 || len > VMDBCNX_MAX_FRAME) {
      return -33;
   }
   if (size - 4 < len) {
      return 0;
   }
   *f = Frame();
   f->type = data[4];
   Reader r(data + 5, len - 1);
   if (!DecodeBody(r, f) || !r.Done()) {
      return -33;
   }
   *used = 4 + static_cast<size_t>(len);
   return 1;
}

}  // namespace vmdbcnx
